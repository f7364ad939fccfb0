/* The C translation unit's view of the interface records, for the layout test. */
#ifndef ZENTRIK_ZK_API_LAYOUT_H
#define ZENTRIK_ZK_API_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZK_C_LAYOUT_ENTRIES = 28 };

/* Writes ZK_C_LAYOUT_ENTRIES sizes and offsets as a C compiler lays the records out: zk_tensor's
 * size and six offsets, zk_tensors' size and two offsets, zk_backend_api's size and 17 offsets. */
void zk_c_layout(size_t* out);
int32_t zk_c_dtype_width(int32_t dtype);
int zk_c_stop_requested(const int32_t* stop);

#ifdef __cplusplus
}
#endif

#endif
