// The measuring backend over one loaded backend library (FfiBackend), the models it opens
// (FfiSession) and the stop word that the library's loops read (NativeStopFlag).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "suite/backend.h"
#include "bindings.h"
#include "json/json.h"

namespace zentrik {

// One signed 32-bit word in native memory: 0 lets the native loops go on, anything else asks them
// to stop. Read and written here through std::atomic_ref (relaxed); a library reads it with an
// atomic load at its own checkpoints. Not copyable: the libraries hold its address.
class NativeStopFlag {
 public:
  // A fresh word, 0, that this flag owns and frees.
  NativeStopFlag();
  // A word owned by someone else; never freed here.
  explicit NativeStopFlag(int32_t* word) : ptr_(word), owns_(false) {}
  NativeStopFlag(const NativeStopFlag&) = delete;
  NativeStopFlag& operator=(const NativeStopFlag&) = delete;
  ~NativeStopFlag() { dispose(); }

  int32_t* ptr() const { return ptr_; }
  bool owns() const { return owns_; }
  // Frees the word when this flag owns it (the address is gone afterwards); otherwise nothing.
  void dispose();

  // Writes the word: 1 to ask for a stop, 0 to go on.
  void set(int32_t value);
  // True when the word is not 0.
  bool requested() const;

 private:
  int32_t* ptr_;
  bool owns_;
};

// Which targets a backend compiles ahead of measuring.
using CompilesRule = std::function<bool(const Target&)>;

class FfiSession;

// The configuration document of a timed loop: "warmup_iters", "min_seconds" (always a real),
// "min_iters", "max_iters".
Json timedLoopConfiguration(const TimedLoopArgs& args);

// A Backend over a library's zk_* interface. Belongs to the thread that made it and must outlive
// the sessions it opens. Targets are read from the library once and kept.
class FfiBackend : public Backend {
 public:
  // Reads the library's engine name once (NativeBackendError when it gives none). `openOptions`
  // is an object whose members join every session's options document; the run id starts as a
  // fresh random UUID.
  FfiBackend(ZentrikEngineBindings bindings, std::string format, Json openOptions,
             CompilesRule compiles = {});

  std::string name() const override { return name_; }
  std::string format() const override { return format_; }
  bool compiles(const Target& target) const override;
  // True when zk_backend_available answers 1 and there is at least one target; an unusable
  // library leaves its reason (the document's "reason" text, none for a null or missing one,
  // the whole text when it is not such a document).
  bool available() override;
  std::optional<std::string> reason() const override { return reason_; }
  const std::vector<Target>& targets() override;
  // Every target of the library, automatic ones included, in the library's order.
  const std::vector<Target>& allTargets();
  std::optional<Target> autoTarget(const Target& target) override;
  // The library's versions document, asked for at every call.
  Json versions() override;
  // Opens `variant` on `target`. NativeBackendError with the library's text ("failed to load"
  // without one) when it gives no session. A session whose io_spec document cannot be had opens with an
  // empty io_spec document; one whose io_spec document cannot be read is closed again and the failure goes on.
  std::unique_ptr<Session> load(const Variant& variant, const Target& target) override;
  // The placement document of a session this backend's library opened (its current handle, null
  // after close), or none when the library has none. ArgumentError for any other session.
  std::optional<Json> placement(Session& session) override;

  const Json& openOptions() const { return openOptions_; }
  // The stop word handed to the library's loops and probes; without one each call gets a fresh
  // word of its own, which nothing sets.
  void setStopFlag(std::shared_ptr<NativeStopFlag> flag) { stopFlag_ = std::move(flag); }
  const std::shared_ptr<NativeStopFlag>& stopFlag() const { return stopFlag_; }
  ZentrikEngineBindings& bindings() { return bindings_; }
  // True when `other` drives the same loaded library, so session handles may pass between them.
  bool sameLibraryAs(FfiBackend& other);

  // Copies a text the library returned and gives it back with zk_free. `text` must not be null.
  std::string take(char* text);

  // The variant document of zk_session_open.
  static Json variantDocument(const Variant& variant);
  // The options document of zk_session_open: the target's options, then the open options, then
  // "run"; a member already present keeps its place and takes the new value.
  Json optionsDocument(const Target& target) const;

 private:
  ZentrikEngineBindings bindings_;
  std::string name_;
  std::string format_;
  Json openOptions_;
  CompilesRule compiles_;
  std::shared_ptr<NativeStopFlag> stopFlag_;
  std::optional<std::string> reason_;
  std::optional<std::vector<Target>> allTargets_;
  std::optional<std::vector<Target>> targets_;
};

// One model opened by an FfiBackend. Library statuses become errors: 3 Stopped, 2
// UnsupportedError with the library's text, anything else NativeBackendError with the library's
// text or "<operation> failed (<status>)". Every block the library hands back is freed on every
// path. After close() every operation fails with StateError "session closed". A session still
// open when it is destroyed is closed then.
class FfiSession : public Session {
 public:
  FfiSession(FfiBackend& backend, void* handle, Json ioSpec);
  FfiSession(const FfiSession&) = delete;
  FfiSession& operator=(const FfiSession&) = delete;
  ~FfiSession() override;

  // The library's handle; StateError "session closed" after close().
  void* handle() const;
  // The handle as it is, null after close().
  void* rawHandle() const { return handle_; }
  // The io_spec document (empty when the library gave none).
  const Json& ioSpec() const { return ioSpec_; }
  FfiBackend& backend() const { return backend_; }

  ArrayMap prepare(const ArrayMap& inputs) override;
  ArrayMap predict(const ArrayMap& inputs) override;
  std::vector<ArrayMap> predictBatch(const std::vector<ArrayMap>& inputs) override;
  bool supportsBatch() const override;
  bool supportsConcurrency() const override;
  // The io_spec document's "timer", "native" when absent or null; TypeError for a value of another kind.
  std::string timer() const override;
  TimedLoopResult timedLoop(const TimedLoopArgs& args) override;
  std::optional<double> concurrencyIps(const ArrayMap& inputs, int64_t streams,
                                       int64_t itersPerStream, const StopQuery& stop) override;
  // `rival` must be a session of the same library (ArgumentError otherwise).
  std::optional<std::pair<double, double>> contentionIps(Session& rival, const ArrayMap& inputs,
                                                         const ArrayMap& rivalInputs, int64_t iters,
                                                         const StopQuery& stop) override;
  void close() override;

 private:
  template <class Call>
  auto withStop(Call&& call);

  FfiBackend& backend_;
  void* handle_;
  Json ioSpec_;
};

}  // namespace zentrik
