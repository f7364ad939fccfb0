/*
 * Runs inference and timing calls on one native session. The calls share a pattern: inputs are
 * written into a per-call arena, slots receive what the library hands back, check() turns a bad
 * status into an exception, and only then are the outputs read. The timed loop and the two probes
 * also pass a stop word through withStop, and the loop reports progress through a thread-local
 * context. These calls fetch the session through handle(), so a closed one fails before the
 * library is entered. The io_spec document decides the input types and the capability answers.
 */
#include <limits>
#include <stdexcept>

#include "json/compact_json.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "ffi_backend.h"
#include "library_memory.h"
#include "native_api.h"

namespace zentrik {
namespace {

// The status rule of every session call: 0 returns; otherwise the library's text (or "<what>
// failed (<status>)") becomes Stopped for 3, UnsupportedError for 2 and NativeBackendError for
// anything else.
void check(int32_t status, TextSlot& error, const char* what) {
  if (status == ZK_STATUS_OK) return;
  const std::string text = !error.empty()
                               ? error.take()
                               : std::string(what) + " failed (" + std::to_string(status) + ")";
  if (status == ZK_STATUS_STOPPED) throw Stopped();
  if (status == ZK_STATUS_UNSUPPORTED) throw UnsupportedError(text);
  throw NativeBackendError(text);
}

// Narrows a count or index for the C interface. 2147483647 passes, while 2147483648 is refused
// under the argument's name instead of wrapping to a negative number.
int32_t toInt32(int64_t value, const char* name) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw ArgumentError(name, "does not fit a 32-bit integer", std::to_string(value));
  return static_cast<int32_t>(value);
}

// What the progress callback of the running timed loop reports to. The library calls back on
// the thread that called the loop, so the loop's context is this thread's; a call from any
// other thread finds none and is answered with stop.
struct ProgressContext {
  const ProgressCallback* progress;
  const StopQuery* stop;
};
thread_local const ProgressContext* activeProgress = nullptr;

// Answers 1 to stop and 0 to go on. Progress is reported before the stop query is asked, and
// either function may be empty. An exception must not unwind through the library's C frames, so it
// is swallowed and becomes a stop request.
int32_t progressCallback(void* /*user*/, double fraction) {
  const ProgressContext* context = activeProgress;
  if (context == nullptr) return 1;
  try {
    if (*context->progress) (*context->progress)(fraction);
    return *context->stop && (*context->stop)() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// Installs a context for one scope. The previous one is put back rather than just cleared, so a
// timed loop started inside a progress callback leaves the outer loop's context intact.
class ActiveProgress {
 public:
  explicit ActiveProgress(const ProgressContext* context) : previous_(activeProgress) {
    activeProgress = context;
  }
  ActiveProgress(const ActiveProgress&) = delete;
  ActiveProgress& operator=(const ActiveProgress&) = delete;
  ~ActiveProgress() { activeProgress = previous_; }

 private:
  const ProgressContext* previous_;
};

int64_t memberInteger(const Json& entry, const char* key) {
  const Json* value = find(entry, key);
  std::optional<int64_t> integer =
      value != nullptr && isInteger(*value) ? truncToInt64(*value) : std::nullopt;
  if (!integer) throw TypeError(std::string("a kept entry has no integer \"") + key + "\"");
  return *integer;
}

}  // namespace

Json timedLoopConfiguration(const TimedLoopArgs& args) {
  Json config = Json::object();
  config["warmup_iters"] = args.warmup;
  config["min_seconds"] = static_cast<double>(args.minSeconds);
  config["min_iters"] = args.minIters;
  config["max_iters"] = args.maxIters;
  return config;
}

// Takes over the handle but only refers to the backend. A document that is not an object is
// replaced by an empty one, so the lookups below can rely on an object.
FfiSession::FfiSession(FfiBackend& backend, void* handle, Json ioSpec)
    : backend_(backend),
      handle_(handle),
      ioSpec_(ioSpec.is_object() ? std::move(ioSpec) : Json::object()) {}

FfiSession::~FfiSession() {
  releaseQuietly([&] { close(); });
}

void* FfiSession::handle() const {
  if (handle_ == nullptr) throw StateError("session closed");
  return handle_;
}

// Runs call with the backend's stop word, or with a zero word of its own that lives until call
// returns. The backend's flag is used without taking another share of it, so it has to stay set
// there for the whole call. The definition precedes its uses because the auto return type must be
// deduced by then.
template <class Call>
auto FfiSession::withStop(Call&& call) {
  if (const std::shared_ptr<NativeStopFlag>& flag = backend_.stopFlag()) return call(flag->ptr());
  NativeStopFlag word;
  return call(word.ptr());
}

// Converts each input to the type that the io_spec document declares for its name. With "x"
// declared "float32", a float64 array under "x" goes through astype. An array that already has the
// declared type, has no declaration, or is declared with a name that DType does not list passes
// unchanged.
ArrayMap FfiSession::prepare(const ArrayMap& inputs) {
  std::vector<std::pair<std::string, std::string>> wanted;
  if (const Json* declared = find(ioSpec_, "inputs"); declared != nullptr && declared->is_array()) {
    for (const Json& entry : *declared) {
      const Json* name = find(entry, "name");
      const Json* dtype = find(entry, "dtype");
      if (name != nullptr && name->is_string() && dtype != nullptr && dtype->is_string())
        wanted.emplace_back(name->get<std::string>(), dtype->get<std::string>());
    }
  }
  auto wantedFor = [&](const std::string& name) -> const std::string* {
    // A name declared twice takes its last dtype. The pointer leads into wanted, which no longer
    // changes.
    const std::string* found = nullptr;
    for (const auto& [input, dtype] : wanted)
      if (input == name) found = &dtype;
    return found;
  };
  ArrayMap out;
  for (const auto& [name, array] : inputs) {
    const std::string* dtype = wantedFor(name);
    std::optional<DType> target;
    if (dtype != nullptr && *dtype != array.dtype().npName())
      for (DType candidate : DType::values())
        if (candidate.npName() == *dtype) target = candidate;
    out.set(name, target ? array.astype(*target) : array);
  }
  return out;
}

ArrayMap FfiSession::predict(const ArrayMap& inputs) {
  ZentrikEngineBindings& lib = backend_.bindings();
  CallArena arena;
  auto* list = arena.slot<zk_tensors>();
  writeTensors(arena, std::span(&inputs, 1), *list);
  OutputList outputs(arena, lib);
  TextSlot error(arena, lib);
  const int32_t status = lib.zk_session_predict(handle(), list, outputs.get(), error.get());
  check(status, error, "predict");
  // The map is built while outputs still holds the library's list.
  return readTensors(outputs.get()->items, 0, returnedCount(*outputs.get()));
}

std::vector<ArrayMap> FfiSession::predictBatch(const std::vector<ArrayMap>& inputs) {
  ZentrikEngineBindings& lib = backend_.bindings();
  const int32_t k = toInt32(static_cast<int64_t>(inputs.size()), "batch");
  CallArena arena;
  auto* list = arena.slot<zk_tensors>();
  writeTensors(arena, inputs, *list);
  OutputList outputs(arena, lib);
  TextSlot error(arena, lib);
  const int32_t status =
      lib.zk_session_predict_batch(handle(), list, k, outputs.get(), error.get());
  check(status, error, "predict_batch");
  const int64_t count = returnedCount(*outputs.get());
  // The library returns one flat list in input order: 4 inputs and 8 tensors give p = 2, so input
  // 3 gets tensors 6 and 7. The test for 0 keeps an empty batch from dividing by zero.
  const int64_t p = k == 0 ? 0 : count / k;
  std::vector<ArrayMap> maps;
  for (int64_t i = 0; i < k; ++i) maps.push_back(readTensors(outputs.get()->items, i * p, p));
  return maps;
}

// Batching needs an explicit true; an absent or non-boolean value counts as no.
bool FfiSession::supportsBatch() const {
  const Json* value = find(ioSpec_, "supports_batch");
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The default is the opposite here: only an explicit false says no, so an empty io_spec document
// answers true.
bool FfiSession::supportsConcurrency() const {
  const Json* value = find(ioSpec_, "supports_concurrency");
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

std::string FfiSession::timer() const {
  const Json* value = find(ioSpec_, "timer");
  if (value == nullptr || value->is_null()) return "native";
  if (!value->is_string()) throw TypeError("the io_spec document's \"timer\" is not a text");
  return value->get<std::string>();
}

TimedLoopResult FfiSession::timedLoop(const TimedLoopArgs& args) {
  if (args.stop && args.stop()) throw Stopped();
  ZentrikEngineBindings& lib = backend_.bindings();
  return withStop([&](int32_t* stop) {
    CallArena arena;
    auto* sets = arena.slot<zk_tensors>();
    writeTensors(arena, args.inputSets, *sets);
    const int32_t setCount = toInt32(static_cast<int64_t>(args.inputSets.size()), "sets");

    const char* configText = arena.text(compactJson(timedLoopConfiguration(args)));

    const int32_t keepCount = toInt32(static_cast<int64_t>(args.keep.size()), "keep");
    int32_t* keep = arena.takeArray<int32_t>(args.keep.size());
    for (size_t i = 0; i < args.keep.size(); ++i) keep[i] = toInt32(args.keep[i], "keep");

    BlockSlot<double> latencies(arena, lib);
    auto* latencyCount = arena.slot<int32_t>();
    TextSlot keptDocument(arena, lib);
    ReturnedList kept(arena, lib);
    TextSlot error(arena, lib);

    // The context points into args and lives on this stack frame, so both outlast the native call.
    // With neither a progress function nor a stop query, the library gets a null callback and no
    // context is installed.
    const ProgressContext context{&args.progress, &args.stop};
    const bool callback = args.progress || args.stop;
    int32_t status;
    {
      // This scope ends with the native call, so the context is withdrawn before the status and
      // documents are handled.
      ActiveProgress active(callback ? &context : nullptr);
      status = lib.zk_session_timed_loop(handle(), sets, setCount, configText, keep, keepCount,
                                         stop, callback ? &progressCallback : nullptr, nullptr,
                                         latencies.get(), latencyCount, keptDocument.get(),
                                         kept.get(), error.get());
    }
    check(status, error, "timed_loop");

    TimedLoopResult result;
    // The count is checked before it serves as a pointer offset; 0 with a null array gives an
    // empty list.
    if (*latencyCount < 0)
      throw std::out_of_range("backend returned " + std::to_string(*latencyCount) + " latencies");
    if (*latencyCount > 0 && latencies.value() == nullptr)
      throw NativeBackendError("backend returned latencies without their array");
    result.latencies.assign(latencies.value(), latencies.value() + *latencyCount);

    const Json doc = decodeJson(keptDocument.empty() ? std::string("[]") : keptDocument.take());
    if (!doc.is_array()) throw TypeError("the kept document is not a JSON list");
    const int64_t available = kept.value() != nullptr ? returnedCount(*kept.value()) : 0;
    for (const Json& entry : doc) {
      if (!entry.is_object()) throw TypeError("a kept entry is not a JSON object");
      const int64_t iter = memberInteger(entry, "iter");
      const int64_t first = memberInteger(entry, "first");
      const int64_t count = memberInteger(entry, "count");
      // Each entry names a slice of the flat kept list. With 6 tensors available, first 4 and
      // count 2 fit, while count 3 exceeds 6 - 4 and throws.
      if (first < 0 || count < 0 || count > available - first)
        throw std::out_of_range("kept outputs " + std::to_string(first) + " to " +
                                std::to_string(first + count) + " are not among the " +
                                std::to_string(available) + " the backend returned");
      result.kept[iter] = readTensors(kept.value()->items, first, count);
    }
    return result;
  });
}

std::optional<double> FfiSession::concurrencyIps(const ArrayMap& inputs, int64_t streams,
                                                 int64_t itersPerStream, const StopQuery& stop) {
  // The stop query is asked only once, before the probe; after that a stop can be requested only
  // through the stop word.
  if (stop && stop()) throw Stopped();
  ZentrikEngineBindings& lib = backend_.bindings();
  const int32_t streamCount = toInt32(streams, "streams");
  const int32_t runs = toInt32(itersPerStream, "itersPerStream");
  return withStop([&](int32_t* word) -> std::optional<double> {
    CallArena arena;
    auto* list = arena.slot<zk_tensors>();
    writeTensors(arena, std::span(&inputs, 1), *list);
    auto* ips = arena.slot<double>();
    TextSlot error(arena, lib);
    const int32_t status =
        lib.zk_session_concurrency_probe(handle(), list, streamCount, runs, word, ips, error.get());
    // Unsupported is an answer here and not an error, so it is handled before check() would throw
    // UnsupportedError.
    if (status == ZK_STATUS_UNSUPPORTED) return std::nullopt;
    check(status, error, "concurrency probe");
    return *ips;
  });
}

std::optional<std::pair<double, double>> FfiSession::contentionIps(Session& rival,
                                                                   const ArrayMap& inputs,
                                                                   const ArrayMap& rivalInputs,
                                                                   int64_t iters,
                                                                   const StopQuery& stop) {
  if (stop && stop()) throw Stopped();
  auto* other = dynamic_cast<FfiSession*>(&rival);
  // Both handles go into one library call, so a handle from a different library would mean nothing
  // to it.
  if (other == nullptr || !backend_.sameLibraryAs(other->backend()))
    throw ArgumentError("the rival session belongs to another backend library");
  ZentrikEngineBindings& lib = backend_.bindings();
  const int32_t runs = toInt32(iters, "iters");
  return withStop([&](int32_t* word) -> std::optional<std::pair<double, double>> {
    CallArena arena;
    auto* list = arena.slot<zk_tensors>();
    writeTensors(arena, std::span(&inputs, 1), *list);
    auto* rivalList = arena.slot<zk_tensors>();
    writeTensors(arena, std::span(&rivalInputs, 1), *rivalList);
    auto* ips = arena.slot<double>();
    auto* rivalIps = arena.slot<double>();
    TextSlot error(arena, lib);
    // Both handles are fetched here, so a closed rival is refused with StateError just like a
    // closed session.
    const int32_t status = lib.zk_session_contention_probe(
        handle(), other->handle(), list, rivalList, runs, word, ips, rivalIps, error.get());
    if (status == ZK_STATUS_UNSUPPORTED) return std::nullopt;
    check(status, error, "contention probe");
    return std::make_pair(*ips, *rivalIps);
  });
}

// Closing again does nothing, because the handle is cleared once the library has closed it; the
// destructor relies on this after an explicit close. The backend is reached by reference, so it
// must still exist at that point.
void FfiSession::close() {
  if (handle_ == nullptr) return;
  backend_.bindings().zk_session_close(handle_);
  handle_ = nullptr;
}

}  // namespace zentrik
