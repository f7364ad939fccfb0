// Exit codes in words and the reason text of a crashed attempt.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crash_report.h"

namespace zentrik {
namespace {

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
  EXPECT_EQ(crashText(std::nullopt, 3221225477,
                      "Loading C:\\Users\\user1\\AppData\\Local\\x\\model.onnx\r\nfault\n"),
            "crashed (0xC0000005, access violation) | Loading model.onnx | fault");
  EXPECT_EQ(crashText(std::nullopt, 139, ""), "crashed (SIGSEGV)");
  EXPECT_EQ(crashText(std::string("worker did not start within 60 s"), 0, " \n\t\n tail \r"),
            "worker did not start within 60 s | tail");
  EXPECT_EQ(crashText(std::nullopt, std::nullopt, "a\rb\r\n\r\nc"), "worker lost | a | b | c");

  std::string thirty, expected = "worker exited with status 1";
  for (int i = 0; i < 30; ++i) {
    thirty += "  at /opt/app/lib" + std::to_string(i) + ".so \n\n";
    if (i >= 10) expected += " | at lib" + std::to_string(i) + ".so";
  }
  EXPECT_EQ(crashText(std::nullopt, 1, thirty), expected);
}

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
