// Opening a report page through the desktop: no file means no question asked and nothing
// written; a file is handed over as its file address; a refusal is said on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "folder_names.h"
#include "screens/app/open_report_file.h"
#include "test_support.h"
#include "url_recorder.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(OpenReportFile, OnlyAFileIsHandedToTheDesktop) {
  TempDir data;
  testing::writeBytes(data.file("page.html"), "<html></html>");
  fs::create_directory(data.file("reports"));
  fs::create_symlink(data.file("gone.html"), data.file("dangling.html"));
  struct Case {
    const char* name;
    std::string path;
    bool opened;
  };
  const Case cases[] = {
      {"a page", data.file("page.html"), true},
      {"no file", data.file("missing.html"), false},
      {"a folder", data.file("reports"), false},
      {"a link to nothing", data.file("dangling.html"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = testing::namesUnder(data.path());
    testing::UrlRecorder files("file");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(openReportFile(c.path), c.opened);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(files.opened.size(), c.opened ? 1u : 0u);
    if (c.opened) {
      EXPECT_EQ(files.opened[0].toLocalFile().toStdString(), fs::absolute(c.path).string());
      EXPECT_TRUE(files.opened[0].isLocalFile());
    }
    EXPECT_EQ(testing::namesUnder(data.path()), before) << "nothing is written";
  }
}

TEST(OpenReportFile, ADesktopWithoutAnOpenerIsSaidOnStandardError) {
  // The offscreen platform opens nothing: its answer is false.
  TempDir data;
  testing::writeBytes(data.file("page.html"), "<html></html>");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(openReportFile(data.file("page.html")));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.ends_with("\nZentrik: no application opened " + data.file("page.html") + "\n"))
      << said;
}

}  // namespace
}  // namespace zentrik
