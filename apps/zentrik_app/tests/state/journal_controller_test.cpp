// The run journal at start-up: the first use of the journal controller deletes what an
// interrupted run left behind and never fails the start.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_host_support.h"
#include "run/journal.h"
#include "state/host/app_container.h"
#include "state/run/journal_controller.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

TEST(JournalController, TheFirstUseDeletesALeftOverJournalAndAFailureIsIgnored) {
  enum class Left { nothing, file, folder };
  struct Case {
    const char* name;
    Left left;
    bool remains;
  };
  // The last case stands for a deletion that fails: the journal's path is a folder with something
  // in it, which a plain delete refuses. The start must go on with the folder still there.
  const std::vector<Case> cases = {
      {"a journal file", Left::file, false},
      {"no journal", Left::nothing, false},
      {"a folder that cannot be deleted as a file", Left::folder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const std::string journal = JournalStore(data.path()).path();
    EXPECT_EQ(journal, data.file("run_in_progress.json"));
    if (c.left == Left::file) testing::writeBytes(journal, R"({"config": {}, "steps": []})");
    if (c.left == Left::folder) fs::create_directories(journal + "/inside");
    // A neighbouring file shows that only the journal goes, not the rest of the data folder.
    testing::writeBytes(data.file("settings.json"), "{}");
    // Each case gets a container of its own, because the clean-up belongs to the first call of
    // journal().
    AppContainer app(testing::devEnv(data.path(), std::nullopt), nullptr, nullptr);
    EXPECT_NO_THROW(app.journal());
    EXPECT_EQ(fs::exists(journal), c.remains);
    EXPECT_TRUE(fs::exists(data.file("settings.json")));
  }
}

}  // namespace
}  // namespace zentrik
