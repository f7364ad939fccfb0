// The two interfaces through which the runner, the harness and the box stage drive a backend
// without knowing how it is built: Backend (discovery, availability, opening sessions) and
// Session (one loaded model).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "arrays/ndarray.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// Answers true when a stop was requested.
using StopQuery = std::function<bool()>;
// Receives the fraction of a timed loop done.
using ProgressCallback = std::function<void(double)>;

// The outcome of a timed loop: the outputs of the iterations asked for, and every iteration's
// latency in loop order.
struct TimedLoopResult {
  std::map<int64_t, ArrayMap> kept;
  std::vector<double> latencies;
};

struct TimedLoopArgs {
  std::vector<ArrayMap> inputSets;  // prepared inputs, used in rotation
  std::vector<int64_t> keep;        // iteration numbers whose outputs are kept
  int64_t maxIters = 0;
  int64_t minIters = 0;
  ProgressCallback progress;
  double minSeconds = 0;
  StopQuery stop;
  int64_t warmup = 0;
};

// One loaded model. Every operation fails with Stopped when a stop is requested (the timed loop
// and the probes ask the stop query first), with UnsupportedError when the backend does not
// offer it (the probes answer none instead), and with NativeBackendError otherwise.
class Session {
 public:
  virtual ~Session() = default;

  // The inputs converted to the element types the model declares; the other operations take
  // only prepared inputs.
  virtual ArrayMap prepare(const ArrayMap& inputs) = 0;
  // One inference.
  virtual ArrayMap predict(const ArrayMap& inputs) = 0;
  // The input maps run as one call; one output map per input map, in order.
  virtual std::vector<ArrayMap> predictBatch(const std::vector<ArrayMap>& inputs) = 0;
  virtual bool supportsBatch() const { return false; }
  virtual bool supportsConcurrency() const { return true; }
  // The clock of the timed loop.
  virtual std::string timer() const { return "native"; }
  virtual TimedLoopResult timedLoop(const TimedLoopArgs& args) = 0;
  // Combined inferences per second of `streams` parallel streams, or none when unsupported.
  virtual std::optional<double> concurrencyIps(const ArrayMap& inputs, int64_t streams,
                                               int64_t itersPerStream, const StopQuery& stop) = 0;
  // Inferences per second of this session and of `rival` while both run, or none when
  // unsupported.
  virtual std::optional<std::pair<double, double>> contentionIps(Session& rival,
                                                                 const ArrayMap& inputs,
                                                                 const ArrayMap& rivalInputs,
                                                                 int64_t iters,
                                                                 const StopQuery& stop) = 0;
  // Releases the model; a second call does nothing.
  virtual void close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The backend library's own name ("onnxruntime", "cublaslt"); unique in a process.
  virtual std::string name() const = 0;
  // The model format it runs, matched against Variant::format ("onnx", "cublaslt", "tflite").
  virtual std::string format() const = 0;
  // True when the backend builds a compiled engine for `target` ahead of measuring.
  virtual bool compiles(const Target& target) const;
  // True only when the library reports itself usable and there are targets.
  virtual bool available() = 0;
  // Why available() answered false for an unusable library; none when the library is usable.
  virtual std::optional<std::string> reason() const = 0;
  // The targets in the library's order, without automatic targets; read once and kept.
  virtual const std::vector<Target>& targets() = 0;
  // For an npu-role target, the first of all targets (automatic ones included) marked automatic.
  virtual std::optional<Target> autoTarget(const Target& target) = 0;
  // For an npu-role target, the first target of role "gpu"; the rival of contention probes.
  std::optional<Target> rivalTarget(const Target& target);
  // The versions of the backend's runtime components.
  virtual Json versions() = 0;
  // Opens a session for `variant` on `target`; NativeBackendError when the model cannot be opened.
  virtual std::unique_ptr<Session> load(const Variant& variant, const Target& target) = 0;
  // Where the model's operations run, or none.
  virtual std::optional<Json> placement(Session& session) = 0;

  // The id of the current run, sent with every session open.
  const std::string& run() const { return run_; }
  void setRun(std::string run) { run_ = std::move(run); }

 private:
  std::string run_;
};

// One discovered backend with one of its targets.
using BackendTarget = std::pair<std::shared_ptr<Backend>, Target>;

// The variants of `workload` that `backend` can measure on `target` (selectVariants on the
// backend's format).
std::vector<Variant> selectVariants(const Workload& workload, Backend& backend,
                                    const Target& target);

}  // namespace zentrik
