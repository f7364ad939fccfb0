// Every ONNX model of the small workload pack on the CPU target of the real ONNX Runtime backend
// library: it opens, its outputs on the main inputs meet the pack's NumPy references, and its
// outputs on the evaluation set (or, without one, on the main inputs) stay inside the workload's
// gates; float32 models also inside the strict gates.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure/fidelity.h"
#include "measure/gates.h"
#include "ort_pack_fixture.h"
#include "suite/suite.h"

namespace zentrik {
namespace {

// The verdict of the workload's gate (or strict gate) on a session's outputs, judged as a
// measurement judges it: on the evaluation set when the workload has one, else on the fidelity
// of the main inputs.
std::optional<bool> gateVerdict(Session& session, const Workload& workload, const Json& fidelity,
                                const Json& gate, Json& metrics) {
  const EvalSet* eval = workload.evalSet();
  if (!eval) return passesGate(fidelity, gate);
  if (metrics.is_null()) {
    std::vector<ArrayMap> outputs;
    for (const ArrayMap& sample : eval->samples)
      outputs.push_back(session.predict(session.prepare(sample)));
    metrics = evalMetrics(workload.outputKind, eval->references, outputs, eval->inputs);
  }
  return checkGate(metrics, gate).pass;
}

class DefaultPackOnCpu : public testing::OrtPackTest {};

TEST_F(DefaultPackOnCpu, EveryOnnxVariantMeetsItsReferenceAndGates) {
  std::vector<double> fp32Snr;
  // Every ONNX variant, fp16 and tf32 included: the CPU target does not offer those two for
  // selection, yet its provider opens and runs them (tf32 is the float32 graph), so their gates
  // hold here too.
  for (const WorkloadRef& workload : suite_.workloads) {
    for (const Variant& variant : workload->variants) {
      if (variant.format != "onnx") continue;
      SCOPED_TRACE(variant.id);
      const std::unique_ptr<Session> session = backend_->load(variant, *cpu_);
      const ArrayMap outputs = session->predict(session->prepare(workload->inputs()));
      for (const std::string& name : variant.outputs)
        EXPECT_TRUE(outputs.contains(name)) << name;
      const ArrayMap* reference = workload->reference();
      ASSERT_NE(reference, nullptr);
      const Json fidelity = outputFidelity(*reference, outputs, workload->outputKind);
      ASSERT_TRUE(fidelity.is_object() && fidelity["snr_db"].is_number()) << fidelity.dump();
      const double snr = fidelity["snr_db"].get<double>();
      // The references were computed independently in float64 from the same weights.
      if (variant.precision == "fp32") {
        EXPECT_GE(snr, 60.0) << fidelity.dump();
        fp32Snr.push_back(snr);
      }
      Json metrics;
      EXPECT_EQ(gateVerdict(*session, *workload, fidelity, workload->gate, metrics), true)
          << "gate " << workload->gate.dump() << " fidelity " << fidelity.dump() << " metrics "
          << metrics.dump();
      if (workload->gateStrict && variant.precision == "fp32") {
        EXPECT_EQ(gateVerdict(*session, *workload, fidelity, *workload->gateStrict, metrics), true)
            << "strict gate " << workload->gateStrict->dump() << " metrics " << metrics.dump();
      }
      session->close();
    }
  }
  ASSERT_FALSE(fp32Snr.empty());
  RecordProperty("fp32_snr_db_min",
                 std::to_string(*std::min_element(fp32Snr.begin(), fp32Snr.end())));
  RecordProperty("fp32_snr_db_max",
                 std::to_string(*std::max_element(fp32Snr.begin(), fp32Snr.end())));
}

}  // namespace
}  // namespace zentrik
