/*
 * Computes tensor sizes and builds and frees heap tensor lists. alloc_tensor_items comes first:
 * its zeroed records hold null pointers, which free ignores, so free_tensor_list can release a
 * list that fill_tensor has filled only in part. fill_tensor copies its inputs, so the list shares
 * no memory with them.
 */
#include "tensor_list.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zk {
namespace {

void* zeroed_blocks(size_t count, size_t size) {
  void* block = std::calloc(count, size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

bool tensor_byte_count(int32_t dtype, int32_t ndim, const int64_t* shape, int64_t* nbytes) {
  const int32_t width = zk_dtype_width(dtype);
  if (width == 0 || ndim < 0 || (ndim > 0 && shape == nullptr)) return false;
  // The product starts from the element width: float32 with shape [2, 3] goes 4, 8, 24. A scalar
  // keeps the width alone, and a zero dimension gives 0.
  int64_t total = width;
  for (int32_t i = 0; i < ndim; ++i) {
    if (shape[i] < 0 || __builtin_mul_overflow(total, shape[i], &total)) return false;
  }
  *nbytes = total;
  return true;
}

void alloc_tensor_items(zk_tensors& list, int32_t count) {
  // calloc may return null for a size of zero, which would be taken for running out of memory, so
  // at least one record is requested.
  const size_t room = count > 0 ? static_cast<size_t>(count) : 1;
  list.items = static_cast<zk_tensor*>(zeroed_blocks(room, sizeof(zk_tensor)));
  list.count = count;
}

void fill_tensor(zk_tensor& tensor, std::string_view name, int32_t dtype, int32_t ndim,
                 const int64_t* shape, const void* data, int64_t nbytes) {
  tensor.dtype = dtype;
  tensor.ndim = ndim;
  tensor.nbytes = nbytes;
  // The block is zeroed and one byte longer than the name, which supplies the NUL.
  tensor.name = static_cast<char*>(zeroed_blocks(name.size() + 1, 1));
  if (!name.empty()) std::memcpy(tensor.name, name.data(), name.size());
  const size_t dims = ndim > 0 ? static_cast<size_t>(ndim) : 1;
  tensor.shape = static_cast<int64_t*>(zeroed_blocks(dims, sizeof(int64_t)));
  if (ndim > 0) std::memcpy(tensor.shape, shape, static_cast<size_t>(ndim) * sizeof(int64_t));
  const size_t bytes = nbytes > 0 ? static_cast<size_t>(nbytes) : 1;
  tensor.data = zeroed_blocks(bytes, 1);
  if (nbytes > 0) std::memcpy(tensor.data, data, static_cast<size_t>(nbytes));
}

void free_tensor_list(zk_tensors* list, int32_t free_list) {
  if (list == nullptr) return;
  if (list->items != nullptr) {
    for (int32_t i = 0; i < list->count; ++i) {
      std::free(list->items[i].name);
      std::free(list->items[i].shape);
      std::free(list->items[i].data);
    }
  }
  std::free(list->items);
  if (free_list != 0) std::free(list);
}

}  // namespace zk
