// An in-process test double of Backend and Session whose behaviour a test scripts: every
// operation is logged and first calls a hook (which may throw a failure or raise the stop), the
// model computes y = 2·x (plus an optional deterministic perturbation), and the timed loop
// follows the backend library's rules on simulated time so that it runs in microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "suite/backend.h"
#include "base/clock.h"
#include "base/errors.h"
#include "json/json.h"
#include "arrays/ndarray.h"

namespace zentrik::testing {

// A stop request the test raises and the code under test polls; remembers when it was raised.
class StopSwitch {
 public:
  void raise() {
    raisedAt_.store(steadyNanos());
    raised_.store(true);
  }
  bool raised() const { return raised_.load(); }
  StopQuery query() {
    return [this] {
      asked_.fetch_add(1);
      return raised_.load();
    };
  }
  int asked() const { return asked_.load(); }
  // Seconds from the raise to now.
  double sinceRaise() const { return static_cast<double>(steadyNanos() - raisedAt_.load()) / 1e9; }

 private:
  std::atomic<bool> raised_{false};
  std::atomic<int64_t> raisedAt_{0};
  std::atomic<int> asked_{0};
};

struct ConcurrencyCall {
  int64_t streams;
  int64_t iters;
};

// The behaviour shared by a backend and every session it opens, and the record of what ran.
struct Script {
  // Called first by every operation with its name ("load", "prepare", "predict",
  // "predict_batch", "timed_loop", "iteration", "concurrency", "contention", "timer", "close",
  // "placement", "auto_target"); may throw.
  std::function<void(const std::string& op)> hook;
  // Changes outputs after they were computed: ("predict" or "kept:<iteration>", outputs).
  std::function<void(const std::string& op, ArrayMap& outputs)> tamper;
  double predictSleep = 0;     // real seconds each single inference takes
  double batchSleep = 0;       // real seconds each batch call takes
  double loopLatency = 0.001;  // simulated seconds of each timed iteration
  double loopSleep = 0;        // real seconds of each timed iteration
  double loadSleep = 0;
  double perturbation = 0;  // added to y as ±perturbation in a fixed pattern
  bool supportsBatch = true;
  bool supportsConcurrency = true;
  std::string timer = "native";
  std::map<int64_t, std::optional<double>> streamIps = {{2, 150.0}, {4, 250.0}};
  std::optional<std::pair<double, double>> contention = std::pair{30.0, 70.0};

  // What ran.
  std::vector<std::string> log;
  std::vector<TimedLoopArgs> loops;
  std::vector<ConcurrencyCall> concurrencyCalls;
  std::vector<int64_t> contentionIters;
  std::vector<size_t> batchSizes;
  std::vector<std::string> loads;  // "<variant id>@<target key>"
  int opened = 0;
  int closed = 0;
  int warmupRuns = 0;
  std::vector<double> progress;

  void event(const std::string& op) {
    log.push_back(op);
    if (hook) hook(op);
  }
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& e : log) n += e == op;
    return n;
  }
  // Events logged from position `from` on, except "close".
  std::vector<std::string> workSince(size_t from) const {
    std::vector<std::string> work;
    for (size_t i = from; i < log.size(); ++i)
      if (log[i] != "close") work.push_back(log[i]);
    return work;
  }

  // y = 2·x for the first input, in float32, with the perturbation added.
  ArrayMap compute(const ArrayMap& inputs) const {
    ArrayMap out;
    if (inputs.empty()) return out;
    const NDArray& x = inputs.begin()->second;
    NDArray y = NDArray::zeros(DType::float32, x.shape());
    for (size_t i = 0; i < x.size(); ++i)
      y.setDouble(i, 2 * x.getDouble(i) + perturbation * static_cast<double>(int(i % 3) - 1));
    out.set("y", y);
    return out;
  }
};

class ScriptedSession : public Session {
 public:
  explicit ScriptedSession(Script& script) : s_(script) { ++s_.opened; }

  ArrayMap prepare(const ArrayMap& inputs) override {
    s_.event("prepare");
    ArrayMap out;
    for (const auto& [name, a] : inputs) out.set(name, a.astype(DType::float32));
    return out;
  }
  ArrayMap predict(const ArrayMap& inputs) override {
    s_.event("predict");
    sleep(s_.predictSleep);
    ArrayMap out = s_.compute(inputs);
    if (s_.tamper) s_.tamper("predict", out);
    return out;
  }
  std::vector<ArrayMap> predictBatch(const std::vector<ArrayMap>& inputs) override {
    s_.event("predict_batch");
    s_.batchSizes.push_back(inputs.size());
    sleep(s_.batchSleep);
    std::vector<ArrayMap> out;
    for (const auto& in : inputs) out.push_back(s_.compute(in));
    return out;
  }
  bool supportsBatch() const override { return s_.supportsBatch; }
  bool supportsConcurrency() const override { return s_.supportsConcurrency; }
  std::string timer() const override {
    s_.event("timer");
    return s_.timer;
  }
  TimedLoopResult timedLoop(const TimedLoopArgs& args) override {
    s_.event("timed_loop");
    s_.loops.push_back(args);
    if (args.stop && args.stop()) throw Stopped();
    const size_t k = args.inputSets.size();
    if (k == 0) throw NativeBackendError("timed loop: no input sets (k = 0)");
    for (int64_t w = 0; w < args.warmup; ++w) {
      s_.compute(args.inputSets[static_cast<size_t>(w) % k]);
      ++s_.warmupRuns;
    }
    TimedLoopResult result;
    double elapsed = 0;
    double reported = 0;
    for (int64_t i = 0;; ++i) {
      if (args.stop && args.stop()) throw Stopped();
      s_.event("iteration");
      sleep(s_.loopSleep);
      ArrayMap out = s_.compute(args.inputSets[static_cast<size_t>(i) % k]);
      result.latencies.push_back(s_.loopLatency);
      elapsed += s_.loopLatency;
      for (int64_t keep : args.keep) {
        if (keep != i) continue;
        ArrayMap kept = out;
        if (s_.tamper) {
          kept = ArrayMap();
          for (const auto& [name, a] : out) kept.set(name, a.copy());
          s_.tamper("kept:" + std::to_string(i), kept);
        }
        result.kept[i] = kept;
      }
      const int64_t n = i + 1;
      if (n >= args.maxIters || (n >= args.minIters && elapsed >= args.minSeconds)) break;
      const double byTime = args.minSeconds > 0 ? elapsed / args.minSeconds : 0;
      const double byCount = args.minIters > 0 ? double(n) / double(args.minIters) : 0;
      const double fraction = std::min(1.0, std::max(byTime, byCount));
      if (fraction - reported >= 0.02) {
        reported = fraction;
        if (args.progress) args.progress(fraction);
        s_.progress.push_back(fraction);
      }
    }
    if (args.progress) args.progress(1.0);
    return result;
  }
  std::optional<double> concurrencyIps(const ArrayMap&, int64_t streams, int64_t iters,
                                       const StopQuery& stop) override {
    s_.event("concurrency");
    if (stop && stop()) throw Stopped();
    s_.concurrencyCalls.push_back({streams, iters});
    auto it = s_.streamIps.find(streams);
    return it == s_.streamIps.end() ? std::nullopt : it->second;
  }
  std::optional<std::pair<double, double>> contentionIps(Session&, const ArrayMap&, const ArrayMap&,
                                                         int64_t iters,
                                                         const StopQuery& stop) override {
    s_.event("contention");
    if (stop && stop()) throw Stopped();
    s_.contentionIters.push_back(iters);
    return s_.contention;
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    ++s_.closed;
    s_.event("close");
  }

 private:
  static void sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  Script& s_;
  bool closed_ = false;
};

class ScriptedBackend : public Backend {
 public:
  explicit ScriptedBackend(Script& script, std::vector<Target> targets = {})
      : s_(script), targets_(std::move(targets)) {}

  std::string name() const override { return "scripted"; }
  std::string format() const override { return "onnx"; }
  bool available() override { return !targets_.empty(); }
  std::optional<std::string> reason() const override { return std::nullopt; }
  const std::vector<Target>& targets() override { return targets_; }
  std::optional<Target> autoTarget(const Target&) override {
    s_.event("auto_target");
    return auto_;
  }
  Json versions() override { return Json::object(); }
  std::unique_ptr<Session> load(const Variant& variant, const Target& target) override {
    s_.loads.push_back(variant.id + "@" + target.key);
    s_.event("load");
    if (s_.loadSleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s_.loadSleep));
    return std::make_unique<ScriptedSession>(s_);
  }
  std::optional<Json> placement(Session&) override {
    s_.event("placement");
    return placement_;
  }

  std::optional<Target> auto_;
  std::optional<Json> placement_;

 private:
  Script& s_;
  std::vector<Target> targets_;
};

}  // namespace zentrik::testing
