/*
 * Carries texts and arrays across the C interface of a backend library, copying in both
 * directions. Going out, writeTensors checks counts and dtypes and fills records whose memory a
 * CallArena owns, so the arena must outlive the library call. Coming back, returnedCount checks a
 * list before readTensors walks it, and readTensor checks each record before copying its elements
 * into storage of its own. The two directions translate dtypes with the matching pair zkDtype and
 * ndDtype, so a new type needs a case in both.
 */
#include "native_api.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "base/errors.h"

namespace zentrik {
namespace {

// No model output has this many dimensions; a larger count is a library reading garbage.
constexpr int32_t kMaxDims = 64;

}  // namespace

CallArena::~CallArena() {
  for (void* block : blocks_) std::free(block);
}

void* CallArena::take(size_t bytes) {
  // Room for the pointer is reserved before the block exists: push_back then cannot throw, so a
  // block once allocated is sure to be in the list that the destructor frees.
  blocks_.reserve(blocks_.size() + 1);
  // calloc may return null for a size of 0, so an empty request asks for one byte; null then means
  // only that the allocation failed.
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) throw std::bad_alloc();
  blocks_.push_back(block);
  return block;
}

char* CallArena::text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw ArgumentError("a text for the backend library holds a NUL character");
  // The extra byte is already zero from take and ends the text without being written: "abc" takes
  // 4 bytes and copies 3.
  char* copy = takeArray<char>(text.size() + 1);
  std::memcpy(copy, text.data(), text.size());
  return copy;
}

int32_t zkDtype(DType dtype) {
  switch (dtype) {
    case DType::float32:
      return ZK_DTYPE_FLOAT32;
    case DType::float16:
      return ZK_DTYPE_FLOAT16;
    case DType::int8:
      return ZK_DTYPE_INT8;
    case DType::uint8:
      return ZK_DTYPE_UINT8;
    case DType::int16:
      return ZK_DTYPE_INT16;
    case DType::int32:
      return ZK_DTYPE_INT32;
    case DType::int64:
      return ZK_DTYPE_INT64;
    case DType::bool_:
      return ZK_DTYPE_BOOL;
    default:
      throw ArgumentError("dtype " + std::string(dtype.npName()) + " cannot cross the C ABI");
  }
}

DType ndDtype(int32_t code) {
  switch (code) {
    case ZK_DTYPE_FLOAT32:
      return DType::float32;
    case ZK_DTYPE_FLOAT16:
      return DType::float16;
    case ZK_DTYPE_INT8:
      return DType::int8;
    case ZK_DTYPE_UINT8:
      return DType::uint8;
    case ZK_DTYPE_INT16:
      return DType::int16;
    case ZK_DTYPE_INT32:
      return DType::int32;
    case ZK_DTYPE_INT64:
      return DType::int64;
    case ZK_DTYPE_BOOL:
      return DType::bool_;
    default:
      throw NativeBackendError("unexpected dtype " + std::to_string(code) + " from the backend");
  }
}

void writeTensors(CallArena& arena, std::span<const ArrayMap> sets, zk_tensors& list) {
  size_t n = 0;
  for (const ArrayMap& set : sets) n += set.size();
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw ArgumentError("too many tensors for one call: " + std::to_string(n));
  // Every dtype is checked before anything is copied, so a refused array costs no copies.
  for (const ArrayMap& set : sets)
    for (const auto& [name, array] : set) zkDtype(array.dtype());

  // The records of all sets share one block: sets of 2 and 3 arrays give n = 5, and i runs from 0
  // to 4 without starting again at the second set.
  zk_tensor* records = arena.takeArray<zk_tensor>(n);
  size_t i = 0;
  for (const ArrayMap& set : sets) {
    for (const auto& [name, array] : set) {
      const size_t d = array.ndim();
      if (d > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw ArgumentError("too many dimensions for one tensor: " + std::to_string(d));
      const std::span<const std::byte> bytes = array.bytes();
      if (bytes.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max()))
        throw ArgumentError("tensor too large for the C ABI: " + std::to_string(bytes.size()));
      int64_t* shape = arena.takeArray<int64_t>(d);
      for (size_t k = 0; k < d; ++k) shape[k] = array.shape()[k];
      void* data = arena.take(bytes.size());
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      zk_tensor& record = records[i++];
      record.name = arena.text(name);
      record.dtype = zkDtype(array.dtype());
      record.ndim = static_cast<int32_t>(d);
      record.shape = shape;
      record.data = data;
      record.nbytes = static_cast<int64_t>(bytes.size());
    }
  }
  // The list is filled in last, so a throw above leaves it as it was. With no arrays, items still
  // points at a zeroed record while count is 0.
  list.items = records;
  list.count = static_cast<int32_t>(n);
}

NDArray readTensor(const zk_tensor& record) {
  const DType dtype = ndDtype(record.dtype);
  if (record.ndim < 0 || record.ndim > kMaxDims)
    throw std::out_of_range("tensor dimension count " + std::to_string(record.ndim) +
                            " from the backend is outside 0.." + std::to_string(kMaxDims));
  if (record.ndim > 0 && record.shape == nullptr)
    throw NativeBackendError("backend returned a tensor without its shape");
  // The range check above must come first, since ndim serves as a pointer offset here. An ndim of
  // 0 gives an empty shape, even from a null pointer.
  Shape shape(record.shape, record.shape + record.ndim);
  if (record.nbytes < 0)
    throw ArgumentError("negative byte count " + std::to_string(record.nbytes) +
                        " from the backend");

  // Starts at the size of one element, so a record without dimensions needs exactly one. Float32
  // of shape {2, 3} goes 4, 8, 24, and {2, 0} ends at 0. Negative dimensions must be refused
  // before the cast, which would turn -1 into a huge factor.
  size_t needed = dtype.itemSize();
  for (int64_t dim : shape) {
    if (dim < 0)
      throw std::out_of_range("negative dimension in shape " + shapeText(shape) +
                              " from the backend");
    if (__builtin_mul_overflow(needed, static_cast<uint64_t>(dim), &needed))
      throw std::out_of_range("shape " + shapeText(shape) + " of " + std::string(dtype.npName()) +
                              " does not fit in memory");
  }
  // nbytes is known not to be negative here, so the cast keeps its value. A surplus passes: with
  // 32 bytes for a need of 24, the last 8 are ignored.
  if (static_cast<uint64_t>(record.nbytes) < needed)
    throw std::out_of_range("tensor has " + std::to_string(record.nbytes) + " bytes, shape " +
                            shapeText(shape) + " of " + std::string(dtype.npName()) + " needs " +
                            std::to_string(needed));
  if (needed > 0 && record.data == nullptr)
    throw NativeBackendError("backend returned a tensor without its data");

  ArrayBuffer storage = ArrayBuffer::allocate(needed, false);
  if (needed > 0) std::memcpy(storage.data, record.data, needed);
  return NDArray(dtype, std::move(shape), std::move(storage));
}

// The range is not checked against the list here. A first of 2 and a count of 3 read items 2, 3
// and 4; a count of 0 never touches items, which may then be null.
ArrayMap readTensors(const zk_tensor* items, int64_t first, int64_t count) {
  ArrayMap out;
  for (int64_t i = first; i < first + count; ++i) {
    const zk_tensor& record = items[i];
    if (record.name == nullptr)
      throw NativeBackendError("backend returned a tensor without a name");
    out.set(record.name, readTensor(record));
  }
  return out;
}

int64_t returnedCount(const zk_tensors& list) {
  if (list.count < 0)
    throw std::out_of_range("backend returned a tensor list of " + std::to_string(list.count) +
                            " records");
  // An empty list may come with a null items pointer; only a positive count needs records behind
  // it.
  if (list.count > 0 && list.items == nullptr)
    throw NativeBackendError("backend returned " + std::to_string(list.count) +
                             " tensors without their records");
  return list.count;
}

}  // namespace zentrik
