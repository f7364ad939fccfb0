// The bounded decoder of outside JSON: what it accepts and gives back (against Python's json
// module), its depth limit, very many members, and the readers that go through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "json/pyjson.h"
#include "json/settings.h"
#include "protocol/worker_line.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::writeBytes;

// The depth counts copies of `open`, not JSON levels: nested(2, "[", "]") gives "[[0]]", but an
// `open` of "{\"k\":[" adds two levels per copy. A container passed as `inner` adds one more
// level, a plain "0" none.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "0") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// An object of `n` members "k0".."k<n-1>", then every tenth key again with a new value.
std::string manyMembers(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // For n = 40 this repeats k0, k10, k20 and k30, each with the value -1.
  for (int i = 0; i < n; i += 10) text += "\"k" + std::to_string(i) + "\":-1,";
  // Each member ends in a comma, so the last comma becomes the closing brace. With n = 0 the
  // opening brace would be overwritten instead, so n must be at least 1.
  text.back() = '}';
  return text;
}

TEST(BoundedParse, DecodesAsPythonDoesRepeatedKeysIncluded) {
  ZK_REQUIRE_PYTHON();
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": {"x": 1, "x": [2]}, "b": [true, null, 1.5, -0.0, 18446744073709551615]})",
      R"( [ "\u00e9\ud83d\ude00", {}, [], {"": ""} ] )",
      manyMembers(40),
      manyMembers(3000),
  };
  std::string input, expected;
  for (const std::string& t : texts) {
    // Python splits its input into lines, so no text may hold a raw line break. A repeated key
    // keeps its first place and takes its last value: the first text must come out as {"a": 3,
    // "b": 2}.
    input += t + "\n";
    expected += pyJsonDumps(decodeJson(t)) + "\n";
  }
  EXPECT_EQ(testing::runPython("import json, sys\n"
                               "for line in sys.stdin.read().splitlines():\n"
                               "    print(json.dumps(json.loads(line)))\n",
                               input),
            expected);
}

TEST(BoundedParse, NestingUpToTheLimitDecodesAndDeeperIsAFormatException) {
  struct Case {
    std::string text;
    bool decodes;
  };
  // The limit counts arrays and objects together. One object fewer than the limit around "[]"
  // lands exactly on it, while a full set of objects around "{}" is one level too deep.
  const std::vector<Case> cases = {
      {nested(kMaxJsonDepth, "[", "]"), true},
      {nested(kMaxJsonDepth - 1, "{\"a\":", "}", "[]"), true},
      {nested(kMaxJsonDepth + 1, "[", "]"), false},
      {nested(kMaxJsonDepth, "{\"a\":", "}", "{}"), false},
      // Far deeper than any stack would take as recursion, also unterminated.
      {nested(1000000, "[", "]"), false},
      {std::string(1000000, '['), false},
      {nested(500000, "{\"k\":[", "]}"), false},
  };
  for (const Case& c : cases) {
    // Both entry points must agree on each text: tryDecodeJson returns nothing where decodeJson
    // throws. The cut to 40 characters keeps a failure from printing megabytes.
    EXPECT_EQ(tryDecodeJson(c.text).has_value(), c.decodes) << c.text.substr(0, 40);
    if (c.decodes) continue;
    try {
      decodeJson(c.text);
      ADD_FAILURE() << "decoded " << c.text.substr(0, 40);
    } catch (const FormatException& e) {
      // The text of a million '[' ends without a closing bracket. It must be refused too, but
      // which message it gets is left open.
      if (c.text.back() == ']' || c.text.back() == '}') {
        EXPECT_EQ(e.message(), "nesting deeper than 128 levels");
      }
    }
  }
}

TEST(BoundedParse, SyntaxErrorsKeepTheParsersMessage) {
  // These cover an unclosed object, a trailing comma, a second value, empty input, ill-formed
  // UTF-8 and NaN, which Python's json module would accept.
  for (const char* text : {"{", "[1,]", "1 2", "", "\"\xff\"", "NaN"}) {
    EXPECT_FALSE(tryDecodeJson(text)) << text;
    try {
      decodeJson(text);
      ADD_FAILURE() << text;
    } catch (const FormatException& e) {
      EXPECT_THAT(e.what(), HasSubstr("FormatException: [json.exception.parse_error.")) << text;
    }
  }
}

TEST(BoundedParse, AnObjectOfAQuarterMillionMembersDecodesInOrder) {
  const int n = 250000;
  const Json value = decodeJson(manyMembers(n));
  ASSERT_EQ(value.size(), static_cast<size_t>(n));
  int i = 0;
  for (const auto& [key, member] : value.items()) {
    ASSERT_EQ(key, "k" + std::to_string(i));
    // Members 0, 10, 20 and so on were written twice, so they hold -1 but stay at their first
    // position. ASSERT stops at the first difference instead of reporting up to 250,000 of them.
    ASSERT_EQ(member, i % 10 == 0 ? Json(-1) : Json(i));
    ++i;
  }
}

TEST(BoundedParse, ReadersOfOutsideJsonRefuseDeepDocuments) {
  TempDir dir;
  const std::string deep = nested(kMaxJsonDepth + 1, "[", "]");
  // A protocol line is ignored.
  EXPECT_FALSE(decodeWorkerLine(std::string(kWorkerLinePrefix) + R"({"type":"job","cfg":)" + deep +
                                "}"));
  // A very wide but shallow line still decodes, so the refusal above does not extend to lines with
  // many members.
  EXPECT_TRUE(decodeWorkerLine(std::string(kWorkerLinePrefix) + manyMembers(100000)));
  // A manifest is a ManifestError.
  writeBytes(dir.file("manifest.json"), R"({"workloads": [{"id": "w", "gate": )" + deep + "}]}");
  try {
    loadSuite(dir.path());
    ADD_FAILURE() << "the manifest loaded";
  } catch (const ManifestError& e) {
    EXPECT_THAT(e.what(), HasSubstr("not valid UTF-8 JSON: nesting deeper than 128 levels"));
  }
  // A settings file counts as damaged: the defaults hold.
  writeBytes(dir.file("settings.json"), R"({"share_results": true, "x": )" + deep + "}");
  // Nothing is ever created at "none", so the right side is what loading gives without a file.
  EXPECT_EQ(loadSettings(dir.path()), loadSettings(dir.file("none")));
}

// A line over the limit (4 here) comes out cut to one byte more, so its reader can drop it.
TEST(BoundedParse, TheLineSplitterCutsLinesOverItsLimit) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"abcd\n"}, {"abcd"}},
      {{"abcde\nxy\n"}, {"abcde", "xy"}},
      {{"abcdefgh\n"}, {"abcde"}},
      {{"ab", "cd", "efgh", "ij\r\n", "ok\n"}, {"abcde", "ok"}},
  };
  for (const Case& c : cases) {
    // A splitter holds the unfinished line between calls of feed, so each case gets its own. In
    // the last case the pieces join to "abcdefghij"; the part after "abcde" is dropped up to the
    // line break, and "ok" then starts a fresh line.
    LineSplitter splitter(4);
    std::vector<std::string> got;
    for (const std::string& piece : c.pieces)
      for (std::string& line : splitter.feed(piece)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.pieces[0];
  }
}

}  // namespace
}  // namespace zentrik
