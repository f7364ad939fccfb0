/*
 * Builds what the worker tests feed to a worker and sorts what comes back. writeWorkerPack puts a
 * manifest and its arrays on disk, and jobFor and boxFor make messages whose workload and variant
 * ids have to match that manifest. On the way back, endsAttempt tells a reader where one attempt
 * is over, and Answer looks through the messages gathered up to there.
 */
#include "worker_fixture.h"

#include <filesystem>

#include "run/job.h"
#include "arrays/npz.h"
#include "test_support.h"
#include "protocol/worker_messages.h"

namespace zentrik::testing {

// The four values are exact in float32, so writing them out and reading them back loses nothing.
NDArray workerInput() {
  return NDArray::fromVector(DType::float32, {1, 4}, std::vector<float>{0.5f, -1.5f, 2.0f, 3.25f});
}

void writeWorkerPack(const std::string& dir, const std::string& format) {
  // This also creates the pack folder itself if needed, and comes first because the arrays are
  // written into it.
  std::filesystem::create_directories(dir + "/w");
  ArrayMap inputs;
  inputs.set("x", workerInput());
  writeNpz(dir + "/w/inputs.npz", inputs);
  ArrayMap reference;
  // The reference repeats the input, so a model that returns its input matches it exactly.
  reference.set("y", workerInput());
  writeNpz(dir + "/w/reference.npz", reference);
  // Any format other than "onnx" gets the .gemm extension.
  const std::string ext = format == "onnx" ? ".onnx" : ".gemm";
  // Paths are relative to the pack folder. "bare.identity" points at the same model and input
  // files as "w.identity", so removing or replacing one of those files affects both workloads.
  Json manifest = {
      {"suite", "worker-fixture"},
      {"suite_version", "1"},
      {"workloads", Json::array({{{"id", "w"},
                                  {"name", "W"},
                                  {"flops", 2e9},
                                  {"inputs", "w/inputs.npz"},
                                  {"reference", "w/reference.npz"},
                                  {"gate", {{"min_snr_db", 40.0}}},
                                  {"variants", Json::array({{{"id", "w.identity"},
                                                             {"format", format},
                                                             {"precision", "fp32"},
                                                             {"path", "w/identity" + ext}},
                                                            {{"id", "w.failing"},
                                                             {"format", format},
                                                             {"precision", "fp32"},
                                                             {"path", "w/failing" + ext}}})}},
                                 {{"id", "bare"},
                                  {"name", "Bare"},
                                  {"inputs", "w/inputs.npz"},
                                  {"variants", Json::array({{{"id", "bare.identity"},
                                                             {"format", format},
                                                             {"precision", "fp32"},
                                                             {"path", "w/identity" + ext}}})}}})}};
  writeBytes(dir + "/manifest.json", manifest.dump());
}

MeasureConfig quickJobConfig() {
  MeasureConfig c;
  // With no minimum time, the iteration limits alone set the length of the run, which keeps the
  // job short on a machine of any speed.
  c.minSeconds = 0.0;
  c.minIters = 30;
  c.maxIters = 100;
  c.warmupIters = 2;
  c.probes = "none";
  c.eval = true;
  c.rotateK = 1;
  return c;
}

MeasureConfig longJobConfig() {
  // Only the limits differ; the warm-up, probes and evaluation come from the quick job, so a
  // change there reaches long jobs too.
  MeasureConfig c = quickJobConfig();
  c.minSeconds = 10.0;
  c.minIters = 1000000000;
  c.maxIters = 1000000000;
  return c;
}

namespace {

Job jobOf(const std::string& backend, const std::string& target, const std::string& workload,
          const std::string& variant, const MeasureConfig& cfg) {
  // Fields not set here keep the defaults of Job.
  Job job;
  job.backend = backend;
  job.target = target;
  job.workload = workload;
  job.variantId = variant;
  job.cfg = cfg;
  return job;
}

}  // namespace

Json jobFor(const std::string& backend, const std::string& target, const std::string& variant,
            const MeasureConfig& cfg, const std::optional<std::string>& referencePath) {
  // The workload is fixed to "w", so the variant should be one of that workload's; boxFor takes
  // the workload as an argument and can also reach "bare".
  return jobMessage(jobOf(backend, target, "w", variant, cfg), referencePath);
}

Json boxFor(const std::string& backend, const std::string& target, const std::string& workload,
            const std::string& variant) {
  return boxMessage(jobOf(backend, target, workload, variant, quickJobConfig()));
}

std::string Answer::lastType() const {
  // Works on an answer without messages too, for example after a wait that ran out, whereas last()
  // needs at least one.
  return messages.empty() ? "<nothing>" : messages.back().value("type", "<no type>");
}

std::vector<Json> Answer::all(const std::string& type) const {
  std::vector<Json> found;
  // Matches are copied in the order they arrived; a message without a type counts as having an
  // empty one.
  for (const Json& m : messages)
    if (m.value("type", "") == type) found.push_back(m);
  return found;
}

bool endsAttempt(const Json& message) {
  const std::string type = message.value("type", "");
  // A "fatal" message is not among these, so a reader waiting for the end of an attempt goes on
  // past it until the output ends or its wait runs out.
  return type == "done" || type == "stopped" || type == "error";
}

}  // namespace zentrik::testing
