// Drives a backend library through the registry the way the measuring worker does, on a thread
// of its own, and prints what it saw as "key: value" lines. Tests start it from the build's bin
// folder, so the library search finds the libraries built beside it.
//
//   engine_probe discover <backend name> <data dir>
//   engine_probe measure <backend name> <data dir> <model path>
//
// "discover" stops after the backend's documents; "measure" also opens the model on the first
// target and predicts, times (with progress, kept outputs and a stop), probes and closes it.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/build_config.h"
#include "json/compact_json.h"
#include "cublaslt_backend.h"
#include "base/errors.h"
#include "run/describe_error.h"
#include "ffi_backend.h"
#include "ort_backend.h"
#include "registry.h"
#include "runtime_telemetry.h"

namespace {

using namespace zentrik;

void print(const std::string& key, const std::string& value) {
  std::cout << key << ": " << value << "\n";
}

std::string listOf(const NDArray& array) {
  return compactJson(Json(array.toFloat64List()));
}

void run(bool measure, const std::string& name, const std::string& dataDir,
         const std::string& model) {
  const BuildConfig config(BuildEnv::dev, "https://results.invalid/v1/submissions", {});
  BackendRegistry& registry = BackendRegistry::forThisThread();
  registerOrtBackend(registry, dataDir, {}, config);
  registerCublasltBackend(registry, config, dataDir, {});
  CreatedBackends created = registry.createBackends(std::vector<std::string>{name});
  for (const std::string& note : created.notes) print("note", note);
  if (created.backends.empty()) return;
  auto& backend = dynamic_cast<FfiBackend&>(*created.backends[0]);
  print("name", backend.name());
  print("available", backend.available() ? "yes" : "no");
  for (const Target& target : backend.targets()) print("target", target.id());
  print("versions", compactJson(backend.versions()));
  if (!measure) return;

  auto stop = std::make_shared<NativeStopFlag>();
  backend.setStopFlag(stop);
  Variant variant;
  variant.id = "add-one";
  variant.format = "onnx";
  variant.precision = "fp32";
  variant.path = model;
  variant.inputs = {"x"};
  variant.outputs = {"y"};
  std::unique_ptr<Session> session = backend.load(variant, backend.targets().at(0));
  print("timer", session->timer());

  ArrayMap raw;
  raw.set("x", NDArray::fromVector(DType::float64, {1, 4}, std::vector<double>{0, 1.5, -2, 3}));
  const ArrayMap inputs = session->prepare(raw);
  print("prepared", std::string(inputs.at("x").dtype().npName()));
  print("y", listOf(session->predict(inputs).at("y")));

  TimedLoopArgs args;
  args.inputSets = {inputs};
  args.keep = {2};
  args.maxIters = 20;
  args.minIters = 10;
  args.minSeconds = 0.0;
  args.warmup = 1;
  double last = -1;
  args.progress = [&](double f) { last = f; };
  const TimedLoopResult result = session->timedLoop(args);
  print("latencies", std::to_string(result.latencies.size()));
  print("kept", listOf(result.kept.at(2).at("y")));
  print("last progress", compactJson(Json(last)));

  args.maxIters = 1000000;
  args.minIters = 1000000;
  args.minSeconds = 60.0;
  args.progress = [&](double) { stop->set(1); };
  try {
    session->timedLoop(args);
    print("stop", "not seen");
  } catch (const Stopped& e) {
    print("stop", e.what());
  }
  stop->set(0);

  const std::optional<double> ips = session->concurrencyIps(inputs, 2, 5, {});
  print("concurrency", ips ? (*ips > 0 ? "positive" : "zero") : "none");
  session->close();
  print("placement after close", backend.placement(*session) ? "document" : "none");
}

}  // namespace

int main(int argc, char** argv) {
  zk::switch_off_runtime_telemetry();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "discover" && argc == 4) || (mode == "measure" && argc == 5))) {
    std::cerr << "usage: engine_probe discover <backend> <data dir>\n"
                 "       engine_probe measure <backend> <data dir> <model>\n";
    return 2;
  }
  int code = 0;
  std::thread measuring([&] {
    try {
      run(mode == "measure", argv[2], argv[3], argc == 5 ? argv[4] : "");
    } catch (const std::exception& e) {
      print("error", describeError(e));
      code = 1;
    }
  });
  measuring.join();
  return code;
}
