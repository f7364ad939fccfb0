/*
 * Checks the compact writer first against fixed tables for numbers, texts and containers, and then
 * against Python as an independent reader. In the last test each value goes through
 * encodeWorkerLine, and Python receives two rows for it: the expected value as tokens and the
 * finished line in hex. Python decodes both and compares them by type, by the bits of each double
 * and by key order. It prints only a count and the indexes that differ, so the two rows per value
 * must stay in step.
 */
#include "json/compact_json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "protocol/worker_line.h"
#include "py_oracle.h"
#include "random_values.h"
#include "run/results.h"
#include "test_support.h"

namespace zentrik {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

TEST(CompactJson, NumbersShowWhetherTheyAreIntegersOrReals) {
  struct Case {
    Json value;
    const char* text;
  };
  // A real keeps a point or an exponent, which is how a reader tells 2.0 from 2. The digits are
  // the shortest that read back as the same double, as with 1/3. JSON has no word for NaN or
  // infinity, so these become null.
  const std::vector<Case> cases = {
      {2, "2"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123456789.0, "123456789.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::nan(""), "null"},
      {kInf, "null"},
      {-kInf, "null"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(compactJson(c.value), c.text) << c.text;
}

TEST(CompactJson, TextsEscapeOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The escaped controls include U+007F and the range U+0080 to U+009F, which takes two bytes in
  // UTF-8; U+00A0, just past it, stays as it is. The text with a NUL needs its explicit length of
  // 5, or it would end after "nul".
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"line\nfeed\rreturn\ttab\bback\fform", R"("line\nfeed\rreturn\ttab\bback\fform")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1E\x1F\x7F", R"("\u001e\u001f\u007f")"},
      {"C1 \xC2\x80\xC2\x9F then \xC2\xA0", "\"C1 \\u0080\\u009f then \xC2\xA0\""},
      // Other characters stay in UTF-8, line separators included.
      {"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      // Ill-formed sequences become U+FFFD, one per maximal subpart.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong slash
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(compactJson(Json(c.text)), c.json) << c.json;
  // Keys go through the same escaping and repair as texts.
  EXPECT_EQ(compactJson(Json::object({{"k\n\xFF", 1}})), "{\"k\\n\xEF\xBF\xBD\":1}");
}

TEST(CompactJson, ContainersHaveNoBlanksAndKeepTheirOrder) {
  Json value = Json::object();
  value["z"] = Json::array({1, 2.5, Json::array(), Json::object()});
  value["a"] = Json::object({{"y", nullptr}, {"b", false}});
  EXPECT_EQ(compactJson(value), R"({"z":[1,2.5,[],{}],"a":{"y":null,"b":false}})");
  // Deep nesting is written without recursion.
  Json deep = Json::array();
  // Moving the tree into its new outer list avoids copying it on each pass. The 100,000 wraps
  // around the first empty list make 100,001 pairs of brackets, so 200,002 characters.
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(compactJson(deep).size(), 2u * 100001);
}

TEST(CompactJson, RefusesValuesJsonCannotHold) {
  // Binary and discarded are kinds of value the library has beyond JSON. They must raise an error
  // rather than come out as some replacement text.
  EXPECT_THROW(compactJson(Json::binary({1, 2})), ArgumentError);
  EXPECT_THROW(compactJson(Json(Json::value_t::discarded)), ArgumentError);
}

// What Python's json.loads reads from our lines must be the value we meant: the same doubles bit
// for bit, reals as floats and integers as ints, the same texts. The wire carries strict UTF-8, so
// the expected texts are the originals decoded with Python's "replace".
const char* kLoadsOracle = R"PY(
import codecs, json, math, struct, sys
codecs.register_error('zk_lenient', codecs.replace_errors)

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack('>d', a) == struct.pack('>d', b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b

rows = sys.stdin.read().split('\n')
values = [_decode(r.split(), 0)[0] for r in rows[0::2] if r]
lines = [bytes.fromhex(r) for r in rows[1::2] if r]
bad = []
for i, (v, raw) in enumerate(zip(values, lines)):
    assert raw[:5] == b'\x1eZTK ', i
    text = raw[5:].decode('utf-8')
    assert '\n' not in text and '\r' not in text, i
    got = json.loads(text, parse_constant=lambda c: 'constant ' + c)
    if not same({'type': 'v', 'v': v}, got):
        bad.append(i)
print(len(values), bad[:10])
)PY";

// Hex keeps the line's leading control byte and its UTF-8 intact on the way through Python's text
// input, and leaves no line break to upset the row count. The loop variable is unsigned because a
// byte such as 0xC3 could otherwise be negative and index outside `digits`; here it gives "c3".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(CompactJson, PythonReadsBackTheSameValues) {
  ZK_REQUIRE_PYTHON();
  testing::RandomValues random(20260412);
  std::vector<Json> values;
  for (int i = 0; i < 2000; ++i) values.push_back(random.document(4, false));
  for (int i = 0; i < 3000; ++i) values.push_back(Json(random.real()));
  for (int i = 0; i < 500; ++i) values.push_back(Json(random.text(false, true)));
  values.push_back(Json(std::numeric_limits<int64_t>::min()));
  values.push_back(Json(std::numeric_limits<uint64_t>::max()));

  std::string input;
  for (const Json& v : values) {
    // The line carries the cleaned value (non-finite reals as null, "_" keys dropped).
    Json message = Json::object({{"type", "v"}, {"v", v}});
    // Only the expected side is cleaned here. The encoder gets the raw value, so the two agree
    // only if encodeWorkerLine cleans it in the same way.
    const Json expected = clean(v);
    testing::encodeForPython(input, expected);
    // The oracle takes even rows as values and odd rows as lines, so each pass must add exactly
    // two rows. The last line break leaves an empty row, which the oracle skips.
    input += "\n" + hex(encodeWorkerLine(message)) + "\n";
  }
  // The value reader has to come first, because the oracle calls the _decode function it defines.
  const std::string out =
      testing::runPython(std::string(testing::kPythonValueReader) + kLoadsOracle, input);
  // With 2000 + 3000 + 500 + 2 values the output must be "5502 []", where the empty list means
  // that no index differed.
  EXPECT_EQ(out, std::to_string(values.size()) + " []\n");
}

}  // namespace
}  // namespace zentrik
