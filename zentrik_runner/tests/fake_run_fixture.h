// Whole runs on the fake cuBLASLt library: the worker program copied into a folder of its own
// beside the fake under the real library's file name, a pack of the fake's models written by the
// test, and one targets document that this process and every worker read (the in-process fake by
// its override, the workers through ZENTRIK_FAKE_TARGETS_FILE).
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arrays/npz.h"
#include "executor_fixture.h"
#include "json/json.h"
#include "plan_fixture.h"
#include "run_driver.h"
#include "run_fixture.h"
#include "test_support.h"

namespace zentrik::testing {

// A target of the fake's document: a discrete GPU with a PCI id unless `kind` says otherwise.
inline Json fakeGpu(const std::string& key, const std::string& model, const std::string& id,
                    const std::string& kind = "dgpu", Json options = Json::object()) {
  return Json{{"key", key},
              {"role", "gpu"},
              {"name", "Fake " + key},
              {"vendor", "Zentrik"},
              {"precisions", Json::array({"fp16"})},
              {"device", {{"kind", kind}, {"model", model}, {"id", id}}},
              {"options", std::move(options)}};
}

// Three discrete NVIDIA cards of one model (numbered 3, 1, 2 in document order) and an iGPU.
inline Json threeCardsAndAnIgpu() {
  return Json::array({fakeGpu("gpu-c", "RTX Fake", "pci-10de-2684#3"),
                      fakeGpu("gpu-a", "RTX Fake", "pci-10de-2684#1"),
                      fakeGpu("gpu-b", "RTX Fake", "pci-10de-2684#2"),
                      fakeGpu("igpu", "Fake iGPU", "pci-8086-46a6", "igpu")});
}

// A box executor that shares its process executor with the test, so the test can still look at
// the executor after the box stage has let go of it.
class SharedBoxExecutor : public BoxExecutor {
 public:
  explicit SharedBoxExecutor(std::shared_ptr<ProcessExecutor> executor)
      : executor_(std::move(executor)) {}
  AttemptResult runBox(const Job& job, const ArmedWindow& armed,
                       const StopQuery& shouldStop) override {
    return executor_->runBox(job, armed, shouldStop);
  }
  void close() override { executor_->close(); }

 private:
  std::shared_ptr<ProcessExecutor> executor_;
};

class FakeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake libraries are built with the tests: one that does not load is a broken build.
    ASSERT_TRUE(fakeCublaslt().loaded()) << "cannot load " << fakeCublaslt().path();
    ASSERT_TRUE(fakeOrt().loaded()) << "cannot load " << fakeOrt().path();
    namespace fs = std::filesystem;
    fs::create_directory(app_.file("app"));
    program_ = app_.file("app/zentrik-worker");
    fs::copy_file(workerProgram(), program_);
    fs::copy_file(binFile("libzentrik_fake_cublaslt.so"), app_.file("app/libzentrik_cublaslt.so"));
    fs::copy_file(binFile("libzentrik_native.so"), app_.file("app/libzentrik_native.so"));
    writePack();
    ::setenv("ZENTRIK_FAKE_TARGETS_FILE", app_.file("targets.json").c_str(), 1);
  }

  void TearDown() override {
    if (context_.executor) context_.executor->close();
    if (fakeCublaslt().loaded()) fakeCublaslt().reset();
    if (fakeOrt().loaded()) fakeOrt().reset();
    ::unsetenv("ZENTRIK_FAKE_TARGETS_FILE");
  }

  void setTargets(const Json& targets) {
    const std::string text = targets.dump();
    writeBytes(app_.file("targets.json"), text);
    (ort_ ? fakeOrt() : fakeCublaslt()).setTargets(text.c_str());
  }

  // Runs on the fake ONNX Runtime library instead, over a pack of onnx models.
  void useFakeOrt() {
    ort_ = true;
    std::filesystem::copy_file(binFile("libzentrik_fake_ort.so"),
                               app_.file("app/libzentrik_ort.so"));
    writePack("onnx");
  }

  std::shared_ptr<ProcessExecutor> executor(std::vector<std::string> command = {}) {
    if (command.empty())
      command = {program_, "worker", "--workloads", pack_.path(), "--data", data_.path()};
    return std::make_shared<ProcessExecutor>(std::move(command), data_.path(), quickTimes());
  }

  RunContext& context(bool withFurther = true) {
    context_.suite = loadSuite(pack_.path());
    context_.backends = {(ort_ ? fakeOrt() : fakeCublaslt()).backend()};
    context_.system = Json{{"os", "linux"}, {"os_version", "6.1"}};
    context_.machineId = "test-machine";
    context_.executor = executor();
    context_.spacingSeconds = 0.3;
    if (withFurther)
      context_.extraExecutor = [this]() -> std::unique_ptr<BoxExecutor> {
        auto made = std::make_shared<ProcessExecutor>(
            std::vector<std::string>{furtherProgram_.empty() ? program_ : furtherProgram_, "worker",
                                     "--workloads", pack_.path(), "--data", data_.path()},
            data_.path(), quickTimes());
        further_.push_back(made);
        return std::make_unique<SharedBoxExecutor>(made);
      };
    return context_;
  }

  // Peak runs on the GPU role, one attempt per step.
  static RunConfig peakConfig() {
    RunConfig config = shortRunConfig();
    config.roles = {"gpu"};
    config.repeats = 1;
    config.workloads = std::vector<std::string>{"peak_a"};
    return config;
  }

  // A peak workload and a scored network, each with an identity and a failing model of `format`.
  void writePack(const std::string& format = "cublaslt") {
    const std::string ext = format == "onnx" ? ".onnx" : ".gemm";
    namespace fs = std::filesystem;
    for (const char* dir : {"peak_a", "net"}) fs::create_directories(pack_.file(dir));
    NDArray x =
        NDArray::fromVector(DType::float32, {1, 4}, std::vector<float>{0.5f, -1.5f, 2.0f, 3.25f});
    for (const char* dir : {"peak_a", "net"}) {
      ArrayMap inputs;
      inputs.set("x", x);
      writeNpz(pack_.file(std::string(dir) + "/inputs.npz"), inputs);
      ArrayMap reference;
      reference.set("y", x);
      writeNpz(pack_.file(std::string(dir) + "/reference.npz"), reference);
      for (const char* model : {"identity", "failing"})
        writeBytes(pack_.file(std::string(dir) + "/" + model + ext), "fake");
    }
    const auto variants = [&](const std::string& w) {
      return Json::array({{{"id", w + ".fp16"},
                           {"format", format},
                           {"precision", "fp16"},
                           {"path", w + "/identity" + ext}},
                          {{"id", w + ".failing"},
                           {"format", format},
                           {"precision", "fp16"},
                           {"division", "optimized"},
                           {"path", w + "/failing" + ext}}});
    };
    const auto workload = [&](const std::string& id, const std::string& kind) {
      return Json{{"id", id},
                  {"name", id + " name"},
                  {"kind", kind},
                  {"flops", 2e9},
                  {"inputs", id + "/inputs.npz"},
                  {"reference", id + "/reference.npz"},
                  {"gate", {{"min_snr_db", 40.0}}},
                  {"variants", variants(id)}};
    };
    Json manifest = {
        {"suite", "fake-run"},
        {"suite_version", "1"},
        {"workloads", Json::array({workload("peak_a", "peak"), workload("net", "network")})}};
    writeBytes(pack_.file("manifest.json"), manifest.dump());
  }

  TempDir app_;
  TempDir pack_;
  TempDir data_;
  std::string program_;
  bool ort_ = false;
  std::string furtherProgram_;  // when set, further cards start this program instead
  RunContext context_;
  std::vector<std::shared_ptr<ProcessExecutor>> further_;
  EventLog log_;
};

}  // namespace zentrik::testing
