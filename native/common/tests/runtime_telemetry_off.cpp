// Test programs load ONNX Runtime in their own process, and the people and machines that run them
// straight from bin/ give them their real home and temporary folder. Like every program of ours,
// they switch the runtime's telemetry off before anything can load it: before main.
#include "runtime_telemetry.h"

namespace {

[[maybe_unused]] const bool kTelemetrySwitchedOff = (zk::switch_off_runtime_telemetry(), true);

}  // namespace
