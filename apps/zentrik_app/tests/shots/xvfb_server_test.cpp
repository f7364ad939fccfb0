// The Xvfb servers that window and screenshot tests start for themselves.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "xvfb_server.h"

namespace zentrik::testing {
namespace {

// Uses lstat, so the entry itself is looked at and a link would not be followed. False also covers
// a path that cannot be examined.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(XvfbServer, EachGetsAFreeDisplayAndLeavesNothingBehind) {
  XvfbServer first;
  // Both servers run at the same time, so the second has to find a display other than the first
  // one's.
  XvfbServer second("640x480x24");
  ASSERT_TRUE(first.running()) << first.error();
  ASSERT_TRUE(second.running()) << second.error();
  ASSERT_EQ(first.display().front(), ':');
  EXPECT_NE(first.display(), second.display());
  // Display ":5", for example, gives number "5", socket /tmp/.X11-unix/X5 and lock /tmp/.X5-lock.
  const std::string number = first.display().substr(1);
  const std::string socket = "/tmp/.X11-unix/X" + number;
  const std::string lock = "/tmp/.X" + number + "-lock";
  EXPECT_TRUE(exists(socket));
  // stop() hands back the raw wait status, from which exitCodeOf takes the exit code; 0 means the
  // server shut down in an orderly way.
  const std::optional<int> status = first.stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCodeOf(*status), 0);
  EXPECT_FALSE(first.running());
  EXPECT_FALSE(exists(socket));
  EXPECT_FALSE(exists(lock));
  EXPECT_FALSE(first.stop().has_value());  // once stopped, stopping again does nothing
  // Stopping one server must not touch the other.
  EXPECT_TRUE(second.running());
}

TEST(XvfbServer, AServerThatCannotStartSaysWhy) {
  // This is not a width, height and depth, so the server exits before it can report a display.
  XvfbServer broken("not-a-screen");
  EXPECT_FALSE(broken.running());
  EXPECT_TRUE(broken.display().empty());
  EXPECT_NE(broken.error().find("Xvfb gave no display number"), std::string::npos)
      << broken.error();
  EXPECT_NE(broken.error().find("its log:"), std::string::npos);
}

}  // namespace
}  // namespace zentrik::testing
