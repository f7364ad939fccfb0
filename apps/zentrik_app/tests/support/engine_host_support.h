// What tests of the engine host and its users share: an environment over the build's small pack,
// short run configurations, and a recorder of what a run hands back on the UI thread.
#pragma once

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "event_pump.h"
#include "json/json.h"
#include "run/run_config.h"
#include "state/host/app_env.h"
#include "state/host/engine_host.h"

namespace zentrik::testing {

inline std::string buildBin() {
  return std::string(ZENTRIK_BINARY_DIR) + "/bin";
}
inline std::string smallPackDir() {
  return std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
}

// A development build's environment over `data` and `workloads`, with the knobs `knobs`.
inline std::shared_ptr<const AppEnv> devEnv(const std::string& data,
                                            std::optional<std::string> workloads,
                                            const std::map<std::string, std::string>& knobs = {},
                                            BuildEnv kind = BuildEnv::dev) {
  return std::make_shared<const AppEnv>(
      AppEnv{data, std::move(workloads), std::nullopt,
             BuildConfig(kind, "https://results.invalid/v1/submissions", knobs)});
}

// A quick run (one attempt a step) over ONNX Runtime and the few workloads named, with
// measurements of a tenth of a second and the outputs checked.
inline RunConfig shortQuickRun(std::vector<std::string> workloads = {"peak_512x2048x8",
                                                                     "mobilenet_v3"}) {
  RunConfig config;
  config.backends = std::vector<std::string>{"onnxruntime"};
  config.workloads = std::move(workloads);
  config.roles = {"cpu", "gpu", "npu"};
  config.quick = true;
  config.peak = true;
  MeasureConfig& measure = config.measure;
  measure.minSeconds = 0.1;
  measure.minIters = 10;
  measure.maxIters = 20000;
  measure.warmupIters = 3;
  measure.probes = "none";
  measure.eval = true;
  measure.rotateK = 8;
  return config;
}

// The failure's text, or "" when there is none.
inline std::string failureText(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "<not a std::exception>";
  }
}

// True when the failure is of type E.
template <class E>
bool isA(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// What one run handed back, in the order it came, and whether everything came on the UI thread.
struct RunAnswers {
  std::vector<Json> events;        // map forms
  std::vector<std::string> order;  // "event:<type>", "record", "failure"
  std::optional<Json> record;
  std::exception_ptr failure;
  bool offUiThread = false;

  bool answered() const { return record.has_value() || failure != nullptr; }

  void note() {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) offUiThread = true;
  }

  // Starts `config` on `host`, recording into this.
  void start(EngineHost& host, const RunConfig& config, StopQuery stop = nullptr,
             std::function<void(const Json&)> onEventMap = nullptr) {
    host.run(
        config,
        [this, onEventMap](const EngineEventPtr& event) {
          note();
          events.push_back(event->toJson());
          order.push_back(std::string("event:") + event->type());
          if (onEventMap) onEventMap(events.back());
        },
        std::move(stop),
        [this](Json value) {
          note();
          record = std::move(value);
          order.push_back("record");
        },
        [this](std::exception_ptr error) {
          note();
          failure = error;
          order.push_back("failure");
        });
  }

  // Pumps the event loop until the run answered (at most `limit`).
  bool await(std::chrono::milliseconds limit = std::chrono::minutes(4)) {
    return pumpUntil([this] { return answered(); }, limit);
  }

  std::string failureText() const;
  template <class E>
  bool failedWith() const;
};

inline std::string RunAnswers::failureText() const {
  return testing::failureText(failure);
}

template <class E>
bool RunAnswers::failedWith() const {
  return isA<E>(failure);
}

// Waits on the UI thread for one answer of an operation that calls back once.
template <class T>
struct Awaited {
  std::optional<T> value;
  std::exception_ptr failure;
  bool offUiThread = false;

  std::function<void(T)> onValue() {
    return [this](T v) {
      check();
      value = std::move(v);
    };
  }
  std::function<void(std::exception_ptr)> onError() {
    return [this](std::exception_ptr e) {
      check();
      failure = e;
    };
  }
  bool await(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    return pumpUntil([this] { return value.has_value() || failure != nullptr; }, limit);
  }

 private:
  void check() {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) offUiThread = true;
  }
};

}  // namespace zentrik::testing
