// The native JSON writer: escaping, number forms, structure, and round trips with the reader.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json_value.h"
#include "json_writer.h"
#include "test_support.h"

namespace {

using zk::JsonWriter;

// These tests drive JsonWriter call by call and compare the text that take returns, first for
// single values and then for whole structures. Real numbers are checked against a fixed table and
// against Python's own formatting. The round trips join the writer to parse_json in both
// directions: a tree is written and parsed back, and a compact text is parsed and rewritten.
// Doubles survive the trip exactly because 17 significant digits are enough to identify one.
std::string string_value(std::string_view text) {
  JsonWriter writer;
  writer.string(text);
  return writer.take();
}

std::string real_value(double number) {
  JsonWriter writer;
  writer.real(number);
  return writer.take();
}

struct Escaped {
  std::string bytes;
  // The complete JSON text, with the quotes around it.
  std::string written;
};

TEST(JsonWriter, EscapesStringsByteByByte) {
  using namespace std::string_literals;
  const Escaped cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\b", R"("\u0008")"},
      {"\f", R"("\u000c")"},
      {"\x1f", R"("\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff\xfe", "\"\xff\xfe\""},  // not validated: bytes pass unchanged
      {"", R"("")"},
  };
  for (const Escaped& c : cases) EXPECT_EQ(string_value(c.bytes), c.written) << c.written;
  // Member names are escaped the same way.
  JsonWriter writer;
  writer.begin_object();
  writer.key("k\x1f");
  writer.string("v\x1f");
  writer.end_object();
  EXPECT_EQ(writer.take(), R"({"k\u001f":"v\u001f"})");
}

TEST(JsonWriter, IntegersInPlainDecimal) {
  // The two limits need all 64 bits. Passing them through a double would round the maximum up to
  // 9223372036854775808, and negating the minimum would overflow int64_t.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {1000000, "1000000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [number, text] : cases) {
    JsonWriter writer;
    writer.integer(number);
    EXPECT_EQ(writer.take(), text);
  }
}

TEST(JsonWriter, RealsAsSeventeenSignificantDigits) {
  // The exponent decides the form: from -4 to 16 the number is written out, outside that range it
  // gets an exponent. So 1e16 appears in full and 1e17 does not, and 0.0001 stays plain while
  // 1e-05 does not. Trailing zeros are dropped. JSON has no NaN or infinity, so those become null.
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.10000000000000001"},
      {12.5, "12.5"},
      {100, "100"},
      {1e-05, "1.0000000000000001e-05"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {1.0 / 3, "0.33333333333333331"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {5e-324, "4.9406564584124654e-324"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(real_value(number), text) << text;
}

// CPython's "%.17g" is the reference for the form of every finite real.
TEST(JsonWriter, RealsMatchPythonPercentSeventeenG) {
  ZK_REQUIRE_PYTHON();
  std::vector<double> numbers = {0.1,
                                 0.5,
                                 1.5,
                                 2.675,
                                 1e22,
                                 1e-7,
                                 123.456,
                                 -98765.4321,
                                 4503599627370497.0,
                                 0.30000000000000004,
                                 1e300,
                                 1e-300};
  // The fixed seed repeats the same bit patterns on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261104);
  // Random bit patterns reach the whole exponent range, subnormals included. Those that are NaN or
  // infinite are dropped, which is why the loop counts kept numbers and not draws: the 12 listed
  // above plus 388 random ones make 400.
  while (numbers.size() < 400) {
    const uint64_t bits = random();
    double number;
    std::memcpy(&number, &bits, sizeof number);
    if (std::isfinite(number)) numbers.push_back(number);
  }
  // Random bit patterns seldom have everyday magnitudes, so 200 values between -1e6 and 1e6 are
  // added.
  std::uniform_real_distribution<double> everyday(-1e6, 1e6);
  for (int i = 0; i < 200; ++i) numbers.push_back(everyday(random));
  std::ostringstream input;
  for (const double number : numbers) {
    uint64_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    // Each number travels as the integer value of its bits, so no decimal conversion on the way
    // can change it. The script packs and unpacks those bits in the same byte order, which makes
    // the result independent of the machine's own.
    input << bits << '\n';
  }
  const std::string expected = zentrik::testing::runPython(
      "import struct, sys\n"
      "for line in sys.stdin:\n"
      "    x = struct.unpack('<d', struct.pack('<Q', int(line)))[0]\n"
      "    print('%.17g' % x)\n",
      input.str());
  std::istringstream lines(expected);
  for (const double number : numbers) {
    std::string line;
    // Output lines pair with the numbers by position, so a missing line has to stop the test.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(real_value(number), line);
  }
}

TEST(JsonWriter, PutsCommasAndColonsAndNoWhitespace) {
  // The calls mention no commas or colons; the writer derives them from its position. The first
  // item after an opening bracket gets no comma and later ones do. The empty containers check that
  // closing one returns to the state of the outer one, as in "[],true".
  JsonWriter writer;
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.integer(1);
  writer.begin_object();
  writer.key("b");
  writer.null();
  writer.end_object();
  writer.begin_array();
  writer.end_array();
  writer.boolean(true);
  writer.end_array();
  writer.key("c");
  writer.begin_object();
  writer.end_object();
  writer.key("d");
  writer.real(2.5);
  // A repeated name is written again, neither merged with the first nor refused.
  writer.key("d");
  writer.boolean(false);
  writer.end_object();
  EXPECT_EQ(writer.take(), R"({"a":[1,{"b":null},[],true],"c":{},"d":2.5,"d":false})");
  // After take the writer starts a new document.
  writer.begin_array();
  writer.string("x");
  writer.end_array();
  EXPECT_EQ(writer.take(), R"(["x"])");
}

TEST(JsonRoundTrip, WrittenTreesParseBackTheSame) {
  // All 256 byte values serve as both a member name and a text, so escaping and parsing must undo
  // each other in both places, also for bytes that are not valid UTF-8.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  zk::JsonValue tree;
  tree.kind = zk::JsonKind::object;
  // The value is taken by copy, which leaves numbers intact for the comparison at the end. Members
  // are appended without a search, so "flag" can be added twice.
  auto add = [&](std::string name, zk::JsonValue value) {
    tree.members.push_back({std::move(name), std::move(value)});
  };
  zk::JsonValue text;
  text.kind = zk::JsonKind::string;
  text.text = every_byte;
  add(every_byte, text);
  zk::JsonValue numbers;
  numbers.kind = zk::JsonKind::array;
  for (double number : {0.1, -0.0, 1e21, 5e-324, DBL_MAX, -123.0, 2.675}) {
    zk::JsonValue element;
    element.kind = zk::JsonKind::number;
    element.number = number;
    numbers.elements.push_back(element);
  }
  add("numbers", numbers);
  zk::JsonValue flag;
  flag.kind = zk::JsonKind::boolean;
  flag.boolean = true;
  add("flag", flag);
  add("nothing", zk::JsonValue{});
  add("flag", zk::JsonValue{});

  JsonWriter writer;
  writer.value(tree);
  const std::string written = writer.take();
  bool ok = false;
  // The reader gets a C string without a length, so a raw NUL in the written text would end it
  // early.
  const zk::JsonValue back = zk::parse_json(written.c_str(), &ok);
  ASSERT_TRUE(ok) << written;
  ASSERT_EQ(back.members.size(), tree.members.size());
  EXPECT_EQ(back.members[0].name, every_byte);  // NUL travels as its u-escape
  EXPECT_EQ(back.members[0].value.text, every_byte);
  ASSERT_EQ(back.members[1].value.elements.size(), numbers.elements.size());
  for (size_t i = 0; i < numbers.elements.size(); ++i) {
    const double want = numbers.elements[i].number;
    const double got = back.members[1].value.elements[i].number;
    // The bytes are compared because == would accept 0.0 in place of -0.0.
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << want;
  }
  EXPECT_TRUE(back.members[2].value.boolean);
  EXPECT_EQ(back.members[3].value.kind, zk::JsonKind::null);
  EXPECT_EQ(back.members[4].name, "flag");
}

TEST(JsonRoundTrip, CompactDocumentsRewriteToTheSameText) {
  // Each document is already in the writer's own form: no blanks, and only numbers that 17 digits
  // leave unchanged. A value such as 0.1 could not stand here, since it would come back as
  // 0.10000000000000001.
  const char* documents[] = {
      R"([{"key":"cpu","role":"cpu","name":"CPU","vendor":"","precisions":["fp32","fp16"],)"
      R"("options":{"ep":"CPUExecutionProvider","device_api":false,"provider_options":{}}}])",
      R"({"inputs":[{"name":"x","dtype":"float32","shape":[-1,3,224,224]}],"outputs":[],)"
      R"("supports_batch":false,"supports_concurrency":true,"timer":"ort-iobinding"})",
      R"({"reason":"onnxruntime unavailable: \"x\"\n\u0001"})",
      R"([{"iter":8,"first":0,"count":2},{"iter":17,"first":2,"count":2}])",
  };
  for (const char* document : documents) {
    bool ok = false;
    const zk::JsonValue value = zk::parse_json(document, &ok);
    ASSERT_TRUE(ok) << document;
    JsonWriter writer;
    writer.value(value);
    EXPECT_EQ(writer.take(), document);
  }
}

}  // namespace
