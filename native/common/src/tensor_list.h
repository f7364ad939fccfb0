// Tensor lists that a native library hands to its caller, and the checks on lists it receives.
// Every block is malloc'd, so the caller's zk_tensors_free (free_tensor_list) releases it.
#pragma once

#include <cstdint>
#include <string_view>

#include "zk_api.h"

namespace zk {

// The byte length that a tensor of this element type and shape must have. False for an invalid
// element type, a negative dimension count or dimension, or a product that overflows int64.
bool tensor_byte_count(int32_t dtype, int32_t ndim, const int64_t* shape, int64_t* nbytes);

// Sets `list` to `count` zero-filled records (room for at least one). Throws std::bad_alloc.
void alloc_tensor_items(zk_tensors& list, int32_t count);

// Fills one record with heap copies: the name with its NUL, the shape (room for at least one
// dimension) and `nbytes` bytes of data (room for at least one byte). Blocks already allocated
// stay in the record when a later one fails, so free_tensor_list releases them. Throws
// std::bad_alloc.
void fill_tensor(zk_tensor& tensor, std::string_view name, int32_t dtype, int32_t ndim,
                 const int64_t* shape, const void* data, int64_t nbytes);

// What zk_tensors_free does: for each of the `count` records frees name, shape and data, then the
// items, then the list record itself when `free_list` is non-zero. Null does nothing; the
// members are not reset.
void free_tensor_list(zk_tensors* list, int32_t free_list);

}  // namespace zk
