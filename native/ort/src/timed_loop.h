// The timed inference loop of an open session (its settings and pacing: loop_pacing.h).
#pragma once

#include <cstdint>

#include "loop_pacing.h"
#include "ort_session.h"
#include "zk_api.h"

namespace zk {

// The work of zk_session_timed_loop, with the export's parameters (`session` may be null). A
// failure may also be thrown: the export then answers status 1 with "timed loop: " and the
// failure's text.
ZkStatus session_timed_loop(OrtBackendSession* session, const zk_tensors* sets, int32_t set_count,
                            const char* config_json, const int32_t* keep, int32_t keep_count,
                            const int32_t* stop, zk_progress_fn progress, void* user,
                            double** latencies, int32_t* latency_count, char** kept_json,
                            zk_tensors** kept, char** err);

}  // namespace zk
