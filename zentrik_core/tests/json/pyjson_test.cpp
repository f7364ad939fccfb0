/*
 * Holds the writer to the exact bytes of Python's json.dumps. The first test sends random values
 * to CPython and compares six layouts of each by position in one flat list. The others fix the
 * layout, key order, escapes, refusals and nesting depth by hand and need no Python. Ill-formed
 * UTF-8 gets special attention, because keys must sort as the characters they are written as, not
 * as the bytes they are stored in.
 */
#include "json/pyjson.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "py_oracle.h"
#include "random_values.h"
#include "test_support.h"

namespace zentrik {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The forms the oracle writes for each value, in this order.
const char* kOracle = R"PY(
import json
out = []
for v in read_values():
    out.append(json.dumps(v))
    out.append(json.dumps(v, indent=1))
    out.append(json.dumps(v, sort_keys=True, separators=(',', ':')))
    out.append(json.dumps(v, indent=0))
    out.append(json.dumps(v, indent=3, sort_keys=True))
    out.append(json.dumps(v, separators=(';', ' = ')))
write_results(out)
)PY";

// The order must be that of kOracle, since results are matched by position. The third form shows
// what canonicalJson stands for: sorted keys and separators without blanks.
std::vector<std::string> ourForms(const Json& v) {
  return {
      pyJsonDumps(v),
      pyJsonDumps(v, {.indent = 1}),
      canonicalJson(v),
      pyJsonDumps(v, {.indent = 0}),
      pyJsonDumps(v, {.indent = 3, .sortKeys = true}),
      pyJsonDumps(v, {.itemSeparator = ";", .keySeparator = " = "}),
  };
}

TEST(PyJsonDumps, MatchesCPythonByteForByte) {
  ZK_REQUIRE_PYTHON();
  testing::RandomValues random(20260311);
  std::vector<Json> values;
  for (int i = 0; i < 3000; ++i) values.push_back(random.document(4, false));
  // Every hard real on its own and the ill-formed texts in a list, so none is left to chance.
  for (int i = 0; i < 400; ++i) values.push_back(Json(random.real()));
  Json texts = Json::array();
  for (int i = 0; i < 400; ++i) texts.push_back(random.text(false, true));
  values.push_back(texts);

  const auto expected = testing::splitResults(testing::runPython(
      std::string(testing::kPythonValueReader) + kOracle, testing::encodeLines(values)));
  // A null value is formatted only to count the forms, which are six.
  const size_t forms = ourForms(Json()).size();
  ASSERT_EQ(expected.size(), values.size() * forms);
  int mismatches = 0;
  for (size_t i = 0; i < values.size() && mismatches < 5; ++i) {
    const auto ours = ourForms(values[i]);
    for (size_t f = 0; f < forms; ++f) {
      if (ours[f] != expected[i * forms + f]) {
        ++mismatches;
        std::string tokens;
        // The tokens are what Python received for this value, so a failure shows the input without
        // going through the writer under test.
        testing::encodeForPython(tokens, values[i]);
        ADD_FAILURE() << "form " << f << " of value " << tokens << "\n ours:   " << ours[f]
                      << "\n python: " << expected[i * forms + f];
        // One fault tends to show in several layouts, so only the first differing form of a value
        // is reported, and at most five values are.
        break;
      }
    }
  }
}

TEST(PyJsonDumps, LaysOutMapsAndListsAsPythonDoes) {
  Json map = Json::object();
  map["b"] = 1;
  map["a"] = Json::array({1.0, 2.5e-7, nullptr, true});
  EXPECT_EQ(pyJsonDumps(map), R"({"b": 1, "a": [1.0, 2.5e-07, null, true]})");

  Json nested = Json::object();
  nested["a"] = Json::array({1, 2});
  nested["b"] = Json::object();
  // With an indent, the comma loses its trailing blank because a line break follows it, and empty
  // containers stay on one line.
  EXPECT_EQ(pyJsonDumps(nested, {.indent = 1}), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {}\n}");
  // An indent of 0 still breaks lines, unlike no indent at all; a negative indent acts the same
  // way.
  EXPECT_EQ(pyJsonDumps(nested, {.indent = 0}), "{\n\"a\": [\n1,\n2\n],\n\"b\": {}\n}");
  EXPECT_EQ(pyJsonDumps(nested, {.indent = -2}), pyJsonDumps(nested, {.indent = 0}));
  EXPECT_EQ(pyJsonDumps(Json::array(), {.indent = 4}), "[]");
  EXPECT_EQ(pyJsonDumps(Json::array({Json::object(), Json::array()}), {.indent = 2}),
            "[\n  {},\n  []\n]");

  Json accented = Json::object();
  accented["b"] = 1;
  accented["a"] = "\xC3\xA9";
  EXPECT_EQ(canonicalJson(accented), R"({"a":"\u00e9","b":1})");

  // Non-finite reals are written with Python's own words, which are not valid JSON, so a strict
  // reader will refuse such output.
  EXPECT_EQ(pyJsonDumps(Json::array({kNaN, kInf, -kInf, -0.0})),
            "[NaN, Infinity, -Infinity, -0.0]");
  EXPECT_EQ(pyJsonDumps(Json::parse("[18446744073709551615, -9223372036854775808, 1e16, 1.0]")),
            "[18446744073709551615, -9223372036854775808, 1e+16, 1.0]");
}

// In well-formed UTF-8, byte order and code point order agree, but UTF-16 order would put U+1F600,
// which starts with the unit D83D, before U+FFFF. A raw \xFF is the highest byte and would sort
// last if compared as it is; it belongs between U+FFFC and U+FFFE.
TEST(PyJsonDumps, SortsKeysByCodePoint) {
  // Each key's value is its insertion index.
  struct Case {
    std::vector<std::string> keys;
    std::string expected;
  } cases[] = {
      {{"a", "_", "B"}, R"({"B":2,"_":1,"a":0})"},
      // U+FFFF before U+1F600, although its UTF-16 unit sorts after the surrogate pair.
      {{"\xF0\x9F\x98\x80", "\xEF\xBF\xBF"}, R"({"\uffff":1,"\ud83d\ude00":0})"},
      // A lone surrogate sits between U+D7FF and U+E000.
      {{"\xEE\x80\x80", "\xED\xA0\x80", "\xED\x9F\xBF"}, R"({"\ud7ff":2,"\ud800":1,"\ue000":0})"},
      // An ill-formed key sorts as the U+FFFD it is written as.
      {{"\xFF", "\xEF\xBF\xBE", "\xEF\xBF\xBC"}, R"({"\ufffc":2,"\ufffd":0,"\ufffe":1})"},
  };
  for (const auto& c : cases) {
    Json map = Json::object();
    for (size_t i = 0; i < c.keys.size(); ++i) map[c.keys[i]] = i;
    EXPECT_EQ(canonicalJson(map), c.expected);
  }
}

TEST(PyJsonDumps, EscapesEveryCharacterOutsidePrintableAscii) {
  // Characters above U+FFFF become two escapes: for U+1F600 the offset 0xF600 splits into 0x3D and
  // 0x200, giving d83d and de00. A surrogate encoded in three bytes is kept as its own escape, so
  // an encoded pair reads like the real character. If it is cut short, as in ED A0, each byte
  // becomes U+FFFD.
  struct Case {
    const char* utf8;
    const char* written;
  } cases[] = {
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"\x7F", R"("\u007f")"},
      {"\x0B", R"("\u000b")"},
      {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
      {"\"\\/", R"("\"\\/")"},
      {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
      {"\xED\xB0\x80x", R"("\udc00x")"},
      {"\xED\xA0\xBD\xED\xB8\x80", R"("\ud83d\ude00")"},
      // Ill-formed bytes: one U+FFFD per maximal ill-formed subsequence.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd")"},
      {"\xE2\x82z", R"("\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd")"},
      {"\xED\xA0", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(pyJsonDumps(Json(c.utf8)), c.written) << c.utf8;
  // The explicit length carries the NUL and the "b" after it into the value.
  EXPECT_EQ(pyJsonDumps(Json(std::string("a\0b", 3))), R"("a\u0000b")");
}

TEST(PyJsonDumps, RefusesValuesThatAreNotJson) {
  Json doc = Json::object();
  doc["ok"] = Json::array({1, 2});
  doc["deep"] = Json::array({Json::object({{"blob", Json::binary({1, 2, 3})}})});
  // The first value hides its binary part inside a list, an object and another list, so the
  // refusal must reach every level.
  for (const Json& v : {doc, Json::binary({}), Json(Json::value_t::discarded)}) {
    try {
      pyJsonDumps(v);
      ADD_FAILURE() << "expected an ArgumentError";
    } catch (const ArgumentError& e) {
      // rfind from position 0 finds the text only at the start, so this checks the prefix and
      // leaves the rest of the message open.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid argument(s): not JSON-serializable: ", 0), 0u)
          << e.what();
    }
  }
  EXPECT_THROW(canonicalJson(doc), ArgumentError);
}

TEST(PyJsonDumps, WritesAnyNestingDepth) {
  const size_t depth = 200000;
  Json v = Json::array();
  // The count starts at 1 because the innermost list already exists. Moving the value outward
  // spares a copy of the whole tree on each pass.
  for (size_t i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  EXPECT_EQ(pyJsonDumps(v), std::string(depth - 1, '[') + "[]" + std::string(depth - 1, ']'));
  // There are two brackets per level and a line break before and after each nested list: depth 2
  // gives "[\n[]\n]", which is 4 + 2 characters.
  EXPECT_EQ(pyJsonDumps(v, {.indent = 0}).size(), 2 * depth + 2 * (depth - 1));
}

}  // namespace
}  // namespace zentrik
