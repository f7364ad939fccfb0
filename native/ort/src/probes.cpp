#include "probes.h"

#include "heap_text.h"

namespace zk {

// Placeholders until the probes are built: both answer "not supported".
ZkStatus session_concurrency_probe(OrtBackendSession*, const zk_tensors*, int32_t, int32_t,
                                   const int32_t*, double*, char** err) {
  store_error_text(err, "concurrency probe: not available yet");
  return ZK_STATUS_UNSUPPORTED;
}

ZkStatus session_contention_probe(OrtBackendSession*, OrtBackendSession*, const zk_tensors*,
                                  const zk_tensors*, int32_t, const int32_t*, double*, double*,
                                  char** err) {
  store_error_text(err, "contention probe: not available yet");
  return ZK_STATUS_UNSUPPORTED;
}

}  // namespace zk
