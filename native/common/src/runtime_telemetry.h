// ONNX Runtime's Linux builds collect usage telemetry: a device id and an event store under
// $HOME/.cache, session files under $TMPDIR, and network look-ups to send them. The runtime skips
// all of it when ORT_DISABLE_TELEMETRY is set when it creates its environment. Every program of
// ours that can load the runtime calls this first thing in main, and libzentrik_ort.so calls it
// before it creates its environment. A value the user set explicitly is kept.
#pragma once

#include <stdlib.h>

namespace zk {

inline void switch_off_runtime_telemetry() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

}  // namespace zk
