// The run session over the real local engine host: the real zentrik-worker, ONNX Runtime and the
// build's small pack, a quick run from the press to the opened report; a stop in the middle; and
// the failures of real set-ups (no pack, no worker, a slim build's missing components and its
// store lock held by another process).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "beat_log.h"
#include "component_store.h"
#include "engine_host_support.h"
#include "file_lock.h"
#include "install_consent.h"
#include "json/pyformat.h"
#include "json/settings.h"
#include "probe_process.h"
#include "run/history.h"
#include "run/results.h"
#include "session_app.h"
#include "state/history/history_store.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::BeatLog;
using testing::buildBin;
using testing::SessionApp;
using testing::smallPackDir;
using testing::TempDir;

const std::string kDot = "  \u00b7  ";

// The files directly in a folder of the data folder; none when it does not exist.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    out.push_back(it->path().string());
  return out;
}

class RunSessionRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(buildBin() + "/zentrik-worker")) << "the worker was not built";
    ASSERT_TRUE(fs::exists(smallPackDir() + "/manifest.json")) << "no small pack";
    acceptTerms(data_.path());
    setSetting("quick", true, data_.path());
  }

  // A quick run of a tenth of a second per measurement over ONNX Runtime, with `knobs` more.
  std::unique_ptr<SessionApp> app(std::optional<std::string> workloads = smallPackDir(),
                                  std::map<std::string, std::string> knobs = {}) {
    knobs.emplace("ZENTRIK_SECONDS", "0.1");
    knobs.emplace("ZENTRIK_BACKENDS", "onnxruntime");
    auto env = testing::devEnv(data_.path(), std::move(workloads), knobs);
    return std::make_unique<SessionApp>(env, std::make_shared<LocalEngineHost>(env));
  }

  TempDir data_;
};

TEST_F(RunSessionRoadTest, AQuickRunFromThePressToTheOpenedReport) {
  auto a = app();
  a->session();
  std::set<std::string> models, processors;
  std::vector<std::vector<ChartRow>> rowsSeen;
  std::vector<std::string> titles, telemetry;
  auto watch = a->home().watch([&](const HomeState& s) {
    models.insert(s.model);
    processors.insert(s.processor);
    if (rowsSeen.empty() || rowsSeen.back() != s.rows) rowsSeen.push_back(s.rows);
    titles.push_back(s.lastTitle);
    if (!s.telemetry.empty()) telemetry.push_back(s.telemetry.front());
  });
  BeatLog beats(a->home());

  ASSERT_EQ(a->press(), PressOutcome::started);
  ASSERT_TRUE(a->awaitEnd(std::chrono::minutes(8)));
  ASSERT_TRUE(testing::pumpUntil([&] { return !a->opened().empty(); }));
  testing::pumpFor(std::chrono::milliseconds(100));  // nothing opens twice
  const HomeState& s = a->state();
  ASSERT_EQ(a->controller().state().phase, RunPhase::complete) << s.progressText.value_or("");
  EXPECT_EQ(s.errorLog, std::nullopt) << a->lastError();

  // The plan: rows under the pack's display names, peak first; the CPU among the units.
  ASSERT_FALSE(rowsSeen.empty());
  const std::vector<ChartRow>& rows = s.rows;
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.front(), (ChartRow{"peak", "Peak (matrix)"}));
  EXPECT_NE(std::find(rows.begin(), rows.end(), ChartRow{"mobilenet_v3", "MobileNetV3-Large"}),
            rows.end());
  EXPECT_EQ(s.kindOf("cpu"), "cpu");
  // Each step showed its workload and target while it ran.
  EXPECT_TRUE(models.count("MobileNetV3-Large"));
  EXPECT_TRUE(models.count("Run complete"));
  EXPECT_TRUE(std::any_of(processors.begin(), processors.end(),
                          [](const std::string& p) { return p.find("CPU") != std::string::npos; }));
  // Entries landed with their telemetry; eligible ones are bars on the chart.
  EXPECT_TRUE(std::count(titles.begin(), titles.end(), "LAST RESULT") > 0);
  EXPECT_TRUE(std::any_of(telemetry.begin(), telemetry.end(), [](const std::string& line) {
    return line.starts_with("MobileNetV3-Large \u00b7 CPU") &&
           line.find(" TOPS") != std::string::npos && line.find(" ms") != std::string::npos;
  }));
  EXPECT_TRUE(s.stats.contains({"mobilenet_v3", "cpu"}));
  EXPECT_TRUE(s.stats.contains({"peak", "cpu"}));

  // Progress went up through the run and ended at 100; the score counted up.
  std::vector<std::string> names = beats.names();
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("progress ") && n != "progress 0" && n != "progress 100";
  }));
  EXPECT_NE(std::find(names.begin(), names.end(), "progress 100"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "trendrise"), names.end());

  // The completion: the headline of the record saved.
  const std::vector<std::string> results = filesIn(data_.file("results"));
  ASSERT_EQ(results.size(), 1u);
  const Json record = loadRecord(results.front());
  EXPECT_EQ(record.at("config").at("quick"), true);
  EXPECT_EQ(s.model, "Run complete");
  EXPECT_EQ(s.targetTitle, "ZENTRIK SCORE");
  const Json* tops = find(record.at("scores").at("zentrik"), "tops");
  ASSERT_NE(tops, nullptr);
  EXPECT_EQ(s.titleScore, asDouble(*tops));
  const std::string countUp = "countup " + pyFixed(asDouble(*tops), 1) + " TOPS";
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n.starts_with(countUp);
  })) << countUp;
  EXPECT_EQ(s.progressText->rfind("Complete" + kDot, 0), 0u) << *s.progressText;

  // Saved in the history (a quick run is not queued), the history reloaded, the report written
  // and opened once.
  EXPECT_EQ(loadHistory(data_.path()).size(), 1u);
  EXPECT_EQ(a->app().history().get().size(), 1u);
  EXPECT_TRUE(filesIn(data_.file("outbox")).empty());
  ASSERT_TRUE(s.reportPath);
  EXPECT_EQ(fs::path(*s.reportPath).parent_path(), fs::path(data_.file("reports")));
  EXPECT_TRUE(fs::is_regular_file(*s.reportPath));
  EXPECT_EQ(a->opened(), (std::vector<std::string>{*s.reportPath}));
}

TEST_F(RunSessionRoadTest, WithoutABrowserTheReportsPathIsPrintedInsteadOfOpened) {
  auto a = app(smallPackDir(), {{"ZENTRIK_NO_BROWSER", "1"}});
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(a->press(), PressOutcome::started);
  ASSERT_TRUE(a->awaitEnd(std::chrono::minutes(8)));
  const std::string notOpened = " (not opened)\n";
  std::string out;
  ASSERT_TRUE(testing::pumpUntil([&] {
    out += ::testing::internal::GetCapturedStdout();
    if (out.find(notOpened) != std::string::npos) return true;
    ::testing::internal::CaptureStdout();
    return false;
  }));
  ASSERT_EQ(a->controller().state().phase, RunPhase::complete);
  ASSERT_TRUE(a->state().reportPath);
  EXPECT_NE(out.find("Zentrik report: " + *a->state().reportPath + notOpened), std::string::npos)
      << out;
  EXPECT_TRUE(a->opened().empty());
}

TEST_F(RunSessionRoadTest, AStopInTheMiddleDiscardsTheRun) {
  auto a = app();
  a->session();
  bool entryLanded = false;
  auto watch = a->home().watch([&](const HomeState& s) {
    entryLanded = entryLanded || (s.lastTitle.starts_with("LAST RESULT") && !s.telemetryLoading);
  });
  ASSERT_EQ(a->press(), PressOutcome::started);
  ASSERT_TRUE(testing::pumpUntil([&] { return entryLanded; }, std::chrono::minutes(4)));
  a->controller().requestStop();
  ASSERT_TRUE(a->awaitEnd(std::chrono::minutes(4)));
  testing::pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(a->controller().state().phase, RunPhase::stopped);
  EXPECT_EQ(a->state().progressText, "Stopped" + kDot + "partial run discarded");
  EXPECT_EQ(a->state().model, "Idle");
  EXPECT_TRUE(filesIn(data_.file("results")).empty());
  EXPECT_TRUE(loadHistory(data_.path()).empty());
  EXPECT_TRUE(filesIn(data_.file("reports")).empty());
  EXPECT_TRUE(a->opened().empty());
  EXPECT_EQ(a->lastError(), "");
}

TEST_F(RunSessionRoadTest, FailuresOfRealSetUps) {
  const std::string busy =
      "A benchmark or another download is using the Zentrik files. Try again when it finishes.";
  const std::string noWorker = "measurement worker no-such-worker (ZENTRIK_WORKER) not found in " +
                               fs::absolute(data_.path()).string();
  // The home note shows the failure's first 77 characters and "…" when it is longer than 80.
  const std::string noWorkerNote =
      noWorker.size() > 80 ? noWorker.substr(0, 77) + "\u2026" : noWorker;
  struct Case {
    const char* name;
    bool pack;
    bool slim;
    bool childHoldsLock;
    std::map<std::string, std::string> knobs;
    std::string note;  // the note, or its beginning when `noteEnd` is given
    std::string noteEnd;
    std::string logged;  // how the failure note begins after its time
  };
  const std::vector<Case> cases = {
      {"no pack",
       false,
       false,
       false,
       {},
       "No workload pack installed",
       "",
       "run failed: Cannot open the workload pack, path = 'workloads'"},
      {"the worker missing",
       true,
       false,
       false,
       {{"ZENTRIK_WORKER", data_.file("no-such-worker")}},
       "Run failed" + kDot + noWorkerNote,
       "",
       "run failed: " + noWorker + "\nStateError: Bad state: " + noWorker + "\n"},
      {"a slim build's fresh store",
       true,
       true,
       false,
       {},
       "Run failed" + kDot,
       " files this run needs have not been downloaded",
       "run failed: "},
      {"the store lock held by another process",
       true,
       true,
       true,
       {},
       "Run failed" + kDot + busy.substr(0, 77) + "\u2026",
       "",
       "run failed: " + busy + "\nFetchBusy: " + busy + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    acceptTerms(data.path());
    std::map<std::string, std::string> knobs = c.knobs;
    std::optional<std::string> workloads;
    if (c.pack) workloads = c.slim ? ensureStorePack(data.path()) : smallPackDir();
    if (c.slim) knobs["ZENTRIK_SLIM"] = "1";
    std::optional<testing::ProbeProcess> holder;
    if (c.childHoldsLock) {
      holder.emplace(
          std::vector<std::string>{"store-lock", ComponentStore::builtIn(data.path()).lockPath()});
      ASSERT_TRUE(holder->started());
      ASSERT_EQ(holder->readLine(), "held");
    }
    auto env = testing::devEnv(data.path(), workloads, knobs);
    SessionApp a(env, std::make_shared<LocalEngineHost>(env));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(a.press(), PressOutcome::started);
    ASSERT_TRUE(a.awaitEnd());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.controller().state().phase, RunPhase::failed);
    const std::string note = a.state().progressText.value_or("");
    if (c.noteEnd.empty()) {
      EXPECT_EQ(note, c.note);
    } else {
      EXPECT_EQ(note.rfind(c.note, 0), 0u) << note;
      EXPECT_TRUE(note.ends_with(c.noteEnd)) << note;
    }
    EXPECT_EQ(note.find("Bad state"), std::string::npos);
    const std::string logged = a.lastError();
    EXPECT_EQ(logged.substr(logged.find("  ") + 2).rfind(c.logged, 0), 0u) << logged;
    EXPECT_EQ(a.state().errorLog, data.file("last_error.txt"));
    if (holder) {
      EXPECT_TRUE(holder->kill());
    }
  }
}

}  // namespace
}  // namespace zentrik
