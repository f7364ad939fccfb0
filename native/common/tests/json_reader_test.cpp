// The native JSON reader: what it accepts, what it refuses, and the trees it builds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json_value.h"
#include "json_writer.h"

namespace {

using zk::JsonKind;
using zk::JsonValue;
using zk::parse_json;

// These tests feed text to parse_json and check the success flag, the tree that comes back and the
// lookups made on that tree. The accepted cases compare trees by writing them out again through
// JsonWriter, so a change in the writer's number or escape forms can fail them too. The flag
// starts at the opposite of the expected answer in both tables, so a call that leaves it untouched
// cannot pass. Later tests read the nodes directly, because the written form hides some
// differences, such as NaN against null.
std::string canonical(const JsonValue& value) {
  zk::JsonWriter writer;
  writer.value(value);
  return writer.take();
}

// All openings come first and all closings follow with nothing between them, so nested(2, "[",
// "]") gives "[[]]". When the opening ends in a member name and colon, the innermost member still
// lacks its value, and the caller has to insert one before the first closing.
std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct Accepted {
  std::string text;
  std::string tree;  // the parsed tree as the writer writes it
};

TEST(JsonReader, AcceptsDocumentsAndLenientNumbers) {
  // The expected text is the writer's form, not the input's: -12.5e1 comes back as -125, and
  // 0x1p-2, which is 1 times 2 to the power -2, as 0.25. The last two cases both reach 64 levels,
  // the second with an object placed inside 63 arrays.
  const Accepted cases[] = {
      {" \t\r\n{} \n", "{}"},
      {"[]", "[]"},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"{\"a\":1,\"b\":[true,false,null],\"c\":\"x\"}",
       "{\"a\":1,\"b\":[true,false,null],\"c\":\"x\"}"},
      {"{\"a\":1,\"a\":\"two\"}", "{\"a\":1,\"a\":\"two\"}"},
      {"\"just a string\"", "\"just a string\""},
      {"-12.5e1", "-125"},
      {"+1", "1"},
      {".5", "0.5"},
      {"5.", "5"},
      {"0x10", "16"},
      {"0x1p-2", "0.25"},
      {"007", "7"},
      {"1e400", "null"},  // overflows to infinity, which the writer turns into null
      {"-Infinity", "null"},
      {"[INF,nan]", "[null,null]"},
      {"\f1", "1"},  // strtod skips its own leading blanks before the digits
      {nested(64, "[", "]"), nested(64, "[", "]")},
      {nested(63, "[", "]").insert(63, "{\"k\":7}"), nested(63, "[", "]").insert(63, "{\"k\":7}")},
  };
  for (const Accepted& c : cases) {
    bool ok = false;
    const JsonValue value = parse_json(c.text.c_str(), &ok);
    EXPECT_TRUE(ok) << c.text;
    EXPECT_EQ(canonical(value), c.tree) << c.text;
  }
}

TEST(JsonReader, RefusesMalformedTextWithANullValue) {
  // A form feed that passes before a digit is refused before a brace, and after a complete value
  // it counts as trailing text. The last two cases are one level deeper than the accepted 64; the
  // object one gets a 1 inserted before its first closing brace, so that its depth is the only
  // reason left to refuse it.
  const std::string refused[] = {
      "",
      "   ",
      "\f{}",
      "{}\f",
      "{}\v",
      "{} x",
      "{}{}",
      "[1,]",
      "[1 2]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{'a':1}",
      "{\"a\":1",
      "[1,2",
      "[",
      "]",
      "}",
      "nul",
      "tru",
      "truex",
      "falsey",
      "nullnull",
      "-",
      "+",
      ".",
      "e5",
      "\"abc",
      "\"abc\\",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\u",
      nested(65, "[", "]"),
      nested(65, "{\"a\":", "}").replace(nested(65, "{\"a\":", "}").find('}'), 0, "1"),
  };
  for (const std::string& text : refused) {
    bool ok = true;
    const JsonValue value = parse_json(text.c_str(), &ok);
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(value.kind, JsonKind::null) << text;
    // The kind alone would not show leftovers, since a node marked null could still carry children
    // from the part that was parsed.
    EXPECT_TRUE(value.elements.empty() && value.members.empty()) << text;
  }
  bool ok = true;
  // A null pointer is reported through the flag like malformed text. The call after it passes no
  // flag at all, which is allowed.
  parse_json(nullptr, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(parse_json("[1,2,").kind, JsonKind::null);  // nothing of a partial parse is kept
}

TEST(JsonReader, NumbersKeepTheirDoubleValue) {
  bool ok = false;
  const JsonValue nan = parse_json("NaN", &ok);
  ASSERT_TRUE(ok);
  // The writer turns NaN into null, so only the node itself shows that it was parsed as a number.
  EXPECT_EQ(nan.kind, JsonKind::number);
  EXPECT_TRUE(std::isnan(nan.number));
  EXPECT_EQ(parse_json("-0").number, 0.0);
  // -0.0 compares equal to 0.0, so the sign bit is the only proof that the minus was kept.
  EXPECT_TRUE(std::signbit(parse_json("-0").number));
  EXPECT_EQ(parse_json("0.1").number, 0.1);
  // This is 2^53 + 1, which a double cannot hold. It lies halfway between two doubles and rounds
  // to the even one, 2^53.
  EXPECT_EQ(parse_json("9007199254740993").number, 9007199254740992.0);
  EXPECT_EQ(parse_json("-infinity").number, -INFINITY);
}

struct Escape {
  std::string text;
  std::string bytes;
};

TEST(JsonReader, StringEscapesAndRawBytes) {
  using namespace std::string_literals;
  // The raw literals keep their backslashes, so the reader decodes them and not the compiler. A
  // backslash before a character with no escape meaning yields that character, as \q gives q.
  // U+07FF and U+0800 sit on either side of the step from two to three UTF-8 bytes. The s suffix
  // keeps the bytes after the NUL, where a plain literal would end.
  const Escape cases[] = {
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\"\\\/")", "\"\\/"},
      {R"("\q\'\ ")", "q' "},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9\u0041")",
       "\xC3\xA9"
       "A"},
      {R"("\u07ff\u0800\uffff")", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},  // each half on its own
      {R"("a\u0000b")", "a\0b"s},
      {"\"tab\there\x01\x7f\xff\"", "tab\there\x01\x7f\xff"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (const Escape& c : cases) {
    bool ok = false;
    const JsonValue value = parse_json(c.text.c_str(), &ok);
    ASSERT_TRUE(ok) << c.text;
    EXPECT_EQ(value.kind, JsonKind::string) << c.text;
    EXPECT_EQ(value.text, c.bytes) << c.text;
  }
  // Member names take the same escapes.
  const JsonValue object = parse_json(R"({"\u0041\n":1})");
  ASSERT_EQ(object.members.size(), 1u);
  EXPECT_EQ(object.members[0].name, "A\n");
}

TEST(JsonReader, TreesKeepOrderAndRepeatedNames) {
  const JsonValue value = parse_json(R"({"z":[3,"x",{"y":null}],"a":true,"z":false})");
  ASSERT_EQ(value.kind, JsonKind::object);
  ASSERT_EQ(value.members.size(), 3u);
  EXPECT_EQ(value.members[0].name, "z");
  EXPECT_EQ(value.members[1].name, "a");
  EXPECT_EQ(value.members[2].name, "z");
  const JsonValue& list = value.members[0].value;
  ASSERT_EQ(list.kind, JsonKind::array);
  ASSERT_EQ(list.elements.size(), 3u);
  EXPECT_EQ(list.elements[0].number, 3);
  EXPECT_EQ(list.elements[1].text, "x");
  EXPECT_EQ(list.elements[2].members[0].value.kind, JsonKind::null);
  // A copy owns its own tree.
  JsonValue copy = value;
  // The reference list points into value, not into copy, so its size stays 3 only if the two trees
  // share no elements.
  copy.members[0].value.elements.clear();
  EXPECT_EQ(list.elements.size(), 3u);
}

TEST(JsonReader, MemberLookupsUseTheFirstMemberOfAName) {
  // Some names repeat with different kinds: "a" is a number and then text, "flag" is text and then
  // true. The lookup settles on the first occurrence before looking at its kind, so a later one of
  // the wanted kind does not help.
  const JsonValue doc = parse_json(
      R"({"a":5,"a":"text","s":"yes","n":"5","t":true,"f":false,"t2":1,"dup":"one","dup":"two",)"
      R"("flag":"true","flag":true})");
  EXPECT_EQ(zk::member_text(doc, "a", "fallback"), "fallback");
  EXPECT_EQ(zk::member_text(doc, "s", "fallback"), "yes");
  EXPECT_EQ(zk::member_text(doc, "dup", ""), "one");
  EXPECT_EQ(zk::member_text(doc, "missing", "d"), "d");
  EXPECT_EQ(zk::member_text(doc, "A", "d"), "d");  // names are case-sensitive
  EXPECT_EQ(zk::member_number(doc, "a", -1), 5);
  // "n" holds the text "5", and text is not converted to a number, so the fallback comes back.
  EXPECT_EQ(zk::member_number(doc, "n", -1), -1);
  EXPECT_TRUE(zk::member_is_true(doc, "t"));
  EXPECT_FALSE(zk::member_is_true(doc, "f"));
  EXPECT_FALSE(zk::member_is_true(doc, "t2"));
  EXPECT_FALSE(zk::member_is_true(doc, "flag"));
  ASSERT_NE(zk::find_member(doc, "t"), nullptr);
  EXPECT_EQ(zk::find_member(doc, "nope"), nullptr);
  // Values that are not objects have no members.
  const JsonValue array = parse_json(R"([{"a":"x"}])");
  EXPECT_EQ(zk::find_member(array, "a"), nullptr);
  EXPECT_EQ(zk::member_text(array, "a", "d"), "d");
  EXPECT_EQ(zk::member_number(parse_json("7"), "a", 3), 3);
}

TEST(JsonReader, Int32MembersTruncateAndClamp) {
  const JsonValue doc = parse_json(
      R"({"w":5.9,"m":-5.9,"big":1e12,"small":-1e12,"inf":inf,"nan":nan,"s":"5","w":1})");
  // Fractions are cut toward zero, so -5.9 gives -5 where rounding down would give -6. Values
  // outside the range take the nearest limit, infinity included. NaN has no nearest limit and gets
  // the fallback 42, as text and absent names do. "w" occurs twice, and the result 5 comes from
  // the first.
  const std::pair<const char*, int32_t> cases[] = {
      {"w", 5},           {"m", -5},   {"big", INT32_MAX}, {"small", INT32_MIN},
      {"inf", INT32_MAX}, {"nan", 42}, {"s", 42},          {"missing", 42},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(zk::member_int32(doc, name, 42), want) << name;
}

}  // namespace
