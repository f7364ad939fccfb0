#include "ort_env.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "runtime_telemetry.h"

namespace zk {

Ort::Env& ort_env() {
  static std::mutex env_mutex;
  static std::unique_ptr<Ort::Env> env;  // never released: sessions use it until the process ends
  std::lock_guard<std::mutex> lock(env_mutex);
  if (!env) {
    // The wrapper classes reach the runtime through one function table, fetched when the library
    // loads; a runtime that does not offer the header's API version leaves it empty.
    if (Ort::Global<void>::api_ == nullptr) {
      throw std::runtime_error("ONNX Runtime " + std::string(OrtGetApiBase()->GetVersionString()) +
                               " does not offer API version " + std::to_string(ORT_API_VERSION));
    }
    // The runtime reads its telemetry switch when the environment is made, so it is set before;
    // the events the environment itself would record are switched off on it as well.
    zk::switch_off_runtime_telemetry();
    env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "zentrik");
    env->DisableTelemetryEvents();
  }
  return *env;
}

}  // namespace zk
