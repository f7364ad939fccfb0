// Running an open session for its caller: predict and the timed loop, through the session guard
// that makes the session's context current and turns failures into status 1.
#pragma once

#include <cstdint>

#include "session.h"
#include "zk_api.h"

namespace zk {

// zk_session_predict: one input "x" (float32, or float16 on fp16 sessions, of M·K elements) in,
// one output "y" out.
ZkStatus session_predict(CublasLtSession* session, const zk_tensors* inputs, zk_tensors* outputs,
                         char** err);

// zk_session_timed_loop: warm-up, then measured chain runs over the input sets until the
// configuration's bounds are met; latencies in seconds and the kept outputs.
ZkStatus session_timed_loop(CublasLtSession* session, const zk_tensors* sets, int32_t set_count,
                            const char* config_json, const int32_t* keep, int32_t keep_count,
                            const int32_t* stop, zk_progress_fn progress, void* user,
                            double** latencies, int32_t* latency_count, char** kept_json,
                            zk_tensors** kept, char** err);

// Fills `tensor` as the output "y" of shape [M, K] from device-format bytes.
void make_output_tensor(const CublasLtSession& session, const uint8_t* device_bytes,
                        zk_tensor& tensor);

}  // namespace zk
