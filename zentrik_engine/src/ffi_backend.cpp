/*
 * Drives one backend library through its C interface: requests go out as JSON texts, and answers
 * come back as texts that are copied into strings and decoded. The target lists are read once and
 * cached, while versions and placement ask the library at each call. load builds the documents,
 * opens a native session and passes its handle to an FfiSession, which closes it from then on. The
 * run id, first set in the constructor, travels in the options of each session. NativeStopFlag
 * supplies the word through which a running native loop is asked to stop.
 */
#include "ffi_backend.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "json/compact_json.h"
#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "library_memory.h"
#include "native_api.h"
#include "run/results.h"

namespace zentrik {
namespace {

Json decodeObject(const std::string& text, const char* what) {
  Json value = decodeJson(text);
  if (!value.is_object()) throw TypeError(std::string(what) + " is not a JSON object");
  return value;
}

std::string requiredText(const Json& object, const char* key, size_t index) {
  const Json* value = find(object, key);
  if (value == nullptr || !value->is_string())
    throw TypeError("target " + std::to_string(index) + " has no text \"" + key + "\"");
  return value->get<std::string>();
}

// Builds one Target; its errors name the entry's zero-based position in the list. The key, role,
// name and precisions are required, whereas a missing or null vendor or options leaves the
// Target's default. The backend name comes from the caller, not from the entry.
Target targetFrom(const Json& entry, size_t index, const std::string& backend) {
  if (!entry.is_object())
    throw TypeError("target " + std::to_string(index) + " is not a JSON object");
  Target target;
  target.backend = backend;
  target.key = requiredText(entry, "key", index);
  target.role = requiredText(entry, "role", index);
  target.name = requiredText(entry, "name", index);
  const Json* precisions = find(entry, "precisions");
  if (precisions == nullptr || !precisions->is_array())
    throw TypeError("target " + std::to_string(index) + " has no list \"precisions\"");
  for (const Json& p : *precisions) {
    if (!p.is_string())
      throw TypeError("target " + std::to_string(index) + " has a precision that is not a text");
    target.precisions.push_back(p.get<std::string>());
  }
  if (const Json* vendor = find(entry, "vendor"); vendor != nullptr && !vendor->is_null()) {
    if (!vendor->is_string())
      throw TypeError("target " + std::to_string(index) + " has a \"vendor\" that is not a text");
    target.vendor = vendor->get<std::string>();
  }
  if (const Json* options = find(entry, "options"); options != nullptr && !options->is_null()) {
    if (!options->is_object())
      throw TypeError("target " + std::to_string(index) + " has \"options\" that are not a map");
    target.options = *options;
  }
  const Json* device = find(entry, "device");
  std::optional<TargetDevice> parsed =
      device != nullptr ? TargetDevice::fromJson(*device) : std::nullopt;
  // Without a parsed device the role stands in: role "gpu" and no "device" give
  // TargetDevice{"gpu", "", ""}.
  target.device = parsed ? *parsed : TargetDevice{target.role, "", ""};
  return target;
}

Json textsOrNull(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// calloc gives the word its starting 0 and pairs with the free in dispose().
NativeStopFlag::NativeStopFlag()
    : ptr_(static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)))), owns_(true) {
  if (ptr_ == nullptr) throw std::bad_alloc();
}

void NativeStopFlag::dispose() {
  if (owns_ && ptr_ != nullptr) {
    std::free(ptr_);
    // Clearing the pointer lets the destructor run after an explicit dispose() without freeing
    // twice.
    ptr_ = nullptr;
  }
}

void NativeStopFlag::set(int32_t value) {
  // The word is a plain int32_t shared with native code, so each access gets its atomicity from
  // atomic_ref. Relaxed order is enough because the word publishes no other data.
  std::atomic_ref<int32_t>(*ptr_).store(value, std::memory_order_relaxed);
}

bool NativeStopFlag::requested() const {
  return std::atomic_ref<int32_t>(*ptr_).load(std::memory_order_relaxed) != 0;
}

FfiBackend::FfiBackend(ZentrikEngineBindings bindings, std::string format, Json openOptions,
                       CompilesRule compiles)
    : bindings_(std::move(bindings)),
      format_(std::move(format)),
      openOptions_(openOptions.is_object() ? std::move(openOptions) : Json::object()),
      compiles_(std::move(compiles)) {
  const char* name = bindings_.zk_backend_name();
  if (name == nullptr) throw NativeBackendError("the backend library gives no engine name");
  // The name is copied and its pointer is not given to zk_free, unlike the documents that go
  // through take().
  name_ = name;
  setRun(uuid4());
}

// An empty rule, the constructor's default, means that no target compiles.
bool FfiBackend::compiles(const Target& target) const {
  return compiles_ ? compiles_(target) : false;
}

std::string FfiBackend::take(char* text) {
  std::string copy(text);
  bindings_.zk_free(text);
  return copy;
}

bool FfiBackend::available() {
  bool usable;
  {
    CallArena arena;
    TextSlot slot(arena, bindings_);
    usable = bindings_.zk_backend_available(slot.get()) == 1;
    if (!usable) {
      // A missing document becomes "{}", which has no "reason" and therefore clears reason_.
      const std::string text = slot.empty() ? "{}" : slot.take();
      // The whole text is stored first and replaced only when decoding finds something better, so
      // malformed JSON, a list or {"reason": 5} leaves the raw text as the reason.
      reason_ = text;
      try {
        const Json doc = decodeJson(text);
        if (doc.is_object()) {
          const Json* reason = find(doc, "reason");
          if (reason == nullptr || reason->is_null())
            reason_.reset();
          else if (reason->is_string())
            reason_ = reason->get<std::string>();
        }
      } catch (const FormatException&) {
      }
    }
  }
  return usable && !targets().empty();
}

const std::vector<Target>& FfiBackend::allTargets() {
  if (!allTargets_) {
    char* text = bindings_.zk_backend_targets();
    if (text == nullptr) throw NativeBackendError("zk_backend_targets gave no document");
    const Json doc = decodeJson(take(text));
    if (!doc.is_array()) throw TypeError("the targets document is not a JSON list");
    std::vector<Target> targets;
    for (size_t i = 0; i < doc.size(); ++i) targets.push_back(targetFrom(doc[i], i, name_));
    // The cache is filled only after every entry has been accepted, so a throw leaves it empty and
    // the next call asks the library again.
    allTargets_ = std::move(targets);
  }
  return *allTargets_;
}

const std::vector<Target>& FfiBackend::targets() {
  if (!targets_) {
    std::vector<Target> own;
    for (const Target& target : allTargets())
      if (!target.isAuto()) own.push_back(target);
    targets_ = std::move(own);
  }
  return *targets_;
}

std::optional<Target> FfiBackend::autoTarget(const Target& target) {
  if (target.role != "npu") return std::nullopt;
  for (const Target& candidate : allTargets())
    if (candidate.isAuto()) return candidate;
  return std::nullopt;
}

Json FfiBackend::versions() {
  char* text = bindings_.zk_backend_versions();
  if (text == nullptr) throw NativeBackendError("zk_backend_versions gave no document");
  return decodeObject(take(text), "the versions document");
}

Json FfiBackend::variantDocument(const Variant& variant) {
  Json doc = Json::object();
  doc["id"] = variant.id;
  doc["path"] = variant.path;
  doc["format"] = variant.format;
  doc["precision"] = variant.precision;
  doc["act"] = variant.act;
  doc["weights"] = variant.weights;
  doc["quant"] = textsOrNull(variant.quant);
  doc["sha256"] = textsOrNull(variant.sha256);
  doc["inputs"] = variant.inputs;
  doc["outputs"] = variant.outputs;
  return doc;
}

Json FfiBackend::optionsDocument(const Target& target) const {
  Json doc = target.options.is_object() ? target.options : Json::object();
  // Target options {"a": 1, "data_dir": "x"} and open options {"data_dir": "y"} give {"a": 1,
  // "data_dir": "y"}. The run id is written last, so neither source can override it.
  for (const auto& [key, value] : openOptions_.items()) doc[key] = value;
  doc["run"] = run();
  return doc;
}

std::unique_ptr<Session> FfiBackend::load(const Variant& variant, const Target& target) {
  // The library would wait in its open of a pipe and never see the stop word.
  refuseSpecialFile(variant.path);
  if (const std::optional<std::string> data = variant.dataPath()) refuseSpecialFile(*data);
  // The arena holds the three texts, so it has to outlive the open call. It is declared before the
  // slots so that they are destroyed first.
  CallArena arena;
  const char* key = arena.text(target.key);
  const char* variantText = arena.text(compactJson(variantDocument(variant)));
  const char* optionsText = arena.text(compactJson(optionsDocument(target)));
  TextSlot error(arena, bindings_);
  void* handle = bindings_.zk_session_open(key, variantText, optionsText, error.get());
  if (handle == nullptr) throw NativeBackendError(error.empty() ? "failed to load" : error.take());

  try {
    Json ioSpec = Json::object();
    TextSlot document(arena, bindings_);
    if (bindings_.zk_session_io_spec(handle, document.get()) == 0 && !document.empty())
      ioSpec = decodeObject(document.take(), "the io_spec document");
    // From here the FfiSession owns the handle; until it exists, any failure has to be answered by
    // the close below.
    return std::make_unique<FfiSession>(*this, handle, std::move(ioSpec));
  } catch (...) {
    // The library's session would stay open with nobody to close it.
    releaseQuietly([&] { bindings_.zk_session_close(handle); });
    throw;
  }
}

std::optional<Json> FfiBackend::placement(Session& session) {
  auto* own = dynamic_cast<FfiSession*>(&session);
  if (own == nullptr || !sameLibraryAs(own->backend()))
    throw ArgumentError("placement of a session that this backend's library did not open");
  char* text = bindings_.zk_session_placement(own->rawHandle());
  if (text == nullptr) return std::nullopt;
  return decodeObject(take(text), "the placement document");
}

bool FfiBackend::sameLibraryAs(FfiBackend& other) {
  // Two backends may hold separate bindings to one loaded library; the address of zk_free is then
  // the same in both.
  return &other == this ||
         bindings_.address(ZkExport::free) == other.bindings_.address(ZkExport::free);
}

}  // namespace zentrik
