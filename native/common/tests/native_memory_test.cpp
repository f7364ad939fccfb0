// Heap texts and tensor lists that the native libraries hand to their callers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "heap_text.h"
#include "tensor_list.h"

namespace {

// These tests follow heap memory from the library to its caller and back: texts end in std::free,
// tensor lists in free_tensor_list. A list is built in a fixed order, with the record first, then
// its items, then one fill_tensor call for each item. The byte counts are tested separately, on
// shapes that sit at the edge of what int64_t can hold.
TEST(HeapText, CopiesBytesWithATerminatingNul) {
  using namespace std::string_view_literals;
  char* copy = zk::heap_copy("a\0b"sv);
  EXPECT_EQ(std::memcmp(copy, "a\0b\0", 4), 0);
  std::free(copy);
  char* empty = zk::heap_copy("");
  EXPECT_EQ(empty[0], '\0');
  std::free(empty);

  char* err = nullptr;
  zk::store_error_text(&err, "boom");
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "boom");
  std::free(err);
  zk::store_error_text(nullptr, "ignored");  // nothing to store through
}

struct ByteCount {
  int32_t dtype;
  std::vector<int64_t> shape;
  bool valid;
  // Compared only when valid is true; refused cases carry a filler 0.
  int64_t nbytes;
};

TEST(TensorList, ByteCountsRefuseBadShapesAndOverflow) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // The count is the product of the dimensions times the element width: 2 * 3 * 4 = 24. No
  // dimensions means one element, and a zero dimension gives a valid 0. The int64 maximum fits at
  // width 1 but overflows at width 2, and three dimensions of 2^30 overflow before the width is
  // applied.
  const ByteCount cases[] = {
      {ZK_DTYPE_FLOAT32, {2, 3}, true, 24},
      {ZK_DTYPE_INT64, {}, true, 8},
      {ZK_DTYPE_FLOAT16, {4, 0, 5}, true, 0},
      {ZK_DTYPE_BOOL, {7}, true, 7},
      {ZK_DTYPE_INT8, {big}, true, big},
      {ZK_DTYPE_INT16, {big}, false, 0},
      {ZK_DTYPE_FLOAT32, {1 << 30, 1 << 30, 1 << 30}, false, 0},
      {ZK_DTYPE_FLOAT32, {2, -1}, false, 0},
      {9, {1}, false, 0},
      {-1, {1}, false, 0},
  };
  for (const ByteCount& c : cases) {
    // No case expects -7, so a valid result that was not stored is noticed.
    int64_t nbytes = -7;
    const bool valid = zk::tensor_byte_count(c.dtype, static_cast<int32_t>(c.shape.size()),
                                             c.shape.data(), &nbytes);
    EXPECT_EQ(valid, c.valid) << "dtype " << c.dtype;
    if (valid) {
      EXPECT_EQ(nbytes, c.nbytes) << "dtype " << c.dtype;
    }
  }
  int64_t nbytes = 0;
  EXPECT_FALSE(zk::tensor_byte_count(ZK_DTYPE_FLOAT32, -1, nullptr, &nbytes));
  EXPECT_FALSE(zk::tensor_byte_count(ZK_DTYPE_FLOAT32, 2, nullptr, &nbytes));
}

TEST(TensorList, FilledRecordsOwnCopiesWithRoomForEmptyParts) {
  // The record itself comes from the heap, because the release with 1 below frees it along with
  // its items.
  auto* list = static_cast<zk_tensors*>(std::calloc(1, sizeof(zk_tensors)));
  zk::alloc_tensor_items(*list, 2);
  ASSERT_NE(list->items, nullptr);
  EXPECT_EQ(list->count, 2);
  const int64_t shape[2] = {2, 2};
  const float values[4] = {1, 2, 3, 4};
  zk::fill_tensor(list->items[0], "y", ZK_DTYPE_FLOAT32, 2, shape, values, sizeof values);
  zk::fill_tensor(list->items[1], "", ZK_DTYPE_INT32, 0, nullptr, nullptr, 0);
  const zk_tensor& first = list->items[0];
  EXPECT_STREQ(first.name, "y");
  EXPECT_EQ(first.ndim, 2);
  EXPECT_EQ(first.shape[1], 2);
  EXPECT_EQ(first.nbytes, 16);
  // A different address with equal bytes proves that the data was copied.
  EXPECT_NE(first.data, static_cast<const void*>(values));
  EXPECT_EQ(std::memcmp(first.data, values, sizeof values), 0);
  const zk_tensor& scalar = list->items[1];
  EXPECT_STREQ(scalar.name, "");
  EXPECT_NE(scalar.shape, nullptr);  // room for one dimension
  EXPECT_NE(scalar.data, nullptr);   // room for one byte
  zk::free_tensor_list(list, 1);     // the sanitizer build checks nothing is left

  zk_tensors empty{};
  zk::alloc_tensor_items(empty, 0);
  EXPECT_NE(empty.items, nullptr);
  EXPECT_EQ(empty.count, 0);
  // This record lives on the stack, so 0 is passed to release the items but not the record.
  zk::free_tensor_list(&empty, 0);
  zk::free_tensor_list(nullptr, 1);
}

}  // namespace
