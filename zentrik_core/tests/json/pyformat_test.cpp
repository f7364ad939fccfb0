/*
 * Compares the Python-style formatting of values with CPython itself on many random values, and
 * with fixed tables that run without Python. In the comparisons both sides write one flat list,
 * value by value with the forms in a fixed order, and a result is found by its position alone. A
 * form added, removed or moved on one side must therefore change on the other side too. The tables
 * hold the edge cases: where notation switches, ties in rounding, signed zero and non-finite
 * reals.
 */
#include "json/pyformat.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "py_oracle.h"
#include "json/pyjson.h"
#include "random_values.h"
#include "test_support.h"

namespace zentrik {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The Python code below repeats these three lists as literals, so a change here must be made there
// as well. The large counts go past the shortest digits and show the exact binary value: 0.1 to 20
// places is 0.10000000000000000555.
constexpr int kFixedDecimals[] = {0, 1, 2, 3, 5, 8, 12, 17, 20, 40};
constexpr int kGroupedDecimals[] = {0, 2};
constexpr int kPercentDecimals[] = {0, 1, 3};

// Every text form of one real, in the order the oracle prints them.
std::vector<std::string> realForms(double x) {
  // pyFloatRepr is held against json.dumps, which writes NaN and Infinity, while the other two are
  // held against str and repr, which write nan and inf.
  std::vector<std::string> out = {pyFloatRepr(x), pyStr(Json(x)), pyRepr(Json(x))};
  for (int d : kFixedDecimals) out.push_back(pyFixed(x, d));
  for (int d : kGroupedDecimals) out.push_back(pyFixed(x, d, /*group=*/true));
  for (int d : kPercentDecimals) out.push_back(pyPercent(x, d));
  out.push_back(pyG(x));
  return out;
}

const char* kRealOracle = R"PY(
import json
out = []
for x in read_values():
    out += [json.dumps(x), str(x), repr(x)]
    out += [format(x, '.%df' % d) for d in (0, 1, 2, 3, 5, 8, 12, 17, 20, 40)]
    out += [format(x, ',.%df' % d) for d in (0, 2)]
    out += [format(x, '.%d%%' % d) for d in (0, 1, 3)]
    out.append(format(x, 'g'))
write_results(out)
)PY";

TEST(PyFormat, RealsMatchCPythonByteForByte) {
  ZK_REQUIRE_PYTHON();
  testing::RandomValues random(77031);
  std::vector<Json> values;
  for (int i = 0; i < 5000; ++i) values.push_back(Json(random.real()));
  const auto expected = testing::splitResults(testing::runPython(
      std::string(testing::kPythonValueReader) + kRealOracle, testing::encodeLines(values)));
  // Counting the forms of a sample keeps this right when the list changes. At present it is 3 + 10
  // + 2 + 3 + 1 = 19.
  const size_t forms = realForms(0.0).size();
  // The indexing below relies on this size, so the test must stop here if it differs.
  ASSERT_EQ(expected.size(), values.size() * forms);
  int mismatches = 0;
  // The limit of ten is checked only between values, so one bad value can still report all of its
  // forms.
  for (size_t i = 0; i < values.size() && mismatches < 10; ++i) {
    const double x = values[i].get<double>();
    const auto ours = realForms(x);
    for (size_t f = 0; f < forms; ++f) {
      if (ours[f] != expected[i * forms + f]) {
        ++mismatches;
        ADD_FAILURE() << "form " << f << " of " << pyFloatRepr(x) << "\n ours:   " << ours[f]
                      << "\n python: " << expected[i * forms + f];
      }
    }
  }
}

TEST(PyFormat, StrAndReprOfValuesMatchCPython) {
  ZK_REQUIRE_PYTHON();
  testing::RandomValues random(4242);
  std::vector<Json> values;
  for (int i = 0; i < 2000; ++i) values.push_back(random.document(3, /*printable=*/true));
  const auto expected = testing::splitResults(
      testing::runPython(std::string(testing::kPythonValueReader) +
                             "write_results([f(v) for v in read_values() for f in (str, repr)])\n",
                         testing::encodeLines(values)));
  ASSERT_EQ(expected.size(), values.size() * 2);
  int mismatches = 0;
  for (size_t i = 0; i < values.size() && mismatches < 5; ++i) {
    const std::string ours[] = {pyStr(values[i]), pyRepr(values[i])};
    // Python writes str and then repr for each value, so value i owns the results 2i and 2i + 1.
    for (size_t f = 0; f < 2; ++f) {
      if (ours[f] != expected[2 * i + f]) {
        ++mismatches;
        ADD_FAILURE() << (f == 0 ? "str" : "repr") << "\n ours:   " << ours[f]
                      << "\n python: " << expected[2 * i + f];
      }
    }
  }
}

TEST(PyFormat, FloatReprSwitchesFormsWherePythonDoes) {
  // Plain notation holds from 0.0001 up to just below 1e16, and the exponent form is used outside
  // that range. The exponent has at least two digits, as in 1e-05.
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {5e-324, "5e-324"},
      {1e22, "1e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-123.25, "-123.25"},
      {1.5e300, "1.5e+300"},
      {kNaN, "NaN"},
      {-kInf, "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(pyFloatRepr(c.x), c.text);
}

TEST(PyFormat, StrAndReprOfValues) {
  // A bare text is unchanged by str and quoted by repr, but inside a list both quote it. Single
  // quotes are the rule: "a'b" switches to double quotes, and a text with both kinds goes back to
  // single quotes with the inner one escaped. Binary has no JSON form, so both give a placeholder.
  struct Case {
    Json value;
    const char* str;
    const char* repr;
  } cases[] = {
      {Json::array({"a'b", "x", 1.0, nullptr}), R"(["a'b", 'x', 1.0, None])",
       R"(["a'b", 'x', 1.0, None])"},
      {Json::object({{"k", true}}), "{'k': True}", "{'k': True}"},
      {Json(kNaN), "nan", "nan"},
      {Json(-kInf), "-inf", "-inf"},
      {Json(18446744073709551615ull), "18446744073709551615", "18446744073709551615"},
      {Json("it's \"x\""), "it's \"x\"", R"('it\'s "x"')"},
      {Json("\x01\x7F\t\\"), "\x01\x7F\t\\", R"('\x01\x7f\t\\')"},
      {Json("\xC3\xA9"), "\xC3\xA9", "'\xC3\xA9'"},
      {Json::array({Json::array(), Json::object()}), "[[], {}]", "[[], {}]"},
      {Json::binary({1}), "<binary>", "<binary>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyStr(c.value), c.str);
    EXPECT_EQ(pyRepr(c.value), c.repr);
  }
}

TEST(PyFormat, FixedRoundsTheExactBinaryValueHalfToEven) {
  // Rounding looks at the stored double, not at the decimal in the source. 2.675 is stored
  // slightly low and gives 2.67; 0.125 and 0.375 are exact ties and go to the even digits 0.12 and
  // 0.38. A negative value that rounds to zero keeps its sign, as in -0.00.
  struct Case {
    double x;
    int decimals;
    bool group;
    const char* text;
  } cases[] = {
      {2.675, 2, false, "2.67"},   {0.125, 2, false, "0.12"},
      {0.375, 2, false, "0.38"},   {-0.0, 2, false, "-0.00"},
      {-0.001, 2, false, "-0.00"}, {1234567.891, 1, true, "1,234,567.9"},
      {999.5, 0, false, "1000"},   {998.5, 0, false, "998"},
      {0.0, 3, false, "0.000"},    {-1234.5, 0, true, "-1,234"},
      {999.0, 0, true, "999"},     {123456.0, 2, true, "123,456.00"},
      {kNaN, 2, false, "nan"},     {-kInf, 1, true, "-inf"},
      {5e-324, 0, false, "0"},     {1e16, 0, true, "10,000,000,000,000,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(pyFixed(c.x, c.decimals, c.group), c.text) << c.x;
  EXPECT_EQ(pyPercent(0.1234, 1), "12.3%");
  EXPECT_EQ(pyPercent(0.873, 0), "87%");
  EXPECT_EQ(pyPercent(kInf, 0), "inf%");
  EXPECT_THROW(pyFixed(1.0, -1), ArgumentError);
}

TEST(PyFormat, GeneralFormatKeepsSixSignificantDigits) {
  // The value is rounded to six digits before the notation is chosen: 999999.5 becomes 1000000,
  // whose exponent 6 no longer fits plain notation, so it is written 1e+06. Trailing zeros are
  // dropped.
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1234567, "1.23457e+06"},
      {123456, "123456"},
      {100.0, "100"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {999999.5, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.25, "0.25"},
      {kNaN, "nan"},
      {-kInf, "-inf"},
      {1e300, "1e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(pyG(c.x), c.text) << c.x;
}

TEST(PyFormat, HtmlEscapeReplacesTheFiveSpecialCharacters) {
  // The ampersands that the replacements bring in must not be escaped again, or "&lt;" would turn
  // into "&amp;lt;".
  EXPECT_EQ(htmlEscape("<a href='x'>&</a>"), "&lt;a href=&#x27;x&#x27;&gt;&amp;&lt;/a&gt;");
  // Text that is already escaped is escaped once more, so callers must pass raw text and do so
  // only once.
  EXPECT_EQ(htmlEscape("\"&amp;\" \xC3\xA9"), "&quot;&amp;amp;&quot; \xC3\xA9");
  EXPECT_EQ(htmlEscape(""), "");
}

}  // namespace
}  // namespace zentrik
