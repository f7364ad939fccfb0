// The one ONNX Runtime environment of the process.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace zk {

// The process environment (logging level errors only, log identifier "zentrik", telemetry off:
// see runtime_telemetry.h). Created on the first call under a process-wide mutex and kept until
// the process ends; later calls return the same environment. When creation fails the call throws with ONNX Runtime's message and the next
// call tries again.
Ort::Env& ort_env();

}  // namespace zk
