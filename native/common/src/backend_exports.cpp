/*
 * Gathers the library's zk_* exports into one constant table that backend_api() hands out, and
 * defines the exports that need no engine.
 */
#include "backend_exports.h"

#include <cstdlib>

#include "tensor_list.h"

namespace {

// The entries are positional: each must stand in the slot of its zk_backend_api field.
const zk_backend_api kApi = {
    ZK_ABI_VERSION,
    zk_abi_version,
    zk_backend_name,
    zk_backend_available,
    zk_backend_targets,
    zk_backend_versions,
    zk_session_open,
    zk_session_io_spec,
    zk_session_predict,
    zk_session_predict_batch,
    zk_session_timed_loop,
    zk_session_concurrency_probe,
    zk_session_contention_probe,
    zk_session_placement,
    zk_session_close,
    zk_free,
    zk_tensors_free,
};

}  // namespace

namespace zk {

const zk_backend_api* backend_api() {
  return &kApi;
}

}  // namespace zk

extern "C" {

int32_t zk_abi_version(void) {
  return ZK_ABI_VERSION;
}

// Takes only memory from the malloc family; null is allowed.
void zk_free(void* memory) {
  std::free(memory);
}

void zk_tensors_free(zk_tensors* list, int32_t free_list) {
  zk::free_tensor_list(list, free_list);
}

}  // extern "C"
