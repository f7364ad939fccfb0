// Exit codes in words and the reason text of a crashed attempt.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crash_report.h"
#include "test_support.h"

namespace zentrik {
namespace {

// Windows statuses print in hex, with words for the known ones, and a negative code is the same 32
// bits read as signed: -1073741819 + 4294967296 = 3221225477, which is 0xC0000005 again. A code of
// 128 plus a known signal number gets the signal's name. Both 135 and 138 give SIGBUS, because
// platforms number that signal 7 or 10. Neighbours without a name here, such as 140 and 160, stay
// plain exit statuses.
TEST(DescribeExit, NamesWindowsStatusesSignalsAndPlainCodes) {
  const struct {
    std::optional<int64_t> code;
    const char* text;
  } cases[] = {
      {std::nullopt, "worker lost"},
      {3221225477, "crashed (0xC0000005, access violation)"},
      {3221226505, "crashed (0xC0000409, abort / fail-fast)"},
      {3221225501, "crashed (0xC000001D, illegal instruction)"},
      {3221225725, "crashed (0xC00000FD, stack overflow)"},
      {3221226356, "crashed (0xC0000374, heap corruption)"},
      {3221225620, "crashed (0xC0000094, integer divide by zero)"},
      {3221225781, "crashed (0xC0000135, DLL not found)"},
      {2147483651, "crashed (0x80000003, breakpoint)"},
      {3221225794, "crashed (0xC0000142)"},
      {-1073741819, "crashed (0xC0000005, access violation)"},
      {-1073741515, "crashed (0xC0000135, DLL not found)"},
      {-9, "crashed (0xFFFFFFF7)"},
      {-1, "crashed (0xFFFFFFFF)"},
      {129, "crashed (SIGHUP)"},
      {134, "crashed (SIGABRT)"},
      {135, "crashed (SIGBUS)"},
      {137, "crashed (SIGKILL)"},
      {138, "crashed (SIGBUS)"},
      {139, "crashed (SIGSEGV)"},
      {141, "crashed (SIGPIPE)"},
      {143, "crashed (SIGTERM)"},
      {140, "worker exited with status 140"},
      {142, "worker exited with status 142"},
      {144, "worker exited with status 144"},
      {128, "worker exited with status 128"},
      {160, "worker exited with status 160"},
      {70, "worker exited with status 70"},
      {1, "worker exited with status 1"},
      {0, "worker exited with status 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describeExit(c.code), c.text) << (c.code ? std::to_string(*c.code) : "none");
}

TEST(CrashText, TheCauseThenTheLastTwentyScrubbedLines) {
  // A path shrinks to its last component, so the user's folder names do not reach the report, and
  // the CRLF leaves no stray carriage return.
  EXPECT_EQ(crashText(std::nullopt, 3221225477,
                      "Loading C:\\Users\\user1\\AppData\\Local\\x\\model.onnx\r\nfault\n"),
            "crashed (0xC0000005, access violation) | Loading model.onnx | fault");
  EXPECT_EQ(crashText(std::nullopt, 139, ""), "crashed (SIGSEGV)");
  // A given cause takes the place of the exit code's description, so status 0 does not show. The
  // lines holding only a space or a tab are dropped.
  EXPECT_EQ(crashText(std::string("worker did not start within 60 s"), 0, " \n\t\n tail \r"),
            "worker did not start within 60 s | tail");
  // A lone CR ends a line just as LF and CRLF do, and the empty line between b and c leaves no
  // empty part between separators.
  EXPECT_EQ(crashText(std::nullopt, std::nullopt, "a\rb\r\n\r\nc"), "worker lost | a | b | c");

  std::string thirty, expected = "worker exited with status 1";
  for (int i = 0; i < 30; ++i) {
    // Each line is followed by an empty one. Blanks must be dropped before the last twenty are
    // taken: the kept lines are then 10 to 29, whereas counting blanks would leave only ten of
    // them.
    thirty += "  at /opt/app/lib" + std::to_string(i) + ".so \n\n";
    if (i >= 10) expected += " | at lib" + std::to_string(i) + ".so";
  }
  EXPECT_EQ(crashText(std::nullopt, 1, thirty), expected);
}

// Encodes one code point as UTF-8, for example U+200B as E2 80 8B. Surrogates and values above
// 0x10FFFF are not rejected, so callers must pass valid characters.
std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(CrashText, LinesAreTrimmedOfEveryBlankPythonsStripRemoves) {
  ZK_REQUIRE_PYTHON();
  // Every character CPython's str.isspace() knows, and a few look-alikes it does not (zero-width
  // space, word joiner, byte order mark, Mongolian vowel separator, NEL's neighbour U+0084).
  std::vector<uint32_t> blanks;
  std::istringstream listed(
      testing::runPython("print(' '.join('%x' % c for c in range(0x110000) if chr(c).isspace()))"));
  for (std::string hex; listed >> hex;) blanks.push_back(std::stoul(hex, nullptr, 16));
  // Guards the loops below, which would pass without checking anything if Python had listed no
  // characters.
  ASSERT_GT(blanks.size(), 20u);
  std::vector<uint32_t> others = {0x200B, 0x2060, 0xFEFF, 0x180E, 0x84, 0xA1, 0x41};

  // One line per character: alone, around a word, and inside it. Line ends are only CR and LF;
  // characters that only Python's splitlines() would break at stay inside their line.
  std::string text;
  for (const std::vector<uint32_t>* set : {&blanks, &others})
    for (uint32_t cp : *set) {
      // These two would split the line they are put into, so they cannot be tested as characters
      // within a line.
      if (cp == '\n' || cp == '\r') continue;
      const std::string c = utf8(cp);
      // A blank character yields one kept line here, since the line with it alone vanishes; a
      // look-alike yields two. The seven look-alikes thus fill 14 of the last twenty lines and
      // leave room for only six blanks, which is why the loop further down tests each blank by
      // itself.
      text += c + "\n" + c + c + "word" + c + "word" + c + "\r\n";
    }
  // Python works on the raw byte streams, so its text layer cannot translate the line ends before
  // the split.
  const std::string expected = testing::runPython(
      "import re, sys\n"
      "text = sys.stdin.buffer.read().decode('utf-8')\n"
      "lines = [l.strip() for l in re.split('\\r\\n|\\r|\\n', text)]\n"
      "sys.stdout.buffer.write(' | '.join(['worker lost'] + [l for l in lines if l][-20:])"
      ".encode('utf-8'))\n",
      text);
  EXPECT_EQ(crashText(std::nullopt, std::nullopt, text), expected);

  // Each blank goes from both ends of a line and stays inside it; a blank line is dropped.
  for (uint32_t cp : blanks) {
    if (cp == '\n' || cp == '\r') continue;
    const std::string c = utf8(cp);
    EXPECT_EQ(crashText(std::nullopt, std::nullopt, c + c + "a" + c + "b" + c + "\n" + c),
              "worker lost | a" + c + "b")
        << std::hex << cp;
  }
  // Look-alikes count as text, so they stay at both ends of the line.
  for (uint32_t cp : others) {
    const std::string c = utf8(cp);
    EXPECT_EQ(crashText(std::nullopt, std::nullopt, c + "a" + c), "worker lost | " + c + "a" + c)
        << std::hex << cp;
  }
}

// The kind of result depends only on whether statistics are present; the reason passes through
// unchanged in both cases.
TEST(CrashText, PartialStatisticsMakeItACrashAfterPartial) {
  const AttemptResult withStats = crashResult(Json({{"ips", 2.5}}), "worker failed: x");
  const auto* after = std::get_if<AttemptCrashedAfterPartial>(&withStats);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->stats, Json({{"ips", 2.5}}));
  EXPECT_EQ(after->reason, "worker failed: x");

  const AttemptResult without = crashResult(std::nullopt, "worker lost");
  ASSERT_TRUE(std::holds_alternative<AttemptCrashed>(without));
  EXPECT_EQ(std::get<AttemptCrashed>(without).reason, "worker lost");
}

}  // namespace
}  // namespace zentrik
