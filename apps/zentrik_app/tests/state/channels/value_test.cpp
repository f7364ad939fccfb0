/*
 * Checks that a Value keeps the exact kind it was built with, and that nothing converts between
 * kinds. A table builds values of every tested kind and asks each one the same eight questions.
 * Two further tests take the rule into equality, typed access and nested containers, and then into
 * looking up map members by key. Each test builds its own values, so they can run in any order.
 */
#include "channels/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zentrik {
namespace {

// The rows fill this by position, so the flags must stay in the order of the checks in the loop.
// At most one flag is true in a row.
struct KindCase {
  std::string name;
  Value value;
  bool null, boolean, int32, int64, real, text, list, map;
};

TEST(ValueTest, EachValueIsOfExactlyItsOwnKind) {
  // The bytes and doubles rows expect false throughout: a typed array does not count as a list, so
  // code that asks only isList() passes it by.
  const std::vector<KindCase> cases = {
      {"null", Value(), true, false, false, false, false, false, false, false},
      {"nullptr", Value(nullptr), true, false, false, false, false, false, false, false},
      {"bool", Value(false), false, true, false, false, false, false, false, false},
      {"int32", Value(std::int32_t{368}), false, false, true, false, false, false, false, false},
      {"int64", Value(std::int64_t{368}), false, false, false, true, false, false, false, false},
      {"double", Value(368.0), false, false, false, false, true, false, false, false},
      {"string", Value("368.0"), false, false, false, false, false, true, false, false},
      {"list", Value(Value::List{Value(368.0)}), false, false, false, false, false, false, true,
       false},
      {"map", Value(Value::Map{{"width", Value(368.0)}}), false, false, false, false, false, false,
       false, true},
      {"bytes", Value(Value::Bytes{1, 2}), false, false, false, false, false, false, false, false},
      {"doubles", Value(Value::DoubleList{368.0}), false, false, false, false, false, false, false,
       false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.isNull(), c.null);
    EXPECT_EQ(c.value.isBool(), c.boolean);
    EXPECT_EQ(c.value.isInt32(), c.int32);
    EXPECT_EQ(c.value.isInt64(), c.int64);
    EXPECT_EQ(c.value.isDouble(), c.real);
    EXPECT_EQ(c.value.isString(), c.text);
    EXPECT_EQ(c.value.isList(), c.list);
    EXPECT_EQ(c.value.isMap(), c.map);
  }
}

TEST(ValueTest, EqualNumbersOfDifferentKindsAreDifferentValues) {
  const Value int32(std::int32_t{1});
  const Value int64(std::int64_t{1});
  const Value real(1.0);
  EXPECT_NE(int32, int64);
  EXPECT_NE(int32, real);
  EXPECT_NE(int64, real);
  // Asking for another kind gives a null pointer, not a converted number, even where 1 and 1.0
  // would convert without loss.
  EXPECT_EQ(real.getIf<std::int32_t>(), nullptr);
  EXPECT_EQ(int32.getIf<double>(), nullptr);
  // The same holds inside containers: a list of one int32 is not a list of one double, nor the
  // typed int32 list.
  EXPECT_NE(Value(Value::List{int32}), Value(Value::List{real}));
  EXPECT_NE(Value(Value::List{int32}), Value(Value::Int32List{1}));
  EXPECT_NE(Value(Value::Map{{"n", int32}}), Value(Value::Map{{"n", int64}}));
}

TEST(ValueTest, FindReadsMapMembersOnly) {
  const Value map(Value::Map{{"width", Value(368.0)}, {"height", Value(std::int32_t{800})}});
  ASSERT_NE(map.find("width"), nullptr);
  EXPECT_EQ(*map.find("width"), Value(368.0));
  EXPECT_TRUE(map.find("height")->isInt32());
  EXPECT_EQ(map.find("depth"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
  // The list holds the very text looked for and the next value is that text, yet only a map has
  // members. Any other kind answers with null, as a missing key does, so callers need no isMap()
  // check first.
  EXPECT_EQ(Value(Value::List{Value("width")}).find("width"), nullptr);
  EXPECT_EQ(Value("width").find("width"), nullptr);
  EXPECT_EQ(Value().find("width"), nullptr);
}

}  // namespace
}  // namespace zentrik
