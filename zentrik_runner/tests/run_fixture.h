// What the whole-run tests share: the real ONNX Runtime library of this build as the run's only
// backend, the build's small pack, a temporary data folder, a process executor over the real
// zentrik-worker, and a recorder of the events a caller sees.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "executor_fixture.h"
#include "json/json.h"
#include "native_library.h"
#include "ort_backend.h"
#include "run/run_config.h"
#include "run_driver.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik::testing {

// The events of a run in their map forms, in the order the runner sent them.
struct EventLog {
  std::vector<Json> events;
  EventCallback callback() {
    return [this](const EngineEventPtr& e) { events.push_back(e->toJson()); };
  }
  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const Json& e : events)
      if (e.at("event") == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const Json& e : of("log")) out.push_back(e.at("message").get<std::string>());
    return out;
  }
  // One letter per event: p plan, s step, % progress, e entry, l log, d done.
  std::string shape() const {
    std::string out;
    for (const Json& e : events) {
      const std::string type = e.at("event").get<std::string>();
      out += type == "progress" ? '%' : type[0];
    }
    return out;
  }
};

// Short measurements: ten timed iterations, evaluation on so the worker keeps raw outputs.
inline RunConfig shortRunConfig() {
  RunConfig config;
  config.roles = {"cpu"};
  config.measure.minSeconds = 0;
  config.measure.minIters = 10;
  config.measure.maxIters = 10;
  config.measure.warmupIters = 1;
  config.measure.probes = "none";
  config.measure.eval = true;
  config.measure.rotateK = 1;
  config.repeats = 2;
  config.repeatSeconds = 0.05;
  config.networkSeconds = 0.05;
  config.peak = true;
  return config;
}

class OrtRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string file = binFile("libzentrik_ort.so");
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "this build has no ONNX Runtime library";
    ASSERT_TRUE(std::filesystem::exists(smallPack() + "/manifest.json")) << "no small pack";
    library_ = NativeLibrary::load(file);
    ASSERT_TRUE(library_);
    pack_ = smallPack();
  }

  void TearDown() override {
    if (context_.executor) context_.executor->close();
  }

  // A context over `pack` (the small pack unless a test made a copy).
  RunContext& context() {
    const BuildConfig build(BuildEnv::dev, "https://results.invalid/v1/submissions", {});
    std::shared_ptr<Backend> backend = ortBackendFrom(*library_, &build, data_.path(), {});
    context_.suite = loadSuite(pack_);
    context_.backends = {backend};
    context_.system = Json{{"os", "linux"}, {"os_version", "6.1"}};
    context_.machineId = "test-machine";
    context_.executor = std::make_shared<ProcessExecutor>(workerCommand(pack_, data_.path()),
                                                          data_.path(), quickTimes());
    context_.spacingSeconds = 0.3;
    return context_;
  }

  PassesResult passes(const RunConfig& config, const StopQuery& stop = nullptr) {
    return runPasses(config, context_.executor ? context_ : context(), log_.callback(), stop);
  }

  std::optional<NativeLibrary> library_;
  std::string pack_;
  TempDir data_;
  RunContext context_;
  EventLog log_;
};

}  // namespace zentrik::testing
