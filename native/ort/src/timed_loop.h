// The timed inference loop of an open session.
#pragma once

#include <cstdint>

#include "json_value.h"
#include "ort_session.h"
#include "zk_api.h"

namespace zk {

// The settings of a timed loop; the defaults stand for absent members and members that are not
// numbers.
struct LoopConfig {
  int32_t warmup_iters = 10;  // untimed runs first
  int32_t min_iters = 30;     // timed runs before the time condition can end the loop
  int32_t max_iters = 20000;  // timed runs that end the loop in any case
  double min_seconds = 4;     // elapsed time that, with min_iters, ends the loop
};

// The settings of a configuration document (the first member of each name counts; numbers are
// truncated toward zero for the counts). A document that is not an object gives the defaults.
LoopConfig read_loop_config(const JsonValue& document);

// The work of zk_session_timed_loop, with the export's parameters (`session` may be null). A
// failure may also be thrown: the export then answers status 1 with "timed loop: " and the
// failure's text.
ZkStatus session_timed_loop(OrtBackendSession* session, const zk_tensors* sets, int32_t set_count,
                            const char* config_json, const int32_t* keep, int32_t keep_count,
                            const int32_t* stop, zk_progress_fn progress, void* user,
                            double** latencies, int32_t* latency_count, char** kept_json,
                            zk_tensors** kept, char** err);

}  // namespace zk
