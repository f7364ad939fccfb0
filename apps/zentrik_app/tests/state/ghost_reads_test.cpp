// What start-up reads for the previous run's marks over a long history: with 2,000 quick runs
// after the last full one (whose record is gone), only the chosen run's record file is opened,
// as the kernel counts opens (inotify), not every record on the way.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>

#include "run_maps.h"
#include "state/home/ghost.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::cpuRecord;
using testing::historyEntry;
using testing::TempDir;
using testing::writeJsonFile;

// The files opened in `folder` from the watch's start, by name.
class OpenCount {
 public:
  explicit OpenCount(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenCount() { ::close(fd_); }
  bool watching() const { return fd_ >= 0 && watch_ >= 0; }
  std::map<std::string, int> counts() {
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) ++counts_[event->name];
        at += sizeof(inotify_event) + event->len;
      }
    }
    return counts_;
  }

 private:
  int fd_;
  int watch_ = -1;
  std::map<std::string, int> counts_;
};

TEST(GhostReads, AFullRunBehindTwoThousandQuickRunsCostsOneRecordRead) {
  constexpr int kQuickRuns = 2000;
  TempDir data;
  Json history = Json::array();
  history.push_back(historyEntry(data.file("gone.json"), 1.0, false));
  for (int i = 0; i < kQuickRuns; ++i) {
    const std::string name = "quick-" + std::to_string(i) + ".json";
    writeJsonFile(data.file(name), cpuRecord(1.0 + i));
    history.push_back(historyEntry(data.file(name), 1.0 + i, true));
  }
  OpenCount opens(data.path());
  ASSERT_TRUE(opens.watching());
  const Ghost ghost = ghostFromHistory(history);
  // The newest quick run, read once; no other record is opened.
  const std::string newest = "quick-" + std::to_string(kQuickRuns - 1) + ".json";
  EXPECT_TRUE(ghost.quick);
  ASSERT_EQ(ghost.score, 1.0 + (kQuickRuns - 1));
  EXPECT_EQ(opens.counts(), (std::map<std::string, int>{{newest, 1}}));
}

}  // namespace
}  // namespace zentrik
