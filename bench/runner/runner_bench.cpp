// The runner's own cost in a whole quick run: the ONNX Runtime CPU target, real zentrik-worker
// processes, the application's quick settings (1 s, 10 iterations, 3 warm-up, evaluation on) and
// saveRecord, on the full pack when scripts/make-pack full made it, else the small one. The wall
// time of runBenchmark plus saveRecord is set against the phases the record reports as measured
// (verify_s and each attempt's load, warm-up, loop, check, eval, placement and probe seconds);
// the rest is the runner's overhead: planning, process start, protocol, combining, record
// writing. Goal: overhead at most 3 % of the wall time.
//
// Usage: runner_bench [runs]   (default 1)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/build_config.h"
#include "native_library.h"
#include "ort_backend.h"
#include "paths.h"
#include "run/results.h"
#include "run_completion.h"
#include "runtime_telemetry.h"

namespace {

using namespace zentrik;

constexpr const char* kMeasuredPhases[] = {"load_s", "warmup_s",    "loop_s", "check_s",
                                           "eval_s", "placement_s", "probe_s"};

RunConfig quickSettings() {
  RunConfig config;
  config.roles = {"cpu"};
  config.measure.minSeconds = 1.0;
  config.measure.minIters = 10;
  config.measure.maxIters = 20000;
  config.measure.warmupIters = 3;
  config.measure.probes = "none";
  config.measure.eval = true;
  config.measure.rotateK = 8;
  config.quick = true;
  config.repeats = 5;
  config.repeatSeconds = 2.0;
  config.networkSeconds = 1.0;
  config.peak = true;
  return config;
}

double measuredSeconds(const Json& timing) {
  double sum = timing.at("by_phase").value("verify_s", 0.0);
  for (const auto& [engine, totals] : timing.at("by_engine").items())
    for (const char* phase : kMeasuredPhases)
      if (const Json* value = find(totals, phase); value != nullptr && isNumber(*value))
        sum += asDouble(*value);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  zk::switch_off_runtime_telemetry();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::string bin = std::string(ZENTRIK_BINARY_DIR) + "/bin";
  const std::string full = std::string(ZENTRIK_BINARY_DIR) + "/packs/full";
  const bool haveFull = std::filesystem::exists(full + "/manifest.json");
  const std::string pack = haveFull ? full : std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
  std::printf("pack: %s (%s)\n", pack.c_str(), haveFull ? "full" : "small: no full pack made");

  std::optional<NativeLibrary> library = NativeLibrary::load(bin + "/libzentrik_ort.so");
  if (!library) {
    std::fprintf(stderr, "this build has no ONNX Runtime library\n");
    return 1;
  }
  const RunConfig config = quickSettings();
  for (int n = 0; n < runs; ++n) {
    // A scratch data folder under the system's temporary folder ($TMPDIR, else /tmp).
    std::string folder = temporaryDir() + "/zentrik_runner_bench_XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
      std::perror("runner_bench: cannot make a scratch folder");
      return 1;
    }
    const std::string data = folder;
    const BuildConfig build(BuildEnv::dev, "https://results.invalid/v1/submissions", {});
    RunContext ctx;
    ctx.suite = loadSuite(pack);
    ctx.backends = {ortBackendFrom(*library, &build, data, {})};
    ctx.system = Json{{"os", "linux"}};
    ctx.machineId = "bench";
    ctx.executor = std::make_shared<ProcessExecutor>(
        std::vector<std::string>{bin + "/zentrik-worker", "worker", "--workloads", pack, "--data",
                                 data},
        data);
    const auto began = std::chrono::steady_clock::now();
    const Json record = runBenchmark(
        config, ctx, [](const EngineEventPtr&) {}, nullptr);
    saveRecord(record, data, true);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double measured = measuredSeconds(record.at("timing"));
    std::printf(
        "run %d: %zu entries, wall %.3f s, measured phases %.3f s, overhead %.3f s = %.2f %%"
        " (goal <= 3 %%)\n",
        n + 1, record.at("entries").size(), wall, measured, wall - measured,
        100.0 * (wall - measured) / wall);
    std::filesystem::remove_all(data);
  }
  return 0;
}
