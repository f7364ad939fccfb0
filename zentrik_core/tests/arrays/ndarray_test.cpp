/*
 * Checks the array type, its element types and the half-precision conversions against fixed tables
 * and against NumPy. The fixed tests pin exact error texts, shared storage of views, and integer
 * wrapping, with refused calls often read through errorText. The two NumPy tests share
 * numpyOracle(), which runs one Python script on first use and keeps its answers for the rest of
 * the program. Results from that script are compared as bits or hex text, so signed zeros and NaN
 * patterns count as well as values.
 */
#include "arrays/ndarray.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "array_bytes.h"
#include "base/errors.h"
#include "json/json.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::arrayFromBytes;
using testing::fromHex;
using ::testing::HasSubstr;
using testing::toHex;

// Turns a refusal into a string that EXPECT_EQ can compare with the exact message. A call that
// throws nothing gives "(no error)", so a missing exception shows up as a text mismatch. Anything
// thrown that does not derive from std::exception passes through.
template <class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The table is written in index order, so the row number serves as the expected index. Inserting
// or moving an element type means moving its row too.
TEST(DType, MembersCarryTheirNamesSizesAndPositions) {
  struct Row {
    DType type;
    const char* name;
    size_t size;
    const char* text;
  };
  const Row rows[] = {
      {DType::float16, "float16", 2, "DType.float16"},
      {DType::float32, "float32", 4, "DType.float32"},
      {DType::float64, "float64", 8, "DType.float64"},
      {DType::int8, "int8", 1, "DType.int8"},
      {DType::int16, "int16", 2, "DType.int16"},
      {DType::int32, "int32", 4, "DType.int32"},
      {DType::int64, "int64", 8, "DType.int64"},
      {DType::uint8, "uint8", 1, "DType.uint8"},
      {DType::uint16, "uint16", 2, "DType.uint16"},
      {DType::uint32, "uint32", 4, "DType.uint32"},
      {DType::uint64, "uint64", 8, "DType.uint64"},
      {DType::bool_, "bool", 1, "DType.bool_"},
  };
  int index = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(row.type.index(), index);
    EXPECT_EQ(DType::values()[index], row.type);
    EXPECT_EQ(row.type.npName(), row.name);
    EXPECT_EQ(row.type.itemSize(), row.size);
    EXPECT_EQ(row.type.toString(), row.text);
    // The three floating types hold indexes 0 to 2, so position alone decides the expected answer.
    EXPECT_EQ(row.type.isFloat(), index < 3) << row.name;
    EXPECT_EQ(DType::byName(row.name), row.type);
    ++index;
  }
  // The member prints as "DType.bool_" but its lookup name is "bool", so the spelling with the
  // underscore must be refused.
  EXPECT_EQ(errorText([] { DType::byName("bool_"); }),
            "Invalid argument (dtype): unknown element type: \"bool_\"");
  EXPECT_THROW(DType::byName("complex64"), ArgumentError);
}

// The required count is the product of the dimensions. An empty shape has the empty product 1, so
// it takes exactly one element, and a zero dimension makes the count 0 (2 x 0 x 3).
TEST(NDArray, ConstructionChecksTheElementCount) {
  EXPECT_EQ(errorText([] {
              NDArray::fromVector(DType::float32, {2, 2}, std::vector<float>(6));
            }),
            "data has 6 elements, shape [2, 2] needs 4");
  EXPECT_EQ(errorText([] { NDArray::fromVector(DType::int8, {}, std::vector<int8_t>(2)); }),
            "data has 2 elements, shape [] needs 1");
  NDArray scalar = NDArray::fromVector(DType::int32, {}, std::vector<int32_t>{7});
  EXPECT_EQ(scalar.size(), 1u);
  EXPECT_EQ(scalar.getInt(0), 7);
  EXPECT_EQ(scalar.toString(), "NDArray(int32, [])");
  EXPECT_EQ(NDArray::zeros(DType::float32, {1, 3, 224, 224}).toString(),
            "NDArray(float32, [1, 3, 224, 224])");
  EXPECT_EQ(NDArray::zeros(DType::uint8, {2, 0, 3}).size(), 0u);
}

TEST(NDArray, ShapesWhoseSizeOverflowsAreRefusedBeforeAllocation) {
  // With 2^40 in two dimensions the element count is 2^80. The float64 row fails later, at the
  // byte count: 2^61 elements of 8 bytes are 2^64, which wraps to 0 in 64 bits.
  const int64_t big = int64_t{1} << 40;
  struct Case {
    DType type;
    Shape shape;
  };
  const Case cases[] = {
      {DType::uint8, {big, big}},            // element count overflows 64 bits
      {DType::float64, {int64_t{1} << 61}},  // byte count overflows
      {DType::int8, {std::numeric_limits<int64_t>::max(), 2}},
      {DType::float32, {-1, 4}},  // no negative dimensions
  };
  for (const Case& c : cases) {
    EXPECT_THROW(NDArray::zeros(c.type, c.shape), std::invalid_argument) << shapeText(c.shape);
    // The constructor that takes a ready buffer must run the same checks. A wrapped byte count of
    // 0 would otherwise seem to fit in these 8 bytes.
    EXPECT_THROW(NDArray(c.type, c.shape, ArrayBuffer::allocate(8, true)), std::invalid_argument);
  }
}

TEST(NDArray, ReshapeInfersOneSizeAndKeepsTheStorage) {
  NDArray a = NDArray::fromVector(DType::int16, {2, 3}, std::vector<int16_t>{0, 1, 2, 3, 4, 5});
  struct Case {
    Shape from;
    Shape requested;
    Shape expected;  // empty with `error` set when refused
    const char* error;
  };
  // One -1 stands for the size that is left over: 6 elements with a 3 give 2, while a 4 does not
  // divide 6 and is refused. Two unknowns are ambiguous. The sizes -2 and -3 multiply to 6, yet
  // they are refused because only -1 has a meaning. With no elements, -1 beside a 0 becomes 0. The
  // last row has a zero that would hide the overflow of 2^40 x 2^40, and it must still fail with
  // its own text.
  const Case cases[] = {
      {{2, 3}, {-1}, {6}, nullptr},
      {{2, 3}, {3, -1}, {3, 2}, nullptr},
      {{2, 3}, {1, 6, 1}, {1, 6, 1}, nullptr},
      {{2, 3}, {4, -1}, {}, "cannot reshape [2, 3] to [4, -1]"},
      {{2, 3}, {7}, {}, "cannot reshape [2, 3] to [7]"},
      {{2, 3}, {-1, -1}, {}, "cannot reshape [2, 3] to [-1, -1]"},
      {{2, 3}, {-2, -3}, {}, "cannot reshape [2, 3] to [-2, -3]"},
      {{0, 5}, {-1, 0}, {0, 0}, nullptr},
      {{6},
       {int64_t{1} << 40, int64_t{1} << 40, 0},
       {},
       "cannot reshape [6] to [1099511627776, 1099511627776, 0]"},
  };
  for (const Case& c : cases) {
    // The contents of the other sources do not matter, since only the shape and the storage
    // address are compared.
    NDArray source = c.from == Shape{2, 3} ? a : NDArray::zeros(DType::int16, c.from);
    if (c.error) {
      EXPECT_EQ(errorText([&] { source.reshape(c.requested); }), c.error);
      continue;
    }
    NDArray r = source.reshape(c.requested);
    EXPECT_EQ(r.shape(), c.expected) << shapeText(c.requested);
    // Equal data pointers prove that the result is a view.
    EXPECT_EQ(r.bytes().data(), source.bytes().data()) << "reshape copied the storage";
  }
}

TEST(NDArray, TransposeMovesChannelsFirst) {
  std::vector<int32_t> values(12);
  for (int i = 0; i < 12; ++i) values[i] = i;
  // Each value is its own offset, so the expected list reads as source positions: channel 0 is
  // every third element from 0, then channel 1 from 1.
  NDArray nhwc = NDArray::fromVector(DType::int32, {1, 2, 2, 3}, values);
  NDArray nchw = nhwc.transpose();
  EXPECT_EQ(nchw.shape(), (Shape{1, 3, 2, 2}));
  EXPECT_EQ(nchw.toIntList(), (std::vector<int64_t>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));

  // Every item size, with a batch of two: the result matches the index arithmetic.
  for (DType t : {DType::uint8, DType::float16, DType::float32, DType::float64}) {
    NDArray in = NDArray::zeros(t, {2, 3, 4, 5});
    // There are 120 elements, so the values run from 0 to 119. They are all distinct and exact in
    // each of the four types, uint8 and float16 included, so a misplaced element cannot go
    // unnoticed.
    for (size_t i = 0; i < in.size(); ++i) in.setInt(i, static_cast<int64_t>(i % 200));
    NDArray out = in.transpose();
    ASSERT_EQ(out.shape(), (Shape{2, 5, 3, 4}));
    // Both offsets are row-major, the output over (n, c, h, w) and the input over (n, h, w, c).
    // For n=1, c=2, h=1, w=3 the output offset is ((5+2)*3+1)*4+3 = 91 and the input offset is
    // ((3+1)*4+3)*5+2 = 97.
    for (int n = 0; n < 2; ++n)
      for (int c = 0; c < 5; ++c)
        for (int h = 0; h < 3; ++h)
          for (int w = 0; w < 4; ++w)
            ASSERT_EQ(out.getInt(((n * 5 + c) * 3 + h) * 4 + w),
                      in.getInt(((n * 3 + h) * 4 + w) * 5 + c))
                << t.npName();
  }
  // Without arguments the axes are 0, 3, 1, 2, which fit four dimensions only.
  EXPECT_EQ(errorText([] {
              NDArray::zeros(DType::float32, {2, 3, 4}).transpose();
            }),
            "axes [0, 3, 1, 2] for ndim 3");
}

TEST(NDArray, IndexAndSliceAreViewsOfTheSameStorage) {
  std::vector<float> values(12);
  for (int i = 0; i < 12; ++i) values[i] = static_cast<float>(i);
  NDArray a = NDArray::fromVector(DType::float32, {4, 3}, values);

  // Row 2 starts at element 6 of the parent, so the write to parent element 7 below must appear as
  // element 1 of the row.
  NDArray row = a[2];
  EXPECT_EQ(row.shape(), (Shape{3}));
  EXPECT_EQ(row.toFloat64List(), (std::vector<double>{6, 7, 8}));
  a.setDouble(7, 70.0);
  EXPECT_EQ(row.getDouble(1), 70.0) << "a write through the parent shows in the view";

  // The range is half open: rows 1 and 2, including the 70 just written. An empty range at the
  // very end, 4 to 4, is still valid.
  NDArray rows = a.slice(1, 3);
  EXPECT_EQ(rows.shape(), (Shape{2, 3}));
  EXPECT_EQ(rows.toFloat64List(), (std::vector<double>{3, 4, 5, 6, 70, 8}));
  EXPECT_EQ(a.slice(4, 4).shape(), (Shape{0, 3}));

  // A view outlives its parent handle: the storage stays alive.
  NDArray survivor = [] { return NDArray::zeros(DType::int64, {3, 2})[1]; }();
  EXPECT_EQ(survivor.toIntList(), (std::vector<int64_t>{0, 0}));

  // Negative indexes do not count from the end as they do in Python; they are out of range like
  // any index past the last row.
  EXPECT_THROW(a[4], std::out_of_range);
  EXPECT_THROW(a[-1], std::out_of_range);
  EXPECT_THROW(a.slice(2, 5), std::out_of_range);
  EXPECT_THROW(a.slice(3, 2), std::out_of_range);
  EXPECT_THROW(a.getDouble(12), std::out_of_range);
  // A 0-d array has no first axis. Slicing it is a state error with its own text, while indexing
  // it is an ordinary range error.
  NDArray scalar = NDArray::zeros(DType::float32, {});
  EXPECT_EQ(errorText([&] { scalar.slice(0, 1); }), "Bad state: slice of a 0-d array");
  EXPECT_THROW(scalar[0], std::out_of_range);
}

// Integers keep their low bits: 300 - 256 = 44 and -129 + 256 = 127. Doubles lose their fraction
// towards zero first, so -1.7 becomes -1.
TEST(NDArray, ElementAccessWrapsTruncatesAndRefusesNaN) {
  NDArray i8 = NDArray::zeros(DType::int8, {4});
  i8.setDouble(0, 300.0);
  i8.setInt(1, 300);
  i8.setDouble(2, -1.7);
  i8.setInt(3, -129);
  EXPECT_EQ(i8.toIntList(), (std::vector<int64_t>{44, 44, -1, 127}));

  // Bool asks whether the value differs from zero. NaN does, -0.0 does not, and 0.5 gives 1
  // because it is not truncated to an integer first.
  NDArray b = NDArray::zeros(DType::bool_, {4});
  b.setDouble(0, std::nan(""));
  b.setDouble(1, -0.0);
  b.setInt(2, 2);
  b.setDouble(3, 0.5);
  EXPECT_EQ(b.toIntList(), (std::vector<int64_t>{1, 0, 1, 1}));

  // Infinity and NaN have no integer value, so reading, writing and converting them as integers
  // all throw. Conversion to bool is the exception and gives 1 for both.
  NDArray f = NDArray::zeros(DType::float32, {2});
  f.setDouble(0, std::numeric_limits<double>::infinity());
  f.setDouble(1, std::nan(""));
  EXPECT_THROW(f.getInt(0), UnsupportedError);
  EXPECT_THROW(f.getInt(1), UnsupportedError);
  EXPECT_THROW(i8.setDouble(0, std::nan("")), UnsupportedError);
  EXPECT_THROW(f.astype(DType::int32), UnsupportedError);
  EXPECT_EQ(f.astype(DType::bool_).toIntList(), (std::vector<int64_t>{1, 1}));

  // Float16 elements are passed as uint16_t bit patterns: 1.0, a NaN with a payload bit, and minus
  // infinity.
  NDArray h =
      NDArray::fromVector(DType::float16, {3}, std::vector<uint16_t>{0x3C00, 0x7E01, 0xFC00});
  const std::vector<double> wide = h.toFloat64List();
  EXPECT_EQ(wide[0], 1.0);
  EXPECT_TRUE(std::isnan(wide[1]));
  EXPECT_EQ(wide[2], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(f32(0.1), static_cast<double>(0.1f));
}

TEST(Half, EdgeValuesConvertBothWays) {
  struct ToHalf {
    double x;
    uint16_t bits;
  };
  // Ties go to the even bit pattern. 65520 lies halfway between 65504, the largest finite half,
  // and 65536, so it becomes infinity. 2^-25 is half of the smallest subnormal and drops to 0,
  // while 3 x 2^-26 is three quarters of it and rounds up. Between 2048 and 4096 halves are 2
  // apart: 2049 goes down to 2048 and 2051 goes up to 2052.
  const ToHalf toHalf[] = {
      {65504, 0x7BFF},
      {65519.99, 0x7BFF},
      {65520, 0x7C00},
      {1.0, 0x3C00},
      {-0.0, 0x8000},
      {0.0, 0x0000},
      {std::ldexp(1, -24), 0x0001},
      {std::ldexp(1, -25), 0x0000},
      {std::ldexp(3, -26), 0x0001},
      {std::ldexp(1, -14), 0x0400},
      {std::ldexp(1023, -24) + std::ldexp(1, -25), 0x0400},  // rounds up into the normals
      {std::ldexp(1, -36), 0x0000},
      {-std::ldexp(1, -36), 0x8000},
      {5e-324, 0x0000},
      {1e300, 0x7C00},
      {-1e300, 0xFC00},
      {0.1, 0x2E66},
      {2049, 0x6800},
      {2051, 0x6802},
      {std::numeric_limits<double>::infinity(), 0x7C00},
      {std::nan(""), 0x7E00},
      {-std::nan(""), 0xFE00},
  };
  for (const ToHalf& c : toHalf) EXPECT_EQ(doubleToHalf(c.x), c.bits) << c.x;

  EXPECT_EQ(halfToDouble(0x0001), std::ldexp(1, -24));
  EXPECT_EQ(halfToDouble(0x7BFF), 65504.0);
  EXPECT_EQ(halfToDouble(0xFC00), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(halfToDouble(0x7E01)));
  // -0.0 compares equal to 0.0, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(halfToDouble(0x8000)));
}

TEST(Half, TableIsBuiltOnceUnderConcurrentFirstUse) {
  // Two threads reach the table at the same moment; both see complete values.
  NDArray h = NDArray::fromVector(DType::float16, {2}, std::vector<uint16_t>{0x3555, 0xC000});
  // Each thread writes its own slot and both are joined before the slots are read, so the test
  // adds no data race of its own.
  double seen[2] = {0, 0};
  std::thread a([&] { seen[0] = h.toFloat64List()[0]; });
  std::thread b([&] { seen[1] = h.toFloat64List()[1]; });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], halfToDouble(0x3555));
  EXPECT_EQ(seen[1], -2.0);
}

// NumPy's results for the conversions below, computed once per run.
struct NumpyOracle {
  std::vector<Json> casts;  // {"src", "dst", "shape", "src_hex", "dst_hex"}
  std::string halfAll;      // float64 values of all 65,536 halves, NaNs made canonical
  // Raw bytes of the probe values and of NumPy's answers, in step: the float64 at byte 8 * i
  // belongs to the half at byte 2 * i.
  std::string toHalfIn, toHalfOut;
};

// The static local runs the script once, however many tests ask. If the script prints nothing, the
// oracle stays empty and the size assertions in the tests fail.
const NumpyOracle& numpyOracle() {
  static const NumpyOracle oracle = [] {
    NumpyOracle o;
    testing::TempDir dir;
    // Casts from float to integer keep only finite values below 2^31 in magnitude, because C
    // leaves the others undefined. The half probes are every finite half, each midpoint between
    // neighbours, and the doubles just above and below each midpoint, in both signs.
    const std::string script = R"PY(
import json, sys, warnings
import numpy as np
warnings.simplefilter('ignore')
out = sys.argv[1] if len(sys.argv) > 1 else None
names = ['float16','float32','float64','int8','int16','int32','int64',
         'uint8','uint16','uint32','uint64','bool']
floats = [0.0, -0.0, 1.0, 1.5, -1.7, 0.1, 2.5, -2.5, 0.5, -0.5, 300.7, -129.5, 255.5, 256.0,
          65504.0, 65519.99, 65520.0, 70000.0, -70000.5, 1e-8, 2.0**-24, 2.0**-25, 3*2.0**-26,
          2.0**-14, 6.1e-5, 1e30, -1e30, 3e9, -3e9, 1e300, 5e-324, 2.0**31 - 0.5, -2.0**31,
          16777217.0, 2.0**53 + 2, 3.4028235677973366e38, 1.0000000596046448,
          float('inf'), float('-inf'), float('nan')]
ints = [0, 1, -1, 2, 127, 128, 255, 256, -128, -129, 300, 2049, 2051, 4097, 32767, 32768, 65519,
        65520, 65535, 65536, 16777217, 2**31 - 1, -2**31, 2**32 - 1, 2**32, 2**53 + 1,
        2**60 + 2**36 + 1, 2**63 - 1, -2**63, 2**63, 2**64 - 1]
records = []
for s in names:
    if s == 'bool':
        src = np.array([False, True])
    elif s.startswith('float'):
        src = np.array(floats, dtype=np.float64).astype(s)
    else:
        info = np.iinfo(s)
        src = np.array([v for v in ints if info.min <= v <= info.max], dtype=s)
    for d in names:
        a = src
        if s.startswith('float') and d != 'bool' and not d.startswith('float'):
            # Out-of-range float-to-integer casts are undefined in C and NumPy warns on them.
            w = a.astype(np.float64)
            a = a[np.isfinite(w) & (np.abs(w) < 2.0**31)]
        a = a.reshape(1, -1)
        r = a.astype(d)
        records.append({'src': s, 'dst': d, 'shape': list(a.shape),
                        'src_hex': a.tobytes().hex(), 'dst_hex': r.tobytes().hex()})
json.dump(records, sys.stdout)
halves = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float64)
halves[np.isnan(halves)] = np.nan
halves.tofile(out + '/half_all.bin')
fin = halves[np.isfinite(halves) & (halves >= 0)]
fin = np.unique(fin)
mids = (fin[:-1] + fin[1:]) / 2
probe = np.concatenate([fin, mids, np.nextafter(mids, np.inf), np.nextafter(mids, -np.inf),
                        [65520.0, 65519.999, 2.0**-25, 2.0**-26, 2.0**-35, 2.0**-36, 1e-300, 1e300]])
probe = np.concatenate([probe, -probe])
probe.tofile(out + '/to_half_in.bin')
probe.astype(np.float16).view(np.uint16).tofile(out + '/to_half_out.bin')
)PY";
    // The folder reaches the script as sys.argv[1] through a line placed in front of it.
    const std::string text =
        testing::runPython("import sys; sys.argv.append('" + dir.path() + "')\n" + script);
    if (text.empty()) return o;
    for (const Json& r : Json::parse(text)) o.casts.push_back(r);
    auto slurp = [&](const char* name) {
      std::ifstream in(dir.file(name), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    // The files must be read here, as the temporary folder belongs to this lambda and ends with
    // it.
    o.halfAll = slurp("half_all.bin");
    o.toHalfIn = slurp("to_half_in.bin");
    o.toHalfOut = slurp("to_half_out.bin");
    return o;
  }();
  return oracle;
}

TEST(Half, EveryHalfAndEveryRoundingBoundaryMatchesNumpy) {
  ZK_REQUIRE_PYTHON();
  const NumpyOracle& o = numpyOracle();
  ASSERT_EQ(o.halfAll.size(), 65536u * 8);
  for (uint32_t h = 0; h < 65536; ++h) {
    double expected;
    std::memcpy(&expected, o.halfAll.data() + 8 * h, 8);
    const double got = halfToDouble(static_cast<uint16_t>(h));
    // Comparing bits tells -0.0 from 0.0 and lets NaNs be compared at all. The script has replaced
    // each NaN by one pattern, which halfToDouble must produce too.
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected)) << std::hex << h;
  }
  const size_t n = o.toHalfIn.size() / 8;
  // There are 31,744 non-negative finite halves and 31,743 midpoints with two neighbours each.
  // With 8 extra values and both signs that makes 253,962 probes, so this bound catches a probe
  // set that was cut short.
  ASSERT_GT(n, 100000u);
  ASSERT_EQ(o.toHalfOut.size(), n * 2);
  for (size_t i = 0; i < n; ++i) {
    double x;
    uint16_t expected;
    std::memcpy(&x, o.toHalfIn.data() + 8 * i, 8);
    std::memcpy(&expected, o.toHalfOut.data() + 2 * i, 2);
    ASSERT_EQ(doubleToHalf(x), expected) << std::hexfloat << x;
  }
}

TEST(NDArray, AstypeMatchesNumpyForEveryPairOfTypes) {
  ZK_REQUIRE_PYTHON();
  const NumpyOracle& o = numpyOracle();
  // Twelve source types times twelve target types, same-type pairs included.
  ASSERT_EQ(o.casts.size(), 144u);
  for (const Json& r : o.casts) {
    const DType src = DType::byName(r["src"].get<std::string>());
    const DType dst = DType::byName(r["dst"].get<std::string>());
    const Shape shape = r["shape"].get<Shape>();
    NDArray in = arrayFromBytes(src, shape, fromHex(r["src_hex"].get<std::string>()));
    NDArray out = in.astype(dst);
    EXPECT_EQ(out.dtype(), dst);
    EXPECT_EQ(out.shape(), shape);
    const std::string expected = r["dst_hex"].get<std::string>();
    const std::string got = toHex(out.bytes());
    if (got == expected) continue;
    // Name the first element that differs.
    const size_t w = dst.itemSize() * 2;
    // Two hex digits stand for a byte, so a float32 element is 8 characters wide. The failure is
    // not fatal and the loop stops at the first difference, which gives one report for each
    // failing pair of types.
    for (size_t i = 0; i * w < got.size(); ++i) {
      if (got.compare(i * w, w, expected, i * w, w) != 0) {
        ADD_FAILURE() << src.npName() << " -> " << dst.npName() << " element " << i << " ("
                      << in.getDouble(i) << "): got " << got.substr(i * w, w) << ", NumPy "
                      << expected.substr(i * w, w);
        break;
      }
    }
  }
}

TEST(NDArray, AstypeCopiesAndNeverSharesStorage) {
  NDArray a = NDArray::fromVector(DType::uint8, {3}, std::vector<uint8_t>{0, 2, 255});
  NDArray same = a.astype(DType::uint8);
  // Even a conversion to the same type must allocate, so callers can write to the result without
  // changing the source.
  EXPECT_NE(same.bytes().data(), a.bytes().data());
  EXPECT_EQ(a.astype(DType::bool_).toIntList(), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(NDArray::fromVector(DType::float32, {1}, std::vector<float>{-1.7f})
                .astype(DType::int32)
                .getInt(0),
            -1);
  EXPECT_EQ(NDArray::fromVector(DType::float64, {1}, std::vector<double>{0.1})
                .astype(DType::float16)
                .data<uint16_t>()[0],
            0x2E66);
  // A view converts only its own window.
  NDArray rows = NDArray::fromVector(DType::int16, {3, 2}, std::vector<int16_t>{1, 2, 3, 4, 5, 6});
  // Row 1 starts at element 2 of the storage, so a conversion that ignored the offset would give 1
  // and 2.
  EXPECT_EQ(rows[1].astype(DType::float64).toFloat64List(), (std::vector<double>{3, 4}));
}

}  // namespace
}  // namespace zentrik
