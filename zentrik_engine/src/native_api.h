// Native memory for calls into a backend library, and the conversion of arrays to and from the
// library's tensor records. Every size is checked before anything is copied: what the
// application writes must fit the records' fields, and what a library returns must describe a
// shape whose byte size fits and is covered by the bytes it gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "arrays/ndarray.h"
#include "zk_api.h"

namespace zentrik {

// The native blocks of one call into a library (texts, tensor lists, out slots). Each block is
// zero-filled when taken; all are released together when the arena goes away, also when the
// call ends with an exception. The library sees them only for the duration of the call.
class CallArena {
 public:
  CallArena() = default;
  CallArena(const CallArena&) = delete;
  CallArena& operator=(const CallArena&) = delete;
  ~CallArena();

  // A zero-filled block of max(bytes, 1) bytes, aligned for every scalar type.
  void* take(size_t bytes);
  // Room for max(count, 1) zero-filled values of T.
  template <class T>
  T* takeArray(size_t count) {
    const size_t n = count == 0 ? 1 : count;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(take(n * sizeof(T)));
  }
  // One zero-filled value of T: a null pointer, a 0 or a 0.0.
  template <class T>
  T* slot() {
    return takeArray<T>(1);
  }
  // A NUL-terminated copy of `text`. A text holding a NUL would reach the library cut short, so
  // it is refused with ArgumentError.
  char* text(std::string_view text);

 private:
  std::vector<void*> blocks_;
};

// The element-type code of `dtype`; ArgumentError "dtype <name> cannot cross the C ABI" for
// float64, uint16, uint32 and uint64.
int32_t zkDtype(DType dtype);

// The element type of a code from a library; NativeBackendError "unexpected dtype <code> from
// the backend" for any code but 0, 1 and 3 to 8 (bfloat16, code 2, included).
DType ndDtype(int32_t code);

// Fills `list` with one record per entry of `sets`, set after set and each set in its own order,
// every name, shape and element copied into `arena`. The record block has room for at least one
// record; shape and data blocks for at least one dimension and one byte.
void writeTensors(CallArena& arena, std::span<const ArrayMap> sets, zk_tensors& list);

// The array of one record returned by a library, in storage the application owns. Refused:
// a code outside the table (NativeBackendError); a dimension count outside 0 to 64, a negative
// dimension or a shape whose byte size does not fit (std::out_of_range); a negative byte count
// (ArgumentError); fewer bytes than the shape needs (std::out_of_range); a null shape or data
// pointer where there is something to read (NativeBackendError). Bytes beyond what the shape
// needs are not read.
NDArray readTensor(const zk_tensor& record);

// Records first to first + count - 1 of `items` by name, in order; a repeated name keeps its
// first position and takes the later array. A record without a name is refused with
// NativeBackendError. The caller makes sure the records exist (returnedCount).
ArrayMap readTensors(const zk_tensor* items, int64_t first, int64_t count);

// The record count of a list returned by a library: std::out_of_range for a negative count,
// NativeBackendError for records missing behind a positive count.
int64_t returnedCount(const zk_tensors& list);

}  // namespace zentrik
