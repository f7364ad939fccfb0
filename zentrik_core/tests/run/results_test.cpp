/*
 * Checks how values are turned into plain JSON by clean() and what ids uuid4() hands out. The
 * first two tests feed clean() with JSON trees and then with typed arrays, and compare content as
 * well as the kind of number that comes out. The last test draws many ids and checks their layout
 * character by character, then their spread as a set.
 */
#include "run/results.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrik {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A key counts as private by its leading underscore, so "_" alone is dropped too, while the text
// value "_not a key" stays. Non-finite reals become null in place, which keeps the positions of
// the other array elements.
TEST(Clean, DropsPrivateKeysAndNonFiniteRealsAtEveryDepth) {
  struct Case {
    Json value;
    Json cleaned;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr},
      {true, true},
      {-3, -3},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
      {2.5, 2.5},
      {"_not a key", "_not a key"},
      {kNaN, nullptr},
      {kInf, nullptr},
      {-kInf, nullptr},
      {Json::parse(R"({"b":1,"_a":2,"a":{"_x":[1],"y":[{"_z":0,"w":2.0}]}})"),
       Json::parse(R"({"b":1,"a":{"y":[{"w":2.0}]}})")},
      {Json::array({kNaN, Json::array({kInf, 1}), Json::object({{"_", 1}})}),
       Json::array({nullptr, Json::array({nullptr, 1}), Json::object()})},
      {Json::binary({0, 255}), Json::array({0, 255})},
      {Json(Json::value_t::discarded), nullptr},
  };
  for (const Case& c : cases) {
    const Json cleaned = clean(c.value);
    EXPECT_EQ(cleaned, c.cleaned) << c.value.dump();
    // Json equality treats an integer and a real of the same value as equal, so the type needs its
    // own check.
    EXPECT_EQ(cleaned.type(), c.cleaned.type()) << c.value.dump();  // 2.0 stays a real
  }
  // Kept keys keep their order.
  Json ordered = Json::object();
  for (const char* k : {"z", "_m", "a", "m"}) ordered[k] = 1;
  std::vector<std::string> keys;
  const Json cleaned = clean(ordered);
  for (auto it = cleaned.begin(); it != cleaned.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(Clean, ArraysBecomeFlatListsOfTheirElements) {
  // Compared as text because -0.0 equals 0.0 as a number; the dump shows that the sign survives.
  const NDArray f32 =
      NDArray::fromVector<float>(DType::float32, {2, 2}, {1.5f, -0.0f, std::nanf(""), INFINITY});
  EXPECT_EQ(clean(f32).dump(), "[1.5,-0.0,null,null]");
  EXPECT_TRUE(clean(f32)[0].is_number_float());

  const NDArray i8 = NDArray::fromVector<int8_t>(DType::int8, {3}, {-128, 0, 127});
  EXPECT_EQ(clean(i8), Json::array({-128, 0, 127}));
  EXPECT_TRUE(clean(i8)[0].is_number_integer());

  struct Case {
    NDArray array;
    Json list;
  };
  // The float16 row is given as raw 16-bit patterns: 0x3C00 comes out as 1.0 and 0x7C00, infinity,
  // as null. Booleans are listed as 1 and 0, and a shape with a zero dimension gives an empty
  // list.
  const std::vector<Case> cases = {
      {NDArray::fromVector<uint16_t>(DType::float16, {2}, {0x3C00, 0x7C00}),
       Json::array({1.0, nullptr})},
      {NDArray::fromVector<double>(DType::float64, {1, 1, 1}, {0.1}), Json::array({0.1})},
      {NDArray::fromVector<uint64_t>(DType::uint64, {2}, {0, UINT64_MAX}),
       Json::array({0, std::numeric_limits<uint64_t>::max()})},
      {NDArray::fromVector<int64_t>(DType::int64, {1}, {INT64_MIN}), Json::array({INT64_MIN})},
      {NDArray::fromVector<uint8_t>(DType::bool_, {3}, {1, 0, 1}), Json::array({1, 0, 1})},
      {NDArray::zeros(DType::int32, {0, 4}), Json::array()},
      // A view is listed by its own window of the storage.
      {NDArray::fromVector<int16_t>(DType::int16, {3, 2}, {1, 2, 3, 4, 5, 6})[1],
       Json::array({3, 4})},
  };
  for (const Case& c : cases) {
    const Json list = clean(c.array);
    EXPECT_EQ(list, c.list) << c.array.toString();
    for (size_t i = 0; i < list.size(); ++i) {
      // A null stands for a non-finite element and has no number kind to compare with the dtype.
      if (!list[i].is_null()) {
        EXPECT_EQ(list[i].is_number_float(), c.array.dtype().isFloat());
      }
    }
  }
}

TEST(Uuid4, IsARandomVersionFourUuid) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(id[k], '-') << id;
      else
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(id[k])) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // With 2000 draws, the chance that one of the four digits 8, 9, a and b never turns up is
  // negligible.
  EXPECT_EQ(variants.size(), 4u);  // the two free bits of the variant digit vary
}

}  // namespace
}  // namespace zentrik
