// The outbox under <data>/outbox/: queued submissions, the registration's files and the answers
// the results service gave.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <tuple>

#include <dirent.h>
#include <sys/stat.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "outbox_files.h"
#include "submit.h"

namespace zentrik {
namespace {

// Most files the queue holds once queueSubmission has trimmed it; the oldest beyond this number
// are deleted, not moved.
constexpr size_t kQueueLimit = 200;

std::string installsFile(const std::string& dataDir, const std::string& name) {
  return installsDir(dataDir) + "/" + name;
}

std::optional<std::string> pubkeyOf(const Json& value) {
  const Json* key = find(value, "install_pubkey");
  if (key == nullptr || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

bool endsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string outboxDir(const std::string& dataDir) {
  return dataDir + "/outbox";
}

std::string installsDir(const std::string& dataDir) {
  return outboxDir(dataDir) + "/installs";
}

// Files the submission as <id>.json, so queuing the same record again replaces its earlier file.
// `make` runs only after the record has passed both checks, and the queue is trimmed after the
// write, so the new file counts towards the limit.
std::optional<std::string> queueSubmission(const Json& record, const std::string& dataDir,
                                           const MakeSubmission& make) {
  // This comes before the id check: a record that is not to be queued gives none even when its id
  // could not name a file.
  if (notQueuedBecause(record, dataDir)) return std::nullopt;
  const Json* id = find(record, "id");
  // A missing id or one that is not text becomes "", which isFileName refuses, so these cases end
  // in the same ArgumentError as an id such as "a/b".
  const std::string name = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  if (!outbox::isFileName(name))
    throw ArgumentError("id", "not a record id the outbox can file",
                        quoteValue(id != nullptr ? id->dump() : "null"));
  const std::string path = outboxDir(dataDir) + "/" + name + ".json";
  outbox::writeJson(path, make(record));
  const std::vector<std::string> queue = pendingSubmissions(dataDir);
  // The sizes are unsigned, so without this test a short queue would make the subtraction wrap to
  // a huge count. With 203 files the loop removes indexes 0 to 2, the oldest, because the list is
  // sorted oldest first.
  if (queue.size() > kQueueLimit)
    for (size_t i = 0; i < queue.size() - kQueueLimit; ++i) outbox::removeFile(queue[i]);
  return path;
}

// Lists the queue from the oldest file to the newest, which both the trimming and the re-signing
// after a key rotation walk. A missing folder is an empty queue; another failure to open it
// throws.
std::vector<std::string> pendingSubmissions(const std::string& dataDir) {
  const std::string dir = outboxDir(dataDir);
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    if (errno == ENOENT) return {};
    throwFileSystemError("Cannot list directory", dir, errno);
  }
  struct Queued {
    struct timespec modified;
    std::string name;
  };
  std::vector<Queued> found;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (!endsWith(name, ".json")) continue;
    struct stat info;
    // Links are not queued files: their target's bytes would be posted.
    if (::lstat((dir + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    found.push_back({info.st_mtim, name});
  }
  ::closedir(folder);
  // readdir gives no useful order. Files changed at the same nanosecond are ordered by name, so
  // the same folder gives the same list.
  std::sort(found.begin(), found.end(), [](const Queued& a, const Queued& b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
  });
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (const auto& queued : found) paths.push_back(dir + "/" + queued.name);
  return paths;
}

// The answered folders are asked before the queue, so an id found in both sent/ and the queue is
// reported as "sent". An id that could not name a file has no status and builds no path.
std::optional<std::string> submissionStatus(const std::string& id, const std::string& dataDir) {
  if (!outbox::isFileName(id)) return std::nullopt;
  const std::string dir = outboxDir(dataDir);
  if (outbox::exists(dir + "/sent/" + id + ".json")) return "sent";
  if (outbox::exists(dir + "/rejected/" + id + ".json")) return "rejected";
  if (outbox::exists(dir + "/" + id + ".json")) return "queued";
  return std::nullopt;
}

// The receipt is the "receipt" member inside the sent file itself. A file that is missing,
// unreadable or without a map there gives none rather than an error.
std::optional<Json> sentReceipt(const std::string& id, const std::string& dataDir) {
  if (!outbox::isFileName(id)) return std::nullopt;
  auto file = outbox::readJsonQuietly(outboxDir(dataDir) + "/sent/" + id + ".json");
  if (!file) return std::nullopt;
  const Json* receipt = find(*file, "receipt");
  if (receipt == nullptr || !receipt->is_object()) return std::nullopt;
  return *receipt;
}

// Forms a short code from the first 12 digits: "3fa94c0e71bd55..." gives "3FA9-4C0E-71BD". The
// whole hash must be hexadecimal, so one bad character after the twelfth also gives none.
std::optional<std::string> verificationCodeOf(const std::optional<std::string>& hash) {
  if (!hash || hash->size() < 12) return std::nullopt;
  if (!std::all_of(hash->begin(), hash->end(),
                   [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return std::nullopt;
  std::string code;
  for (size_t i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) code += '-';
    code += static_cast<char>(std::toupper(static_cast<unsigned char>((*hash)[i])));
  }
  return code;
}

void queueRegistration(const std::string& dataDir, const Json& body) {
  outbox::writeJson(installsFile(dataDir, "pending.json"), body);
}

// The registered file is asked first. A file that is missing, not JSON or without a text key
// passes the question on to pending.json, but JSON that is not a map throws TypeError.
std::optional<std::string> registeredOrQueuedKey(const std::string& dataDir) {
  for (const char* name : {"registered.json", "pending.json"}) {
    const std::string path = installsFile(dataDir, name);
    auto text = outbox::readRegular(path);
    if (!text) continue;
    const std::optional<Json> value = tryDecodeJson(*text);
    if (!value) continue;
    if (!value->is_object()) throw TypeError("registration file is not a JSON map: " + path);
    if (auto key = pubkeyOf(*value)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> refusedKey(const std::string& dataDir, bool conflict) {
  auto value =
      outbox::readJsonQuietly(installsFile(dataDir, conflict ? "conflict.json" : "rejected.json"));
  if (!value) return std::nullopt;
  return pubkeyOf(*value);
}

// True only for a readable refused registration without "build_hmac". ensureRegistration uses it
// to tell whether a build key could change the answer.
bool refusedUnsigned(const std::string& dataDir) {
  auto value = outbox::readJsonQuietly(installsFile(dataDir, "rejected.json"));
  return value && value->is_object() && !value->contains("build_hmac");
}

// Each JSON file goes before its receipt. If the process stops between the two, the receipt left
// behind reports nothing, since registrationProblem looks for the JSON files first.
void clearRefusal(const std::string& dataDir) {
  for (const char* name :
       {"conflict.json", "conflict.receipt", "rejected.json", "rejected.receipt"})
    outbox::removeFile(installsFile(dataDir, name));
}

// A waiting registration hides an older conflict or refusal, because its answer is still to come.
// Of the two, a conflict is reported before a refusal.
std::optional<std::string> registrationProblem(const std::string& dataDir) {
  // Only a registration file of our own waits to be posted (see the upload pass).
  if (outbox::isRegularFile(installsFile(dataDir, "pending.json"))) return std::nullopt;
  if (outbox::exists(installsFile(dataDir, "conflict.json")))
    return "install key bound to another machine (a new key is made on the next run)";
  if (outbox::exists(installsFile(dataDir, "rejected.json"))) {
    // Stays "?" when the receipt is missing, unreadable or has no status. A numeric 403 is dumped
    // as 403, and a text is taken without its quotes.
    std::string status = "?";
    auto receipt = outbox::readJsonQuietly(installsFile(dataDir, "rejected.receipt"));
    if (receipt && receipt->is_object())
      if (const Json* code = find(*receipt, "status"))
        status = code->is_string() ? code->get<std::string>() : code->dump();
    return "install registration refused (HTTP " + status + ")";
  }
  return std::nullopt;
}

}  // namespace zentrik
