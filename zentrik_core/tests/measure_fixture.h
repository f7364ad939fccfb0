// Workloads for the measurement tests, written to a scratch folder: main input x of shape
// [1, 2, 4], an optional reference y = 2·x, and an optional evaluation set of distinct samples
// whose references are 2·x too, so that the scripted model (y = 2·x) matches them exactly.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "measure/measure_config.h"
#include "arrays/ndarray.h"
#include "arrays/npz.h"
#include "suite/suite.h"
#include "suite/target.h"
#include "test_support.h"

namespace zentrik::testing {

struct WorkloadRecipe {
  int samples = 0;  // evaluation samples; 0 gives no evaluation set
  bool reference = true;
  std::optional<double> flops = 2e9;
  std::optional<int64_t> tokens = std::nullopt;
  std::string kind = "network";
  std::string outputKind = "dense";
  Json gate = {{"min_snr_db", 20.0}};
  std::optional<Json> gateStrict = Json{{"min_snr_db", 200.0}};
};

// Element i of evaluation sample s: phase-shifted sines, so no two samples point the same way.
inline double sampleValue(int s, size_t i) {
  return std::sin(1.3 * s + 0.7 * double(i) + 0.1);
}

inline NDArray mainInput() {
  NDArray x = NDArray::zeros(DType::float32, {1, 2, 4});
  for (size_t i = 0; i < x.size(); ++i) x.setDouble(i, 0.5 * double(i + 1));
  return x;
}

inline NDArray doubled(const NDArray& x) {
  NDArray y = NDArray::zeros(DType::float32, x.shape());
  for (size_t i = 0; i < x.size(); ++i) y.setDouble(i, 2 * x.getDouble(i));
  return y;
}

class WorkloadFiles {
 public:
  std::unique_ptr<Workload> make(const WorkloadRecipe& recipe) {
    const std::string stem = dir_.file("w" + std::to_string(next_++));
    auto w = std::make_unique<Workload>();
    w->id = "w";
    w->name = "W";
    w->flops = recipe.flops;
    w->tokensPerInference = recipe.tokens;
    w->kind = recipe.kind;
    w->outputKind = recipe.outputKind;
    w->gate = recipe.gate;
    w->gateStrict = recipe.gateStrict;
    ArrayMap inputs;
    inputs.set("x", mainInput());
    w->inputsPath = stem + "_inputs.npz";
    writeNpz(w->inputsPath, inputs);
    if (recipe.reference) {
      ArrayMap reference;
      reference.set("y", doubled(mainInput()));
      w->referencePath = stem + "_reference.npz";
      writeNpz(*w->referencePath, reference);
    }
    if (recipe.samples > 0) {
      NDArray x = NDArray::zeros(DType::float32, {recipe.samples, 2, 4});
      for (int s = 0; s < recipe.samples; ++s)
        for (size_t i = 0; i < 8; ++i) x.setDouble(size_t(s) * 8 + i, sampleValue(s, i));
      ArrayMap evalInputs;
      evalInputs.set("x", x);
      ArrayMap evalRefs;
      evalRefs.set("y", doubled(x));
      EvalSpec eval;
      eval.inputsPath = stem + "_eval_inputs.npz";
      eval.referencePath = stem + "_eval_ref.npz";
      eval.n = recipe.samples;
      writeNpz(eval.inputsPath, evalInputs);
      writeNpz(eval.referencePath, evalRefs);
      w->eval = eval;
    }
    return w;
  }

 private:
  TempDir dir_;
  int next_ = 0;
};

inline Variant makeVariant(const std::string& id, const std::string& precision = "fp32",
                           std::optional<int64_t> bytes = std::nullopt) {
  Variant v;
  v.format = "onnx";
  v.precision = precision;
  v.path = id + ".onnx";
  v.id = id;
  v.bytes = bytes;
  return v;
}

inline Target targetOf(const std::string& backend, const std::string& key,
                       const std::string& role) {
  Target t;
  t.backend = backend;
  t.key = key;
  t.role = role;
  t.name = key;
  t.precisions = {"fp32"};
  t.device = {role == "gpu" ? "dgpu" : role, "", ""};
  return t;
}

// A short attempt: 30 timed iterations, 2 warm-up runs, no probes, no evaluation.
inline MeasureConfig quickConfig() {
  MeasureConfig c;
  c.minSeconds = 0.02;
  c.minIters = 30;
  c.maxIters = 1000;
  c.warmupIters = 2;
  c.probes = "none";
  c.eval = false;
  c.rotateK = 1;
  return c;
}

}  // namespace zentrik::testing
