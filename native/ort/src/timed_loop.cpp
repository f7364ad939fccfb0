#include "timed_loop.h"

#include "heap_text.h"

namespace zk {

// Placeholder until the timed loop is built: it answers "not supported".
ZkStatus session_timed_loop(OrtBackendSession*, const zk_tensors*, int32_t, const char*,
                            const int32_t*, int32_t, const int32_t*, zk_progress_fn, void*,
                            double**, int32_t*, char**, zk_tensors**, char** err) {
  store_error_text(err, "timed loop: not available yet");
  return ZK_STATUS_UNSUPPORTED;
}

}  // namespace zk
