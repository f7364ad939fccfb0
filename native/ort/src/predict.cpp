#include "predict.h"

#include "heap_text.h"

namespace zk {

// Placeholders until predict is built: both answer "not supported".
ZkStatus session_predict(OrtBackendSession*, const zk_tensors*, zk_tensors*, char** err) {
  store_error_text(err, "predict is not available yet");
  return ZK_STATUS_UNSUPPORTED;
}

ZkStatus session_predict_batch(OrtBackendSession*, const zk_tensors*, int32_t, zk_tensors*,
                               char** err) {
  store_error_text(err, "batched predict is not available yet");
  return ZK_STATUS_UNSUPPORTED;
}

}  // namespace zk
