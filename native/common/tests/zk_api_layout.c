/* Compiled as C11: the interface header must serve C callers, and the layout a C compiler gives
 * its records must be the one C++ sees. */
#include "zk_api.h"

#include "zk_api_layout.h"

/* Reports the record layout as a C compiler sees it and calls two helpers of the interface header
   from C, so that the C++ tests can compare both languages. The entries carry no names: the test
   matches them by index, so a new field must go to the same place here and in the test's two
   lists, and ZK_C_LAYOUT_ENTRIES must grow with it. The caller provides room for all 28 entries,
   as nothing here checks the size. */
void zk_c_layout(size_t* out) {
  size_t i = 0;
  out[i++] = sizeof(zk_tensor);
  out[i++] = offsetof(zk_tensor, name);
  out[i++] = offsetof(zk_tensor, dtype);
  out[i++] = offsetof(zk_tensor, ndim);
  out[i++] = offsetof(zk_tensor, shape);
  out[i++] = offsetof(zk_tensor, data);
  out[i++] = offsetof(zk_tensor, nbytes);
  out[i++] = sizeof(zk_tensors);
  out[i++] = offsetof(zk_tensors, items);
  out[i++] = offsetof(zk_tensors, count);
  out[i++] = sizeof(zk_backend_api);
  out[i++] = offsetof(zk_backend_api, version);
  out[i++] = offsetof(zk_backend_api, abi);
  out[i++] = offsetof(zk_backend_api, backend_name);
  out[i++] = offsetof(zk_backend_api, backend_available);
  out[i++] = offsetof(zk_backend_api, backend_targets);
  out[i++] = offsetof(zk_backend_api, backend_versions);
  out[i++] = offsetof(zk_backend_api, session_open);
  out[i++] = offsetof(zk_backend_api, session_io_spec);
  out[i++] = offsetof(zk_backend_api, session_predict);
  out[i++] = offsetof(zk_backend_api, session_predict_batch);
  out[i++] = offsetof(zk_backend_api, session_timed_loop);
  out[i++] = offsetof(zk_backend_api, session_concurrency_probe);
  out[i++] = offsetof(zk_backend_api, session_contention_probe);
  out[i++] = offsetof(zk_backend_api, session_placement);
  out[i++] = offsetof(zk_backend_api, session_close);
  out[i++] = offsetof(zk_backend_api, free);
  out[i++] = offsetof(zk_backend_api, tensors_free);
}

int32_t zk_c_dtype_width(int32_t dtype) {
  return zk_dtype_width(dtype);
}

/* The pointer is passed on unread, so a null reaches zk_stop_requested, which has to handle it. */
int zk_c_stop_requested(const int32_t* stop) {
  return zk_stop_requested(stop);
}
