/*
 * Checks how arrays cross the C ABI in both directions. writeTensors lays out one or more
 * ArrayMaps as a zk_tensors list using a CallArena, and readTensor and readTensors turn such
 * records back into arrays. The first tests make round trips and compare bytes, shapes and types.
 * The later ones build records by hand, with counts, shapes and pointers that do not fit together,
 * and check which kind of exception refuses them.
 */
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "native_api.h"

namespace zentrik {
namespace {

NDArray floats(Shape shape, std::vector<float> values) {
  return NDArray::fromVector(DType::float32, std::move(shape), std::move(values));
}

// An array of `dtype` with shape [2, 3] whose bytes are 1, 2, 3, … (bool: 0, 1, 0, …).
NDArray patterned(DType dtype) {
  NDArray array = NDArray::zeros(dtype, {2, 3});
  std::span<std::byte> bytes = array.mutableBytes();
  // Within one array the non-bool bytes all differ, so a shifted or swapped byte shows up: float32
  // gets 1 to 24 and int64 gets 1 to 48, which still fits a byte. Bool bytes stay 0 or 1, the
  // values a bool may hold.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = std::byte(dtype == DType::bool_ ? i % 2 : i + 1);
  return array;
}

// Comparing bytes rather than elements makes the check exact even where a pattern happens to be a
// NaN, which never equals itself.
std::vector<std::byte> bytesOf(const NDArray& array) {
  return {array.bytes().begin(), array.bytes().end()};
}

std::vector<std::byte> bytesAt(const void* data, size_t n) {
  const auto* p = static_cast<const std::byte*>(data);
  return {p, p + n};
}

TEST(Tensors, EveryElementTypeCrossesWithItsCodeAndExactBytes) {
  // The codes are written out as numbers so that renumbering the table fails here. Code 2 is not
  // in use, and a later test expects it to be refused.
  const std::vector<std::pair<DType, int32_t>> types = {
      {DType::float32, 0}, {DType::float16, 1}, {DType::int8, 3},  {DType::uint8, 4},
      {DType::int16, 5},   {DType::int32, 6},   {DType::int64, 7}, {DType::bool_, 8}};
  for (const auto& [dtype, code] : types) {
    SCOPED_TRACE(std::string(dtype.npName()));
    EXPECT_EQ(zkDtype(dtype), code);
    EXPECT_EQ(ndDtype(code), dtype);

    ArrayMap set;
    set.set("input:0", patterned(dtype));
    CallArena arena;
    zk_tensors list{};
    writeTensors(arena, std::span(&set, 1), list);
    ASSERT_EQ(list.count, 1);
    const zk_tensor& record = list.items[0];
    EXPECT_STREQ(record.name, "input:0");
    EXPECT_EQ(record.dtype, code);
    ASSERT_EQ(record.ndim, 2);
    EXPECT_EQ(record.shape[0], 2);
    EXPECT_EQ(record.shape[1], 3);
    // The shape [2, 3] has 6 elements, so float16 takes 12 bytes and int64 takes 48.
    ASSERT_EQ(record.nbytes, static_cast<int64_t>(6 * dtype.itemSize()));
    EXPECT_EQ(bytesAt(record.data, record.nbytes), bytesOf(set.at("input:0")));

    const NDArray back = readTensor(record);
    EXPECT_EQ(back.dtype(), dtype);
    EXPECT_EQ(back.shape(), (Shape{2, 3}));
    EXPECT_EQ(bytesOf(back), bytesOf(set.at("input:0")));
  }
}

TEST(Tensors, Float16KeepsItsBitPatterns) {
  const std::vector<uint16_t> bits = {0x3c00, 0x8000, 0x7e01, 0xfc00, 0x0001};
  ArrayMap set;
  set.set("h", NDArray::fromVector(DType::float16, {5}, bits));
  CallArena arena;
  zk_tensors list{};
  writeTensors(arena, std::span(&set, 1), list);
  const NDArray back = readTensor(list.items[0]);
  // The comparison is on the raw 16-bit patterns, because as numbers a NaN would differ from
  // itself and the two zeros would be equal.
  EXPECT_EQ(std::vector<uint16_t>(back.data<uint16_t>(), back.data<uint16_t>() + 5), bits);
}

TEST(Tensors, TypesWithoutACodeAreRefusedBeforeAnythingIsWritten) {
  for (DType dtype : {DType::float64, DType::uint16, DType::uint32, DType::uint64}) {
    ArrayMap set;
    // A type that can cross comes first, so the null list checked below shows that every type is
    // examined before the first record is written.
    set.set("ok", patterned(DType::float32));
    set.set("x", NDArray::zeros(dtype, {2}));
    CallArena arena;
    zk_tensors list{};
    try {
      writeTensors(arena, std::span(&set, 1), list);
      ADD_FAILURE() << dtype.npName() << " was written";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid argument(s): dtype " + std::string(dtype.npName()) +
                                           " cannot cross the C ABI");
    }
    EXPECT_EQ(list.items, nullptr);
  }
}

TEST(Tensors, CodesOutsideTheTableAreRefusedOnRead) {
  for (int32_t code : {2, -1, 9, 99}) {
    // Everything else in the record is null or zero, so the expected message also shows that the
    // code is checked before the shape or data pointer matters.
    zk_tensor record{};
    record.dtype = code;
    try {
      readTensor(record);
      ADD_FAILURE() << code;
    } catch (const NativeBackendError& e) {
      EXPECT_EQ(std::string(e.what()),
                "unexpected dtype " + std::to_string(code) + " from the backend");
    }
  }
}

TEST(Tensors, ScalarsAndEmptyArraysGetRoomForOneDimensionAndOneByte) {
  ArrayMap set;
  // A shape without dimensions still means one element, here 8 bytes of int64.
  set.set("scalar", NDArray::fromVector(DType::int64, {}, std::vector<int64_t>{-5}));
  set.set("empty", NDArray::zeros(DType::float32, {0, 3}));
  CallArena arena;
  zk_tensors list{};
  writeTensors(arena, std::span(&set, 1), list);
  ASSERT_EQ(list.count, 2);

  const zk_tensor& scalar = list.items[0];
  EXPECT_EQ(scalar.ndim, 0);
  // Even with no dimensions the shape pointer is not null, and the empty array below likewise gets
  // a data pointer for its 0 bytes.
  EXPECT_NE(scalar.shape, nullptr);
  EXPECT_EQ(scalar.nbytes, 8);
  const NDArray s = readTensor(scalar);
  EXPECT_TRUE(s.shape().empty());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.getInt(0), -5);

  const zk_tensor& empty = list.items[1];
  EXPECT_EQ(empty.nbytes, 0);
  EXPECT_NE(empty.data, nullptr);
  const NDArray e = readTensor(empty);
  EXPECT_EQ(e.shape(), (Shape{0, 3}));
  EXPECT_EQ(e.size(), 0u);
}

TEST(Tensors, AWindowCopiesOnlyItsOwnBytes) {
  const NDArray whole = floats({4, 2}, {0, 1, 2, 3, 4, 5, 6, 7});
  ArrayMap set;
  // The slice is half-open: rows 1 and 2 of two floats each, so 2 × 2 × 4 = 16 bytes holding 2, 3,
  // 4 and 5.
  set.set("rows", whole.slice(1, 3));
  CallArena arena;
  zk_tensors list{};
  writeTensors(arena, std::span(&set, 1), list);
  ASSERT_EQ(list.items[0].nbytes, 16);
  const NDArray back = readTensor(list.items[0]);
  EXPECT_EQ(back.toFloat64List(), (std::vector<double>{2, 3, 4, 5}));
}

TEST(Tensors, SetsAreWrittenBackToBackInOrder) {
  std::vector<ArrayMap> sets(2);
  for (int i = 0; i < 2; ++i) {
    sets[i].set("a", floats({1}, {float(i)}));
    sets[i].set("b", floats({1}, {float(10 + i)}));
  }
  CallArena arena;
  zk_tensors list{};
  writeTensors(arena, sets, list);
  // Two sets of two arrays give four records, with the arrays of set i starting at index 2 × i;
  // "b" of set 1 is therefore the last item, with the value 11.
  ASSERT_EQ(list.count, 4);
  const std::vector<std::pair<std::string, double>> expected = {
      {"a", 0}, {"b", 10}, {"a", 1}, {"b", 11}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list.items[i].name, expected[i].first);
    EXPECT_EQ(readTensor(list.items[i]).getDouble(0), expected[i].second);
  }

  // With no sets the count is 0, yet the list still points at one zeroed record, which the memcmp
  // reads in full.
  zk_tensors none{};
  writeTensors(arena, std::span<const ArrayMap>(), none);
  EXPECT_EQ(none.count, 0);
  ASSERT_NE(none.items, nullptr);
  const zk_tensor zero{};
  EXPECT_EQ(std::memcmp(none.items, &zero, sizeof zero), 0);
}

// A float32 record over `data` with the given fields.
zk_tensor record(std::vector<int64_t>& shape, int32_t ndim, void* data, int64_t nbytes) {
  // The record only borrows the shape and data, so both have to outlive it. ndim is passed apart
  // from the shape's length so that a test can make the two disagree.
  zk_tensor r{};
  r.name = const_cast<char*>("y");
  r.dtype = ZK_DTYPE_FLOAT32;
  r.ndim = ndim;
  r.shape = shape.data();
  r.data = data;
  r.nbytes = nbytes;
  return r;
}

TEST(Tensors, SizesFromALibraryThatDoNotAddUpAreRefused) {
  float data[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    std::vector<int64_t> shape;
    int32_t ndim;
    int64_t nbytes;
    const char* error;  // "range", "argument" or "backend"
  };
  // A float32 shape of {4} needs 16 bytes, so 12 is too few, and 2^40 × 2^40 = 2^80 does not fit
  // in 64 bits. The count of 65 comes with a single dimension, so it must be refused before the
  // dimensions are read.
  std::vector<Case> cases = {
      {"negative byte count", {4}, 1, -1, "argument"},
      {"too few bytes", {4}, 1, 12, "range"},
      {"negative dimension count", {4}, -1, 16, "range"},
      {"dimension count beyond 64", {4}, 65, 16, "range"},
      {"negative dimension", {-4}, 1, 16, "range"},
      {"shape whose size overflows", {int64_t{1} << 40, int64_t{1} << 40}, 2, 16, "range"},
      {"shape without its array", {}, 1, 16, "backend"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    zk_tensor r = record(c.shape, c.ndim, data, c.nbytes);
    // data() of an empty vector need not be null, so the pointer is cleared explicitly.
    if (c.shape.empty()) r.shape = nullptr;
    const std::string error = c.error;
    if (error == "range") {
      EXPECT_THROW(readTensor(r), std::out_of_range);
    } else if (error == "argument") {
      EXPECT_THROW(readTensor(r), ArgumentError);
    } else {
      EXPECT_THROW(readTensor(r), NativeBackendError);
    }
  }

  std::vector<int64_t> shape = {2};
  // Two floats need exactly 8 bytes, leaving the null data pointer as the only thing wrong.
  zk_tensor noData = record(shape, 1, nullptr, 8);
  EXPECT_THROW(readTensor(noData), NativeBackendError);
  // Bytes beyond what the shape needs are not read.
  zk_tensor extra = record(shape, 1, data, 16);
  EXPECT_EQ(readTensor(extra).toFloat64List(), (std::vector<double>{1, 2}));
}

TEST(Tensors, ARepeatedNameKeepsItsPlaceAndTakesTheLaterArray) {
  float one = 1, two = 2, three = 3;
  std::vector<int64_t> shape = {1};
  zk_tensor items[3] = {record(shape, 1, &one, 4), record(shape, 1, &two, 4),
                        record(shape, 1, &three, 4)};
  // The names are now y, z, y. The third array replaces the first under "y", which stays ahead of
  // "z".
  items[1].name = const_cast<char*>("z");
  const ArrayMap read = readTensors(items, 0, 3);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.begin()->first, "y");
  EXPECT_EQ(read.at("y").getDouble(0), 3);
  EXPECT_EQ(read.at("z").getDouble(0), 2);
  // The last two arguments are a start index and a count, so 1, 1 reads just the record named "z".
  EXPECT_EQ(readTensors(items, 1, 1).at("z").getDouble(0), 2);

  // One record without a name fails the whole read, although the two before it are good.
  items[2].name = nullptr;
  EXPECT_THROW(readTensors(items, 0, 3), NativeBackendError);
}

TEST(Tensors, ListCountsFromALibraryAreChecked) {
  zk_tensor one{};
  EXPECT_EQ(returnedCount(zk_tensors{&one, 1}), 1);
  // A null list is accepted only together with a count of 0; the last check pairs it with 2 and is
  // refused.
  EXPECT_EQ(returnedCount(zk_tensors{nullptr, 0}), 0);
  EXPECT_THROW(returnedCount(zk_tensors{&one, -1}), std::out_of_range);
  EXPECT_THROW(returnedCount(zk_tensors{nullptr, 2}), NativeBackendError);
}

TEST(CallArena, BlocksAreZeroedAndTextsWithANulAreRefused) {
  CallArena arena;
  auto* slots = arena.takeArray<char*>(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(slots[i], nullptr);
  EXPECT_STREQ(arena.text("zentrik ü"), "zentrik ü");
  // The explicit length keeps the NUL inside the string; read as a C string, the text would end
  // after "a".
  EXPECT_THROW(arena.text(std::string("a\0b", 3)), ArgumentError);
}

}  // namespace
}  // namespace zentrik
