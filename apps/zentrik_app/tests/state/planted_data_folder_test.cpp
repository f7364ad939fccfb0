// A run saved into a data folder where something was planted, as an attacker or a broken disk
// would leave it: the real run session, the real saving and report writing of the local engine
// host (the run itself played back by the scripted host), one row per planted thing, with what
// the home screen then says, what the data folder holds, and the folder outside, byte for byte.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "install_consent.h"
#include "json/pyjson.h"
#include "json/settings.h"
#include "record_fixture.h"
#include "run/history.h"
#include "run_maps.h"
#include "scripted_host.h"
#include "session_app.h"
#include "state/history/history_store.h"
#include "state/history/report_lookup.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHost;
using testing::ScriptedRun;
using testing::SessionApp;
using testing::TempDir;

const std::string kDot = "  \u00b7  ";
// Why the entries of a run that measured nothing failed.
const std::string kEntryError = "cannot write raw_0.npz: Read-only file system";

// Runs played back, saved and reported for real: keep and writeReport are the local engine
// host's.
class SavingHost : public ScriptedHost {
 public:
  explicit SavingHost(std::shared_ptr<const AppEnv> env) : real_(std::move(env)) {}

  void keep(const Json& record, std::function<void()> onDone, ErrorSink onError) override {
    real_.keep(record, std::move(onDone), std::move(onError));
  }
  void writeReport(const Json& record, std::optional<UploadState> upload,
                   std::function<void(std::optional<std::string>)> onPath) override {
    real_.writeReport(record, std::move(upload), std::move(onPath));
  }

 private:
  LocalEngineHost real_;
};

// A tmpfs of its own at a folder, for a full or read-only disk; unmounted when it goes.
class Mount {
 public:
  Mount(const std::string& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool makeReadOnly() const {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

 private:
  std::string at_;
  bool mounted_ = false;
};

// Fills the file system of `folder` to the last byte.
void fillUp(const std::string& folder) {
  const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  for (char c = 'f'; ::write(fd, &c, 1) == 1;) {
  }
  ::close(fd);
}

// Every path below `folder` (links not followed) with its bytes, or its kind when it is no file.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink())
      out[relative] = "link " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      out[relative] = readFile(entry.path().string());
    else
      out[relative] = "folder";
  }
  return out;
}

// The text with its first elapsed time ("MM:SS") written as "<t>".
std::string withoutTime(const std::string& text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i + 5 <= text.size(); ++i)
    if (digit(text[i]) && digit(text[i + 1]) && text[i + 2] == ':' && digit(text[i + 3]) &&
        digit(text[i + 4]))
      return text.substr(0, i) + "<t>" + text.substr(i + 5);
  return text;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> namesStarting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix))
      names.push_back(entry.path().filename().string());
  return names;
}

Json measuredRecord() {
  testing::RecordInput in;
  in.targets = {testing::makeTarget("cpu", "cpu", "CPU", {"cpu", "AMD Ryzen 9 7950X", ""})};
  in.entries = Json::array({testing::entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32",
                                             testing::statsOf(4.0, 270, 0.01))});
  return testing::recordOf(in);
}

Json unmeasuredRecord() {
  Json record = measuredRecord();
  record["entries"] = Json::array({Json{
      {"workload", "gemm_4096x4096x8"}, {"target", "onnxruntime:cpu"}, {"error", kEntryError}}});
  return record;
}

// Three history entries, cut in the third.
std::string cutHistory() {
  Json entries = Json::array();
  for (int i = 1; i <= 3; ++i)
    entries.push_back(testing::historyEntry("/gone/" + std::to_string(i) + ".json", i));
  const std::string whole = pyJsonDumps(entries, {.indent = 1});
  size_t third = whole.find("{", whole.find("{", whole.find("{") + 1) + 1);
  return whole.substr(0, third + 20);
}

// How the disk under the data folder is made to fail.
enum class Disk {
  fine,
  // A tmpfs filled to the last byte before the run.
  full,
  // A tmpfs made read-only while the run goes.
  readOnly,
  // The same, with the results folder a writable tmpfs of its own inside it.
  readOnlyButResults,
};

struct Row {
  const char* planted;
  // Plants into the data folder; `outside` is a folder outside with a file in it.
  std::function<void(const std::string& data, const std::string& outside)> plant;
  bool measured;
  // What the home screen's progress line says at the end, elapsed time as "<t>".
  std::string sees;
  // What the failure note holds after its time stamp, up to its trace; empty when none is
  // written.
  std::string noted;
  // How many runs the history then holds (the trend's and the reports panel's source).
  size_t historyRuns;
  // Anything more to check of the data folder.
  std::function<void(const std::string& data)> holds = [](const std::string&) {};
  Disk disk = Disk::fine;
};

class PlantedDataFolderTest : public ::testing::Test {
 protected:
  void runRow(const Row& row) {
    SCOPED_TRACE(row.planted);
    TempDir root;
    TempDir outside;
    testing::writeBytes(outside.file("victim.txt"), "someone else's file\n");
    const std::string data = root.file("data");
    fs::create_directories(data);
    std::vector<std::unique_ptr<Mount>> mounts;
    if (row.disk != Disk::fine) {
      mounts.push_back(std::make_unique<Mount>(data, "size=2m"));
      if (row.disk == Disk::readOnlyButResults)
        mounts.push_back(std::make_unique<Mount>(data + "/results", "size=2m"));
      for (const auto& mount : mounts)
        if (!mount->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    acceptTerms(data);
    setSetting("share_results", false, data);
    row.plant(data, outside.path());
    if (row.disk == Disk::full) fillUp(data);
    const std::map<std::string, std::string> before = snapshot(outside.path());

    auto env = testing::devEnv(data, std::nullopt);
    auto host = std::make_shared<SavingHost>(env);
    host->holdOutcome = true;
    host->runs.push_back(
        ScriptedRun{{}, row.measured ? measuredRecord() : unmeasuredRecord(), nullptr});
    {
      SessionApp app(env, host);
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(app.press(), PressOutcome::started);
      ASSERT_TRUE(testing::pumpUntil([&] { return !host->runConfigs.empty(); }));
      if (row.disk == Disk::readOnly || row.disk == Disk::readOnlyButResults) {
        ASSERT_TRUE(mounts.front()->makeReadOnly()) << std::strerror(errno);
      }
      host->releaseOutcome();
      ASSERT_TRUE(app.awaitEnd());
      testing::pumpFor(std::chrono::milliseconds(100));
      ::testing::internal::GetCapturedStderr();

      EXPECT_EQ(withoutTime(app.state().progressText.value_or("")), row.sees);
      const std::string note = app.lastError();
      if (row.noted.empty()) {
        EXPECT_EQ(app.state().errorLog, std::nullopt);
      } else {
        EXPECT_NE(note.find("  " + row.noted), std::string::npos) << note;
        EXPECT_EQ(app.state().errorLog, data + "/last_error.txt");
      }
      EXPECT_EQ(app.app().history().get().size(), row.historyRuns);
      EXPECT_EQ(reportRuns(data).size(), row.historyRuns);
      row.holds(data);
    }
    EXPECT_EQ(snapshot(outside.path()), before) << "something outside changed";
    while (!mounts.empty()) mounts.pop_back();
  }
};

const std::string kComplete = "Complete" + kDot + "<t>";
const std::string kUnavailable = kDot + "report unavailable";

TEST_F(PlantedDataFolderTest, EachPlantedThingIsSteppedAroundOrRefusedAndToldNeverWrittenThrough) {
  const std::string cut = cutHistory();
  const std::vector<Row> rows = {
      {"results/ a link to a folder outside",
       [](const std::string& data, const std::string& outside) {
         fs::create_directory_symlink(outside, data + "/results");
       },
       true, kComplete + kDot + "saved locally only" + kDot + "see last_error.txt",
       "saving the run failed: Cannot use a data folder that is a link, path = '", 0},
      {"reports/ a link to a folder outside",
       [](const std::string& data, const std::string& outside) {
         fs::create_directory_symlink(outside, data + "/reports");
       },
       true, kComplete + kUnavailable, "", 1,
       [](const std::string& data) {
         EXPECT_FALSE(fs::is_empty(data + "/results"));
         EXPECT_TRUE(fs::is_symlink(data + "/reports"));
       }},
      {"a folder at history_v2.json",
       [](const std::string& data, const std::string&) {
         fs::create_directories(data + "/history_v2.json/inside");
       },
       true, kComplete, "", 1,
       [](const std::string& data) {
         const auto aside = namesStarting(data, "history_v2.json.unreadable-");
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_TRUE(fs::is_directory(data + "/" + aside[0] + "/inside"));
       }},
      {"a folder at history_v2.json.tmp",
       [](const std::string& data, const std::string&) {
         fs::create_directories(data + "/history_v2.json.tmp/inside");
       },
       true, kComplete, "", 1,
       [](const std::string& data) {
         EXPECT_TRUE(fs::is_directory(data + "/history_v2.json.tmp/inside"));
       }},
      {"a history cut in its third entry",
       [&cut](const std::string& data, const std::string&) {
         testing::writeBytes(data + "/history_v2.json", cut);
       },
       true, kComplete, "", 1,
       [&cut](const std::string& data) {
         const auto aside = namesStarting(data, "history_v2.json.unreadable-");
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_EQ(readFile(data + "/" + aside[0]), cut);
       }},
      {"a hard link at last_error.txt to a file outside",
       [](const std::string& data, const std::string& outside) {
         fs::create_hard_link(outside + "/victim.txt", data + "/last_error.txt");
       },
       false, "No measurement succeeded" + kDot + "see last_error.txt",
       "no measurement succeeded:\n  gemm_4096x4096x8 on onnxruntime:cpu: " + kEntryError, 0,
       [](const std::string& data) {
         struct stat info {};
         ASSERT_EQ(::lstat((data + "/last_error.txt").c_str(), &info), 0);
         EXPECT_EQ(info.st_nlink, 1u);
       }},
  };
  for (const Row& row : rows) {
    runRow(row);
    if (HasFatalFailure()) return;
  }
}

TEST_F(PlantedDataFolderTest, AFullOrReadOnlyDiskIsToldByItsCauseWhenTheNoteCannotBeWritten) {
  const auto none = [](const std::string&, const std::string&) {};
  const std::vector<Row> rows = {
      {"a full disk", none, true,
       kComplete + kDot + "saved locally only" + kDot + "No space left on device" + kUnavailable,
       "", 0,
       [](const std::string& data) {
         // Nothing is pointed to that is not there.
         EXPECT_FALSE(fs::exists(data + "/last_error.txt"));
       },
       Disk::full},
      {"a data folder made read-only during a run that measured nothing", none, false,
       "No measurement succeeded" + kDot + kEntryError, "", 0, [](const std::string&) {},
       Disk::readOnly},
      {"a data folder made read-only during a run", none, true,
       kComplete + kDot + "saved locally only" + kDot + "Read-only file system" + kUnavailable, "",
       0, [](const std::string&) {}, Disk::readOnly},
      {"a data folder made read-only during a run, its results folder writable", none, true,
       kComplete + kDot + "saved locally only" + kDot + "Read-only file system" + kUnavailable, "",
       0,
       [](const std::string& data) {
         // The run is saved; only the history lacks it.
         EXPECT_FALSE(fs::is_empty(data + "/results"));
       },
       Disk::readOnlyButResults},
  };
  for (const Row& row : rows) {
    runRow(row);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

}  // namespace
}  // namespace zentrik
