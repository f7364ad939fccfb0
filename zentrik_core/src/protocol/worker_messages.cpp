/*
 * Builds each message as a JSON map and reads the fields back out of a received one. Every builder
 * starts from a map that holds only the type text and then adds its own keys. On the receiving
 * side, the type lookup tells which reader fits, since the readers themselves don't check the
 * type. Readers of requests, windows and progress return a parse result with an error text, while
 * those for message text and statistics simply return none.
 */
#include "protocol/worker_messages.h"

#include <array>
#include <utility>

#include "base/errors.h"
#include "json/json_fields.h"

namespace zentrik {
namespace {

// Searched in both directions, from type to text and from text to type, so a new message type
// needs a row here and a larger array size. Without its row it would be sent with an empty type
// text, and the receiver would not recognise it.
constexpr std::array<std::pair<MessageType, std::string_view>, 15> kTypeNames = {{
    {MessageType::job, "job"},
    {MessageType::box, "box"},
    {MessageType::go, "go"},
    {MessageType::stop, "stop"},
    {MessageType::quit, "quit"},
    {MessageType::describe, "describe"},
    {MessageType::ready, "ready"},
    {MessageType::fatal, "fatal"},
    {MessageType::progress, "progress"},
    {MessageType::partial, "partial"},
    {MessageType::armed, "armed"},
    {MessageType::done, "done"},
    {MessageType::stopped, "stopped"},
    {MessageType::error, "error"},
    {MessageType::backends, "backends"},
}};

Json typed(MessageType type) {
  Json out = Json::object();
  out["type"] = messageTypeName(type);
  return out;
}

Json typedWith(MessageType type, const char* key, Json value) {
  Json out = typed(type);
  out[key] = std::move(value);
  return out;
}

// "type" followed by the entries of Job::toJson.
Json jobEntries(MessageType type, const Job& job) {
  // The type goes in before the job's entries so that it comes first in the map. The entries are a
  // local copy, which is why their values can be moved out.
  Json out = typed(type);
  Json entries = job.toJson();
  for (auto it = entries.begin(); it != entries.end(); ++it) out[it.key()] = std::move(it.value());
  return out;
}

// Runs a reader at once and turns anything it throws into a failure, so a bad message from the
// other process does not unwind the caller.
template <class T, class Read>
Parsed<T> readFields(Read&& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    return Parsed<T>::failure(classedErrorText(e));
  }
}

}  // namespace

std::string_view messageTypeName(MessageType type) {
  for (const auto& [t, name] : kTypeNames) {
    if (t == type) return name;
  }
  return {};
}

std::optional<MessageType> messageType(const Json& message) {
  const Json* type = find(message, "type");
  // The text test must come first, because get_ref throws on a value of another type.
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& text = type->get_ref<const std::string&>();
  for (const auto& [t, name] : kTypeNames) {
    if (name == text) return t;
  }
  return std::nullopt;
}

Json jobMessage(const Job& job, const std::optional<std::string>& referencePath) {
  Json out = jobEntries(MessageType::job, job);
  // The key is written even without a file, as null; the reader takes null and absent alike.
  out["reference_path"] = referencePath ? Json(*referencePath) : Json(nullptr);
  return out;
}

Json boxMessage(const Job& job) {
  return jobEntries(MessageType::box, job);
}

Json goMessage(const BoxWindow& window) {
  Json out = typed(MessageType::go);
  // These keys must stay the same as those BoxWindow::fromJson looks up, since the go reader hands
  // it the whole message.
  out["start_us"] = window.startUs;
  out["end_us"] = window.endUs;
  return out;
}

Json stopMessage() {
  return typed(MessageType::stop);
}

Json quitMessage() {
  return typed(MessageType::quit);
}

Json describeMessage(const std::optional<std::vector<std::string>>& backends) {
  Json out = typed(MessageType::describe);
  // An empty list is still sent, as [], and so stays distinct from none, which asks for the
  // default backends.
  if (backends) out["backends"] = *backends;
  return out;
}

Parsed<JobRequest> readJobMessage(const Json& message) {
  Parsed<Job> job = Job::fromJson(message);
  // A bad job ends the reading here with the job's own error, before the path is looked at.
  if (!job) return Parsed<JobRequest>::failure(job.error());
  return readFields<JobRequest>([&] {
    return JobRequest{std::move(job).value(), fields::optText(message, "reference_path")};
  });
}

Parsed<Job> readBoxMessage(const Json& message) {
  return Job::fromJson(message);
}

Parsed<BoxWindow> readGoMessage(const Json& message) {
  return BoxWindow::fromJson(message);
}

Parsed<std::optional<std::vector<std::string>>> readDescribeMessage(const Json& message) {
  return readFields<std::optional<std::vector<std::string>>>(
      [&] { return fields::optTextList(message, "backends"); });
}

Json BackendDescription::toJson() const {
  Json out = Json::object();
  out["name"] = name;
  out["format"] = format;
  out["spec"] = name;
  out["available"] = available;
  // A reason left over in an available backend is dropped here, just as targets and versions are
  // dropped below for an unavailable one.
  out["reason"] = available ? Json(nullptr) : Json(reason);
  Json targetList = Json::array();
  if (available) {
    for (const Target& t : targets) targetList.push_back(t.toJson());
  }
  out["targets"] = std::move(targetList);
  out["versions"] = available ? versions : Json::object();
  return out;
}

Json readyMessage() {
  return typed(MessageType::ready);
}

Json fatalMessage(const std::string& message) {
  return typedWith(MessageType::fatal, "message", message);
}

Json progressMessage(double fraction) {
  return typedWith(MessageType::progress, "fraction", fraction);
}

Json partialMessage(const Json& stats) {
  return typedWith(MessageType::partial, "stats", stats);
}

Json armedMessage() {
  return typed(MessageType::armed);
}

Json doneMessage(const Json& stats) {
  return typedWith(MessageType::done, "stats", stats);
}

Json stoppedMessage() {
  return typed(MessageType::stopped);
}

Json errorMessage(const std::string& message) {
  return typedWith(MessageType::error, "message", message);
}

Json backendsMessage(const std::vector<BackendDescription>& backends,
                     const std::vector<std::string>& notes) {
  Json list = Json::array();
  for (const BackendDescription& b : backends) list.push_back(b.toJson());
  Json out = typedWith(MessageType::backends, "backends", std::move(list));
  out["notes"] = notes;
  return out;
}

std::optional<std::string> readMessageText(const Json& message) {
  const Json* text = find(message, "message");
  if (text == nullptr) return std::nullopt;
  return asString(*text);
}

Parsed<double> readProgressMessage(const Json& message) {
  return readFields<double>([&] { return fields::number(message, "fraction"); });
}

// An empty map counts as statistics and is returned; the result is a copy, so it may outlive the
// message.
std::optional<Json> readStats(const Json& message) {
  const Json* stats = find(message, "stats");
  if (stats == nullptr || !stats->is_object()) return std::nullopt;
  return *stats;
}

}  // namespace zentrik
