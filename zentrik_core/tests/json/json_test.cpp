/*
 * Pins down how the helpers treat JSON values of any type: truth as Python sees it, numbers apart
 * from booleans, conversions that refuse instead of wrapping, and lookups that also work on values
 * that are not objects.
 */
#include "json/json.h"

#include <gtest/gtest.h>

namespace zentrik {
namespace {

TEST(JsonHelpers, TruthyFollowsPython) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"null", false}, {"false", false}, {"true", true},      {"0", false},
      {"0.0", false},  {"-0.0", false},  {"1", true},         {"-3", true},
      {"0.5", true},   {"\"\"", false},  {"\"0\"", true},     {"[]", false},
      {"[0]", true},   {"{}", false},    {"{\"a\":0}", true}, {"18446744073709551615", true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(Json::parse(c.text)), c.expected) << c.text;
}

TEST(JsonHelpers, NumbersExcludeBooleansAndKeepIntegersApart) {
  EXPECT_FALSE(isNumber(Json(true)));
  EXPECT_TRUE(isNumber(Json(3)));
  EXPECT_TRUE(isNumber(Json(3u)));
  EXPECT_TRUE(isNumber(Json(3.5)));
  EXPECT_TRUE(isInteger(Json::parse("18446744073709551615")));
  EXPECT_FALSE(isInteger(Json(3.0)));
  // A text is not converted, even if it looks like a number. The result 0.0 therefore does not
  // tell a real zero from a value of another type.
  EXPECT_EQ(asDouble(Json("7")), 0.0);
  EXPECT_EQ(asDouble(Json(7u)), 7.0);
}

TEST(JsonHelpers, TruncToInt64RefusesWhatDoesNotFit) {
  EXPECT_EQ(truncToInt64(Json(-2.9)), -2);
  EXPECT_EQ(truncToInt64(Json(2.9)), 2);
  // The lower bound is included and the upper one is not. INT64_MAX has no exact double and rounds
  // up to 2^63, so 9223372036854775808.0 must be refused.
  EXPECT_EQ(truncToInt64(Json(-9223372036854775808.0)), INT64_MIN);
  EXPECT_EQ(truncToInt64(Json(9223372036854775808.0)), std::nullopt);
  EXPECT_EQ(truncToInt64(Json(std::nan(""))), std::nullopt);
  EXPECT_EQ(truncToInt64(Json::parse("18446744073709551615")), std::nullopt);
  EXPECT_EQ(truncToInt64(Json("1")), std::nullopt);
  EXPECT_EQ(truncToInt64(Json(false)), std::nullopt);
}

TEST(JsonHelpers, FindIsSafeOnAnyValue) {
  const Json obj = Json::parse(R"({"a": null, "b": 1})");
  // A member that is null is found; only a missing one gives nullptr.
  ASSERT_NE(find(obj, "a"), nullptr);
  EXPECT_TRUE(find(obj, "a")->is_null());
  EXPECT_EQ(find(obj, "c"), nullptr);
  EXPECT_EQ(find(Json::array({1}), "a"), nullptr);
  EXPECT_FALSE(truthyMember(obj, "a"));
  EXPECT_TRUE(truthyMember(obj, "b"));
}

}  // namespace
}  // namespace zentrik
