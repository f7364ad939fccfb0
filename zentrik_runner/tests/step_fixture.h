// Steps made by hand for the tests of the attempt rules, combining and entries: a backend that
// only has a name, and steps over workloads and variants built in place. Also a Core ML
// stand-in with the workload that the known-crash table skips on its GPU, for runs that meet
// a known crash.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "json/json.h"
#include "run/step.h"
#include "suite/backend.h"
#include "suite/suite.h"

namespace zentrik::testing {

class NamedBackend : public Backend {
 public:
  explicit NamedBackend(std::string name, std::string format = "onnx")
      : name_(std::move(name)), format_(std::move(format)) {}
  std::string name() const override { return name_; }
  std::string format() const override { return format_; }
  bool available() override { return true; }
  std::optional<std::string> reason() const override { return std::nullopt; }
  const std::vector<Target>& targets() override { return targets_; }
  std::optional<Target> autoTarget(const Target&) override { return std::nullopt; }
  Json versions() override { return Json::object(); }
  std::unique_ptr<Session> load(const Variant&, const Target&) override {
    throw UnsupportedError("load");
  }
  std::optional<Json> placement(Session&) override { return std::nullopt; }

 private:
  std::string name_;
  std::string format_;
  std::vector<Target> targets_;
};

// A backend of another platform with one GPU target and nothing behind it; `compiles` makes it
// compile every target ahead, as the NPU runtimes do.
class StandInCoreMl : public NamedBackend {
 public:
  explicit StandInCoreMl(bool compiles = false)
      : NamedBackend("coreml", "coreml"), compiles_(compiles) {
    Target gpu;
    gpu.backend = "coreml";
    gpu.key = "gpu";
    gpu.role = "gpu";
    gpu.name = "Apple GPU";
    gpu.precisions = {"fp16"};
    gpu.device = {"gpu", "Apple M4", "gpu-0"};
    targets_ = {gpu};
  }
  const std::vector<Target>& targets() override { return targets_; }
  bool compiles(const Target&) const override { return compiles_; }

 private:
  bool compiles_;
  std::vector<Target> targets_;
};

// The system facts under which the known-crash table skips knownCrashWorkload on Core ML's GPU.
inline Json macOs26() {
  return Json{{"os", "macOS"}, {"os_version", "26.1"}};
}

// A manifest member that the known-crash table skips on Core ML's GPU under macOS 26: a
// transformer with symmetric int8 weights. Its model is "llm_decode/model.mlpackage".
inline Json knownCrashWorkload() {
  return Json{{"id", "llm_decode"},
              {"name", "LLM decode"},
              {"flops", 1e9},
              {"inputs", "llm_decode/inputs.npz"},
              {"variants", Json::array({{{"id", "llm_decode.coreml.w8"},
                                         {"format", "coreml"},
                                         {"precision", "fp16"},
                                         {"weights", "int8"},
                                         {"recipe", "linear_symmetric"},
                                         {"path", "llm_decode/model.mlpackage"}}})}};
}

struct StepFields {
  std::string workload = "net";
  std::string kind = "network";
  std::string tier = "standard";
  std::string targetKey = "cpu";
  std::string role = "cpu";
  std::string variantId = "net.fp32";
  std::string precision = "fp32";
  int64_t repeats = 5;
  int64_t minRepeats = 3;
};

inline Step makeStep(const StepFields& fields) {
  static const std::shared_ptr<Backend> backend = std::make_shared<NamedBackend>("onnxruntime");
  auto workload = std::make_shared<Workload>();
  workload->id = fields.workload;
  workload->name = fields.workload + " name";
  workload->kind = fields.kind;
  workload->tier = fields.tier;
  Step step;
  step.workload = workload;
  step.backend = backend;
  step.target.backend = "onnxruntime";
  step.target.key = fields.targetKey;
  step.target.role = fields.role;
  step.target.name = fields.targetKey + " name";
  step.target.device = {fields.role, "", ""};
  step.variant.id = fields.variantId;
  step.variant.format = "onnx";
  step.variant.precision = fields.precision;
  step.repeats = fields.repeats;
  step.minRepeats = fields.minRepeats;
  return step;
}

inline Step peakStep(int64_t repeats = 9, int64_t minRepeats = 5) {
  return makeStep({.workload = "peak_a", .kind = "peak", .variantId = "peak_a.fp16",
                   .precision = "fp16", .repeats = repeats, .minRepeats = minRepeats});
}

}  // namespace zentrik::testing
