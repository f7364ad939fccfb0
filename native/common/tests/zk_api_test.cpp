// The interface records as C and C++ compilers lay them out, against the fixed byte layout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "zk_api.h"
#include "zk_api_layout.h"

namespace {

// The layout is checked from three sides that are matched by index: fixed numbers, the C
// compiler's view from zk_c_layout, and the C++ compiler's view computed here. A filled record is
// then read back byte by byte, and the last tests compare the header's helpers in both languages.
// The numbers assume 8-byte pointers: in zk_tensor two 4-byte fields at 8 and 12 follow the name
// pointer, and the record ends at 40.
TEST(ZkApiLayout, CAndCppAgreeOnTheFixedLayout) {
  const std::array<size_t, ZK_C_LAYOUT_ENTRIES> expected = {
      40,  0, 8, 12, 16, 24, 32,                                                   // zk_tensor
      16,  0, 8,                                                                   // zk_tensors
      136, 0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128};  // table
  std::array<size_t, ZK_C_LAYOUT_ENTRIES> from_c{};
  zk_c_layout(from_c.data());
  EXPECT_EQ(from_c, expected);
  // The order must be that of the writes in zk_c_layout. The function table has 17 fields in steps
  // of eight bytes, hence its size of 136.
  const std::array<size_t, ZK_C_LAYOUT_ENTRIES> from_cpp = {
      sizeof(zk_tensor),
      offsetof(zk_tensor, name),
      offsetof(zk_tensor, dtype),
      offsetof(zk_tensor, ndim),
      offsetof(zk_tensor, shape),
      offsetof(zk_tensor, data),
      offsetof(zk_tensor, nbytes),
      sizeof(zk_tensors),
      offsetof(zk_tensors, items),
      offsetof(zk_tensors, count),
      sizeof(zk_backend_api),
      offsetof(zk_backend_api, version),
      offsetof(zk_backend_api, abi),
      offsetof(zk_backend_api, backend_name),
      offsetof(zk_backend_api, backend_available),
      offsetof(zk_backend_api, backend_targets),
      offsetof(zk_backend_api, backend_versions),
      offsetof(zk_backend_api, session_open),
      offsetof(zk_backend_api, session_io_spec),
      offsetof(zk_backend_api, session_predict),
      offsetof(zk_backend_api, session_predict_batch),
      offsetof(zk_backend_api, session_timed_loop),
      offsetof(zk_backend_api, session_concurrency_probe),
      offsetof(zk_backend_api, session_contention_probe),
      offsetof(zk_backend_api, session_placement),
      offsetof(zk_backend_api, session_close),
      offsetof(zk_backend_api, free),
      offsetof(zk_backend_api, tensors_free)};
  EXPECT_EQ(from_cpp, expected);
}

// A record written through the struct reads back at the fixed byte positions, little-endian.
TEST(ZkApiLayout, TensorRecordBytesSitAtTheirOffsets) {
  char name[] = "x";
  int64_t shape[2] = {2, 3};
  float data[6] = {};
  // The negative size sets the high bytes of its field, so a field stored or read too narrowly
  // would show. The element type does not match the float array, which does no harm because the
  // data is not read.
  zk_tensor tensor{name, ZK_DTYPE_INT64, 2, shape, data, -24};
  unsigned char bytes[sizeof tensor];
  std::memcpy(bytes, &tensor, sizeof tensor);
  // Builds a number from its lowest byte up, so 07 00 00 00 gives 7. Each byte is widened to 64
  // bits before the shift, since shifting an int by up to 56 bits would be undefined.
  auto word = [&](size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
    return value;
  };
  EXPECT_EQ(word(0, 8), reinterpret_cast<uintptr_t>(name));
  EXPECT_EQ(word(8, 4), 7u);
  EXPECT_EQ(word(12, 4), 2u);
  EXPECT_EQ(word(16, 8), reinterpret_cast<uintptr_t>(shape));
  EXPECT_EQ(word(24, 8), reinterpret_cast<uintptr_t>(data));
  EXPECT_EQ(word(32, 8), static_cast<uint64_t>(int64_t{-24}));
}

TEST(ZkApiCodes, ElementWidthsInCAndCpp) {
  // The index is the type code, so code 0 is four bytes wide and code 7 eight.
  const int32_t widths[] = {4, 2, 2, 1, 1, 2, 4, 8, 1};
  for (int32_t code = 0; code <= 8; ++code) {
    EXPECT_EQ(zk_dtype_width(code), widths[code]) << "code " << code;
    EXPECT_EQ(zk_c_dtype_width(code), widths[code]) << "code " << code;
  }
  // Codes just outside the range and far beyond it give width 0, which no valid code has.
  for (int32_t invalid : {-1, 9, 16, 1 << 30}) {
    EXPECT_EQ(zk_dtype_width(invalid), 0) << invalid;
    EXPECT_EQ(zk_c_dtype_width(invalid), 0) << invalid;
  }
}

TEST(ZkApiCodes, StopWordReadsNullAsGoOn) {
  int32_t word = 0;
  EXPECT_FALSE(zk_c_stop_requested(nullptr));
  EXPECT_FALSE(zk_c_stop_requested(&word));
  word = 1;
  EXPECT_TRUE(zk_c_stop_requested(&word));
  // A nonzero word other than 1 also means stop, even a negative one.
  word = -7;
  EXPECT_TRUE(zk_stop_requested(&word));
}

}  // namespace
