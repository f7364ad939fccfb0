// The run session over an engine host that plays back scripted runs: what a press resets, how
// each run event lands on the home screen, how a run ends (failed, stopped, nothing measured,
// complete with its headline), the failure note, diagnostics and the plan preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "beat_log.h"
#include "component_store.h"
#include "downloader.h"
#include "engine_host_support.h"
#include "install_consent.h"
#include "json/settings.h"
#include "run/results.h"
#include "run_maps.h"
#include "scripted_host.h"
#include "session_app.h"
#include "state/history/history_store.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::BeatLog;
using testing::entryMap;
using testing::historyEntry;
using testing::ScriptedHost;
using testing::ScriptedRun;
using testing::SessionApp;
using testing::stepMap;
using testing::TempDir;
using testing::writeJsonFile;

// This separator has two spaces on each side of the dot. Labels such as "MobileNet v3 · dGPU" use
// one space and spell the dot out, so the two forms cannot replace each other in the exact
// comparisons below.
const std::string kDot = "  \u00b7  ";

// A record of a run that measured one CPU entry, with the headline `main` (none: no "zentrik").
Json recordWith(std::optional<Json> main, bool comparable = true) {
  // Without a headline "scores" stays an empty object rather than null, and the record still
  // counts as measured because of its one entry.
  Json scores = Json::object();
  if (main) scores["zentrik"] = *main;
  return Json{{"id", uuid4()},
              {"stopped", false},
              {"config", {{"mode", "benchmark"}, {"quick", false}}},
              {"targets", Json::array({Json{{"id", "onnxruntime:cpu"}, {"role", "cpu"}}})},
              {"entries", Json::array({entryMap("w", "onnxruntime:cpu", "cpu", 3.0)})},
              {"scores", scores},
              {"comparable", comparable}};
}

// Target and role match the single target and entry of recordWith. The settled line shows the role
// and precision in capitals, as in "CPU FP32".
Json cpuHeadline(double tops) {
  return Json{{"tops", tops},
              {"target", "onnxruntime:cpu"},
              {"role", "cpu"},
              {"precision", "fp32"},
              {"stable", true}};
}

// The text with its first elapsed time ("MM:SS") written as "<t>".
std::optional<std::string> withoutTime(const std::optional<std::string>& text) {
  // A missing text stays missing, so a line that was not set cannot pass for one with an empty
  // time.
  if (!text) return text;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The bound keeps t[i + 4] inside the text, and a text shorter than five characters skips the
  // loop. For "Complete  ·  00:07" the match starts at the first 0 and gives "Complete  ·  <t>",
  // so expectations do not depend on how long the run took.
  for (size_t i = 0; i + 5 <= text->size(); ++i) {
    const std::string& t = *text;
    if (digit(t[i]) && digit(t[i + 1]) && t[i + 2] == ':' && digit(t[i + 3]) && digit(t[i + 4]))
      return t.substr(0, i) + "<t>" + t.substr(i + 5);
  }
  // A text with no time in it comes back unchanged, so an expected "<t>" then fails the comparison
  // and shows the real line.
  return text;
}

// Builds a shared, constant engine event from its constructor arguments. E has to be named at the
// call because nothing in the arguments lets it be deduced.
template <class E, class... Args>
EngineEventPtr event(Args&&... args) {
  return std::make_shared<const E>(std::forward<Args>(args)...);
}

// Gives each test a data folder, a pack folder and a scripted host. The folders last for the whole
// test, so containers made one after another see the same files, while app() puts a new host in
// place each time. Script runs, holds and failures after calling app(), or they land on the
// previous host.
class RunSessionTest : public ::testing::Test {
 protected:
  // A container over a data folder whose terms are accepted, with a pack folder unless told.
  std::unique_ptr<SessionApp> app(bool withPack = true, bool termsAccepted = true) {
    // Acceptance is written to the data folder, so it lasts for later containers of the same test.
    // Passing false only leaves it unwritten; it does not take back an earlier acceptance.
    if (termsAccepted) acceptTerms(data_.path());
    host_ = std::make_shared<ScriptedHost>();
    // Answers each report request with the same path, whatever the record. No file is written
    // there, so tests can check the path and that it was opened, but not a report's contents. A
    // test that wants no report sets this function to null.
    host_->report = [this](const Json&, const std::optional<UploadState>&) {
      return std::optional<std::string>(data_.file("report.html"));
    };
    // The pack folder is an empty temporary folder: the plan and results come from the scripted
    // host, so only the presence of a pack path matters to these tests.
    return std::make_unique<SessionApp>(
        testing::devEnv(data_.path(), withPack ? std::optional(pack_.path()) : std::nullopt),
        host_);
  }

  // Holds the settings, the history, the failure note and the run journal. Table tests reuse it
  // for all their cases, which is why they remove or rewrite those files at the start of each one.
  TempDir data_;
  TempDir pack_;
  // Shared with the container, so a test can still add runs and read what was recorded after the
  // container is built.
  std::shared_ptr<ScriptedHost> host_;
};

TEST_F(RunSessionTest, WithTheTermsNotAcceptedAPressIsIgnoredAndNoHomeTextChanges) {
  auto a = app(true, false);
  a->session();
  a->home().change({.errorLog = std::string("/old/log"), .progressText = std::string("before")});
  // A copy taken before the press, so the comparison below is with the old values and covers the
  // whole state, not just the two texts set above.
  const HomeState before = a->state();
  EXPECT_EQ(a->press(), PressOutcome::ignored);
  // The outcome is "ignored", yet the phase still moves to failed: the refusal shows on the button
  // and not in the home texts.
  EXPECT_EQ(a->controller().state().phase, RunPhase::failed);
  EXPECT_EQ(a->state(), before);
  // An accepted press starts its run only after it has returned, so an immediate check would pass
  // even if a run were on its way. The short pump gives such a run time to reach the host.
  testing::pumpFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(host_->runConfigs.empty());
}

TEST_F(RunSessionTest, APressResetsTheRunsTextsAndStartsTheConfiguredRun) {
  // Saved before the container is built, so that the press finds it and the host receives a quick
  // configuration.
  setSetting("quick", true, data_.path());
  auto a = app();
  a->session();
  // Fills the fields a press has to clear with values from an earlier run; otherwise the checks
  // for nullopt below could pass on fields that were empty from the start.
  a->home().change({.telemetryColor = 0xFF112233u,
                    .errorLog = std::string("/old/log"),
                    .uploadNote = std::string("sent"),
                    .progressText = std::string("old"),
                    .titleScore = 3.5,
                    .boxNote = std::string("box")});
  EXPECT_EQ(a->press(), PressOutcome::started);
  const HomeState& s = a->state();
  EXPECT_EQ(s.errorLog, std::nullopt);
  EXPECT_EQ(s.uploadNote, std::nullopt);
  EXPECT_EQ(s.progressText, std::nullopt);
  EXPECT_EQ(s.titleScore, std::nullopt);
  EXPECT_EQ(s.boxNote, std::nullopt);
  EXPECT_EQ(s.telemetryColor, std::nullopt);
  EXPECT_TRUE(s.telemetryLoading);
  EXPECT_EQ(s.targetTitle, "TARGET");
  EXPECT_EQ(s.lastTitle, "LAST RESULT");
  // The run itself begins after the press has returned.
  EXPECT_TRUE(host_->runConfigs.empty());
  // Stops the test if the run does not begin, since front() on an empty list is undefined.
  ASSERT_TRUE(testing::pumpUntil([&] { return !host_->runConfigs.empty(); }));
  EXPECT_TRUE(host_->runConfigs.front().quick);
  // The minimum measuring time of 1.0 s goes with the quick setting saved at the top of the test.
  EXPECT_EQ(host_->runConfigs.front().measure.minSeconds, 1.0);
  // The stop query follows the run button's phase.
  EXPECT_FALSE(host_->stopQuery());
  // One request to the controller has to reach both readers: the query the host was handed for the
  // run and the session's own shouldStop().
  a->controller().requestStop();
  EXPECT_TRUE(host_->stopQuery());
  EXPECT_TRUE(a->session().shouldStop());
}

TEST_F(RunSessionTest, AFailedRunShowsItsNoteAndWritesTheFailureNote) {
  // This text has 87 characters, over the limit of 80, so the home note keeps the first 77, which
  // end in "when it", and adds "…". The note file holds it whole.
  const std::string busy =
      "A benchmark or another download is using the Zentrik files. Try again when it finishes.";
  // Sits exactly on the limit: 80 characters are shown whole, and the case with one more is cut to
  // 77 and an ellipsis.
  const std::string eighty(80, 'e');
  struct Case {
    const char* name;
    bool withPack;
    std::exception_ptr failure;
    std::string note;
    std::string logged;  // what follows "run failed: " in the note file
  };
  // The cases fix three rules for the home note. A file-system failure without a pack becomes "No
  // workload pack installed"; with a pack it is shown whole, even at 90 characters. Other failures
  // show their first line, cut when it is longer than 80. The note file keeps the full message,
  // then the same message again after the error's type name. For a StateError only that second
  // line carries "Bad state: ".
  const std::vector<Case> cases = {
      {"no workload pack", false,
       std::make_exception_ptr(FileSystemError("Cannot open file, path = 'workloads'")),
       "No workload pack installed",
       "Cannot open file, path = 'workloads'\nFileSystemException: Cannot open file, path = "
       "'workloads'\n"},
      {"another file-system failure, shown whole", true,
       std::make_exception_ptr(FileSystemError(std::string(90, 'f'))),
       "Run failed" + kDot + std::string(90, 'f'),
       std::string(90, 'f') + "\nFileSystemException: " + std::string(90, 'f') + "\n"},
      {"the busy store", true, std::make_exception_ptr(FetchBusy()),
       "Run failed" + kDot + busy.substr(0, 77) + "\u2026", busy + "\nFetchBusy: " + busy + "\n"},
      {"the worker missing, without the state prefix", true,
       std::make_exception_ptr(StateError(
           "measurement worker (zentrik-worker or zentrik-cli) not found next to the app")),
       "Run failed" + kDot +
           "measurement worker (zentrik-worker or zentrik-cli) not found next to the app",
       "measurement worker (zentrik-worker or zentrik-cli) not found next to the app\nStateError: "
       "Bad state: measurement worker (zentrik-worker or zentrik-cli) not found next to the app\n"},
      {"missing components", true, std::make_exception_ptr(MissingComponents(12)),
       "Run failed" + kDot + "12 files this run needs have not been downloaded",
       "12 files this run needs have not been downloaded\nMissingComponents: 12 files this run "
       "needs have not been downloaded\n"},
      {"80 characters, shown whole", true, std::make_exception_ptr(ManifestError(eighty)),
       "Run failed" + kDot + eighty, eighty + "\nManifestError: " + eighty + "\n"},
      {"81 characters, cut", true, std::make_exception_ptr(ManifestError(eighty + "!")),
       "Run failed" + kDot + std::string(77, 'e') + "\u2026",
       eighty + "!\nManifestError: " + eighty + "!\n"},
      {"several lines: the first on screen, all in the file", true,
       std::make_exception_ptr(ManifestError("first line\nsecond line\nthird")),
       "Run failed" + kDot + "first line",
       "first line\nsecond line\nthird\nManifestError: first line\nsecond line\nthird\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder is shared by the cases, so a note left by the previous one could be mistaken
    // for this one's. Removing a file that does not exist is not an error.
    fs::remove(data_.file("last_error.txt"));
    // Plants the journal of a run in progress, so that the check below proves a failed run removes
    // it rather than finding it absent.
    testing::writeBytes(data_.file("run_in_progress.json"), "{}");
    auto a = app(c.withPack);
    BeatLog beats(a->home());
    // A scripted run holds its events, its record and its failure. Here there are no events and no
    // record, so the run ends with the exception alone.
    host_->runs.push_back(ScriptedRun{{}, std::nullopt, c.failure});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(a->press(), PressOutcome::started);
    ASSERT_TRUE(a->awaitEnd());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const HomeState& s = a->state();
    EXPECT_EQ(a->controller().state().phase, RunPhase::failed);
    EXPECT_EQ(s.progressText, c.note);
    EXPECT_EQ(s.model, "Idle");
    EXPECT_EQ(s.processor, "\u2014");
    EXPECT_EQ(s.lastTitle, "LAST RUN");
    // No history is written in this test, so the return to the idle screen finds no last run to
    // describe.
    EXPECT_EQ(s.telemetry, (std::vector<std::string>{"no runs yet"}));
    EXPECT_FALSE(s.telemetryLoading);
    EXPECT_EQ(s.errorLog, data_.file("last_error.txt"));
    const std::string logged = a->lastError();
    // The note starts with its time followed by two spaces. Cutting after the first pair of spaces
    // leaves the part that is the same on each run.
    EXPECT_EQ(logged.substr(logged.find("  ") + 2), "run failed: " + c.logged);
    // Standard error receives the same text as the file, time included.
    EXPECT_EQ(err, logged);
    EXPECT_FALSE(fs::exists(data_.file("run_in_progress.json"))) << "the journal stays";
    // An exact list, so an extra or reordered beat fails too: a failure flashes the line and puts
    // progress back to 0, with no count-up or burst.
    EXPECT_EQ(beats.names(),
              (std::vector<std::string>{"flash progress fff4f5f7>ff9a9aa3 0.9", "progress 0"}));
    EXPECT_TRUE(host_->kept.empty());
  }
}

TEST_F(RunSessionTest, ARunEndsWithoutSavingWhenStoppedOrWhenNothingWasMeasured) {
  // The record has a measured entry and a valid headline, so the stop mark is the only thing that
  // can keep it from being saved.
  Json stopped = recordWith(cpuHeadline(5.0));
  stopped["stopped"] = true;
  Json nothing = recordWith(cpuHeadline(5.0));
  Json failedEntry = entryMap("w", "onnxruntime:cpu", "cpu", 1.0);
  failedEntry.erase("stats");
  failedEntry["error"] = "the session did not open";
  // Null statistics count as not measured. With no error text either, the entry is listed as "no
  // result".
  Json nullStats = entryMap("peak_x", "onnxruntime:npu", "npu", 1.0);
  nullStats["stats"] = nullptr;
  // The third item is not an object. It must neither break the listing nor add to it: the expected
  // note names just the two real entries.
  nothing["entries"] = Json::array({failedEntry, nullStats, "not a map"});
  Json noEntries = recordWith(cpuHeadline(5.0));
  // A record without the "entries" key is treated as having measured nothing. Its note is the
  // heading followed by an empty line.
  noEntries.erase("entries");
  struct Case {
    const char* name;
    Json record;
    bool stopFirst;  // the stop was asked for while the run went on
    RunPhase phase;
    std::string note;
    std::string logged;  // the failure note's text after the time, "" for no note
  };
  const std::vector<Case> cases = {
      {"a stopped record", stopped, false, RunPhase::stopped,
       "Stopped" + kDot + "partial run discarded", ""},
      {"a stop asked for, the record not marked", recordWith(cpuHeadline(5.0)), true,
       RunPhase::stopped, "Stopped" + kDot + "partial run discarded", ""},
      {"every entry failed", nothing, false, RunPhase::failed,
       "No measurement succeeded" + kDot + "see last_error.txt",
       "no measurement succeeded:\n  w on onnxruntime:cpu: the session did not open\n  peak_x on "
       "onnxruntime:npu: no result\n"},
      {"no entries at all", noEntries, false, RunPhase::failed,
       "No measurement succeeded" + kDot + "see last_error.txt", "no measurement succeeded:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data_.file("last_error.txt"));
    auto a = app();
    host_->runs.push_back(ScriptedRun{{}, c.record, nullptr});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(a->press(), PressOutcome::started);
    if (c.stopFirst) {
      // Setting the hold after the press still works because the run begins only once the press
      // has returned. The order matters: wait until the run has started, ask for the stop, then
      // let the record through, so that the record arrives at a session already stopping.
      host_->holdOutcome = true;
      ASSERT_TRUE(testing::pumpUntil([&] { return !host_->runConfigs.empty(); }));
      a->controller().requestStop();
      host_->releaseOutcome();
    }
    ASSERT_TRUE(a->awaitEnd());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->controller().state().phase, c.phase);
    EXPECT_EQ(a->state().progressText, c.note);
    // Neither a stopped run nor one without a measurement reaches the keeping step or asks for a
    // report.
    EXPECT_TRUE(host_->kept.empty());
    EXPECT_TRUE(host_->reportsAsked.empty());
    const std::string logged = a->lastError();
    // A stop is not a failure, so it writes no note and gives the home screen no link to one.
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
      EXPECT_EQ(a->state().errorLog, std::nullopt);
    } else {
      EXPECT_EQ(logged.substr(logged.find("  ") + 2), c.logged);
      EXPECT_EQ(a->state().errorLog, data_.file("last_error.txt"));
    }
  }
}

TEST_F(RunSessionTest, ACompletedRunSettlesItsScoreAgainstTheHistory) {
  const std::string base = "Zentrik  55.0 TOPS  \u00b7  CPU FP32";
  const std::string record50 = data_.file("r50.json");
  writeJsonFile(record50, recordWith(cpuHeadline(50.0)));
  // The score of 70.0 belongs to another score version, so 55.0 is not compared with it: the line
  // has no percentage and no "best", only "new score version".
  Json otherVersion = historyEntry(record50, 70.0);
  otherVersion["score_version"] = "3.2";
  // If this 500.0 counted, 55.0 could not be a new best. It stands before the comparable 50.0 in
  // the first case to show that it is passed over.
  Json notComparableEarlier = historyEntry(record50, 500.0, false, "2025-01-01", false);
  struct Case {
    const char* name;
    Json history;
    Json record;
    std::vector<std::string> lines;  // the count-up's candidates; none expected when empty
    bool best;
  };
  // The change is measured against the last comparable run in the list: 55.0 / 50.0 gives +10.0%,
  // and 55.0 / 61.11 gives -10.0%, the older 40.0 playing no part. The candidates run from the
  // longest to the shortest, and each ends with the bare base line.
  const std::vector<Case> cases = {
      {"55.0 after 50.0: a new best, 10 % up",
       Json::array({notComparableEarlier, historyEntry(record50, 50.0)}),
       recordWith(cpuHeadline(55.0)),
       {base + kDot + "+10.0%" + kDot + "best", base + kDot + "new best",
        "Zentrik 55.0 TOPS \u00b7 best", base},
       true},
      {"10 % below the previous run",
       Json::array({historyEntry(record50, 40.0), historyEntry(record50, 61.11111111111111)}),
       recordWith(cpuHeadline(55.0)),
       {base + kDot + "-10.0% vs prev", base + kDot + "-10.0%", "Zentrik 55.0 TOPS \u00b7 -10%",
        base},
       false},
      {"not comparable",
       Json::array({historyEntry(record50, 50.0)}),
       recordWith(cpuHeadline(55.0), false),
       {base + kDot + "not comparable", base},
       false},
      {"the first run of a new score version",
       Json::array({otherVersion}),
       recordWith(cpuHeadline(55.0)),
       {base + kDot + "new score version", base},
       false},
      {"a first run with nothing before it",
       Json::array(),
       recordWith(cpuHeadline(55.0)),
       {base},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the container is built, replacing the history of the previous case.
    writeJsonFile(data_.file("history_v2.json"), c.history);
    auto a = app();
    a->session();
    a->home().preview(Json::array({stepMap("w", "W", "onnxruntime:cpu", "cpu")}), std::nullopt);
    a->home().setStatus("CPU", "cpu", "W");
    BeatLog beats(a->home());
    host_->runs.push_back(ScriptedRun{{}, c.record, nullptr});
    ASSERT_EQ(a->press(), PressOutcome::started);
    ASSERT_TRUE(a->awaitEnd());
    // The report opens after the run's end has been reported, so it needs a wait of its own.
    ASSERT_TRUE(testing::pumpUntil([&] { return !a->opened().empty(); }));
    const CountUpBeat* countUp = nullptr;
    // Beats are variants of several kinds; this keeps the last count-up and passes over the rest.
    for (const Beat& beat : beats.beats())
      if (const auto* found = std::get_if<CountUpBeat>(&beat)) countUp = found;
    ASSERT_NE(countUp, nullptr);
    EXPECT_EQ(countUp->lines, c.lines);
    EXPECT_EQ(countUp->newBest, c.best);
    EXPECT_EQ(countUp->text, "55.0 TOPS");
    EXPECT_FALSE(countUp->partial);
  }
}

TEST_F(RunSessionTest, TheSavingSequenceOfACompletedRun) {
  writeJsonFile(data_.file("history_v2.json"), Json::array());
  auto a = app();
  a->session();
  a->home().preview(Json::array({stepMap("w", "W", "onnxruntime:cpu", "cpu")}), std::nullopt);
  // Holds the host inside the keeping step, so that the state while saving can be examined.
  // Without it the run could pass through that state between two pumps.
  host_->holdKeep = true;
  // A score with two decimals tells the two uses apart: the title keeps 12.34, while the count-up
  // shows it rounded to 12.3.
  Json record = recordWith(cpuHeadline(12.34));
  // The step makes a unit active and flashes the model in the CPU's colour, so the cleared unit
  // checked below is a real change.
  host_->runs.push_back(ScriptedRun{
      {event<StepEvent>(0, stepMap("w", "W", "onnxruntime:cpu", "cpu"))}, record, nullptr});
  BeatLog beats(a->home());
  ASSERT_EQ(a->press(), PressOutcome::started);
  // The host notes the record on entering the step and then waits, so a non-empty list means that
  // saving is under way.
  ASSERT_TRUE(testing::pumpUntil([&] { return !host_->kept.empty(); }));

  // Saving: the button's phase is complete, presses are ignored, the line says so.
  EXPECT_EQ(a->controller().state().phase, RunPhase::complete);
  EXPECT_TRUE(a->controller().saving());
  EXPECT_EQ(a->controller().press(), PressOutcome::ignored);
  const HomeState& s = a->state();
  EXPECT_EQ(withoutTime(s.progressText), "Complete" + kDot + "<t>" + kDot + "Saving\u2026");
  EXPECT_EQ(s.model, "Run complete");
  EXPECT_EQ(s.processor, "\u2014");
  EXPECT_EQ(s.targetTitle, "ZENTRIK SCORE");
  EXPECT_EQ(s.lastTitle, "LAST RUN");
  EXPECT_EQ(s.titleScore, 12.34);
  EXPECT_FALSE(s.titlePartial);
  EXPECT_EQ(s.activeUnit, std::nullopt);
  EXPECT_FALSE(s.telemetryLoading);
  // The record is handed over for keeping just as the engine delivered it.
  EXPECT_EQ(host_->kept.front(), record);

  // History written meanwhile, as keeping a run does: the reload after saving reads it.
  writeJsonFile(data_.file("history_v2.json"),
                Json::array({historyEntry(data_.file("x.json"), 12.34)}));
  host_->releaseKeep();
  ASSERT_TRUE(a->awaitEnd());
  ASSERT_TRUE(testing::pumpUntil([&] { return !a->opened().empty(); }));
  EXPECT_EQ(withoutTime(a->state().progressText), "Complete" + kDot + "<t>");
  EXPECT_EQ(a->state().reportPath, data_.file("report.html"));
  // The history was an empty list when the run started, so one entry here proves that it was read
  // again after saving.
  EXPECT_EQ(a->app().history().get().size(), 1u);
  EXPECT_EQ(a->opened(), (std::vector<std::string>{data_.file("report.html")}));
  ASSERT_EQ(host_->reportsAsked.size(), 1u);
  EXPECT_FALSE(host_->reportsAsked.front().has_value()) << "the first report has no upload state";
  // The order is part of the check: the step's flash, progress to 100, the two completion flashes,
  // then the count-up, burst and rising trend.
  EXPECT_EQ(beats.names(),
            (std::vector<std::string>{"flash model ff4fc3f7>fff4f5f7 1", "progress 100",
                                      "flash progress ff3b9bff>ff9a9aa3 1",
                                      "flash model ff3b9bff>fff4f5f7 1", "countup 12.3 TOPS",
                                      "burst ff4fc3f7 26x1", "trendrise"}));
  // Presses are taken again: a new run starts.
  host_->holdKeep = false;
  // Pressing was refused during saving; after awaitEnd the controller accepts it again.
  EXPECT_EQ(a->controller().press(), PressOutcome::started);
}

TEST_F(RunSessionTest, SavingOrReportFailuresChangeTheSavedLine) {
  struct Case {
    const char* name;
    bool keepFails;
    bool reportWritten;
    std::string line;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"keeping fails: saved locally only, the report still written", true, true,
       "Complete" + kDot + "<t>" + kDot + "saved locally only" + kDot + "see last_error.txt", true},
      {"no report", false, false, "Complete" + kDot + "<t>" + kDot + "report unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data_.file("last_error.txt"));
    auto a = app();
    a->session();
    // An older report path shows the difference between the cases: a written report replaces it,
    // and a run without a report leaves it in place.
    a->home().change({.reportPath = std::string("/older/latest_report.html")});
    // Only the keeping step fails. The run still ends as complete, and its report is still written
    // and opened.
    if (c.keepFails) host_->keepFailure = std::make_exception_ptr(FileSystemError("disk full"));
    if (!c.reportWritten) host_->report = nullptr;
    host_->runs.push_back(ScriptedRun{{}, recordWith(cpuHeadline(2.0)), nullptr});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(a->press(), PressOutcome::started);
    ASSERT_TRUE(a->awaitEnd());
    // The upload after the run ends with nothing to send; then the report opens, or not.
    if (c.opened)
      EXPECT_TRUE(testing::pumpUntil([&] { return !a->opened().empty(); }));
    else
      testing::pumpFor(std::chrono::milliseconds(300));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(withoutTime(a->state().progressText), c.line);
    EXPECT_EQ(a->state().reportPath,
              c.reportWritten ? data_.file("report.html") : "/older/latest_report.html");
    EXPECT_EQ(a->opened().size(), c.opened ? 1u : 0u);
    const std::string logged = a->lastError();
    if (c.keepFails) {
      // The heading differs from "run failed: " because the measurements themselves succeeded.
      EXPECT_EQ(logged.substr(logged.find("  ") + 2),
                "saving the run failed: disk full\nFileSystemException: disk full\n");
      EXPECT_EQ(a->state().errorLog, data_.file("last_error.txt"));
    } else {
      // A missing report changes the saved line but writes no failure note.
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(RunSessionTest, WithoutAHeadlineTheLineSaysWhyAndNothingCountsUp) {
  struct Case {
    Json scores;
    std::string line;
  };
  // The two reasons are told apart by the scores: with none at all the peak test did not run,
  // while a target whose peak has a null "tops" ran it without a usable result.
  const std::vector<Case> cases = {
      {Json::object(), "Zentrik  \u2014  \u00b7  peak test did not run"},
      {Json{{"targets", {{"onnxruntime:cpu", {{"peak", {{"tops", nullptr}}}}}}}},
       "Zentrik  \u2014  \u00b7  no peak result with verified math"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto a = app();
    Json record = recordWith(std::nullopt);
    // Replaces the whole scores object, so the reason shown depends only on what the case puts
    // there.
    record["scores"] = c.scores;
    host_->runs.push_back(ScriptedRun{{}, record, nullptr});
    BeatLog beats(a->home());
    ASSERT_EQ(a->press(), PressOutcome::started);
    ASSERT_TRUE(a->awaitEnd());
    EXPECT_EQ(a->controller().state().phase, RunPhase::complete);
    EXPECT_EQ(a->state().titleScore, std::nullopt);
    EXPECT_TRUE(a->state().titlePartial);
    EXPECT_EQ(a->state().telemetry, (std::vector<std::string>{c.line}));
    // With no headline there is no unit to take a colour from, and the line uses the plain text
    // colour.
    EXPECT_EQ(a->state().telemetryColor, palette().text);
    for (const std::string& name : beats.names()) EXPECT_FALSE(name.starts_with("countup")) << name;
  }
}

TEST_F(RunSessionTest, RunEventsBecomeTheHomeScreensRowsStatusBarsAndTelemetry) {
  auto a = app();
  a->session();
  // Two cards of the same model, nv#0 and nv#1, form one unit "nv" on the chart, labelled "dGPU
  // ×2". Four steps therefore give two units, CPU and nv, and two rows, the peak workload going
  // under the shared "peak" row.
  const Json plan = Json::array({
      stepMap("peak_int8", "Peak int8", "onnxruntime:cpu", "cpu", "", "peak"),
      stepMap("mobilenet_v3", "MobileNet v3", "onnxruntime:cpu", "cpu"),
      stepMap("mobilenet_v3", "MobileNet v3", "onnxruntime:cuda-gpu-0", "gpu", "nv#0", "network",
              "NVIDIA GeForce RTX 4090"),
      stepMap("mobilenet_v3", "MobileNet v3", "onnxruntime:cuda-gpu-1", "gpu", "nv#1", "network",
              "NVIDIA GeForce RTX 4090"),
  });
  // The press puts the session into a run. From here the events are passed straight to onEvent, so
  // each assertion sees the effect of a single event.
  ASSERT_EQ(a->press(), PressOutcome::started);
  // Counts notifications from after the press. A plan has to arrive as one change, and the same
  // plan again as none, so the chart is not rebuilt.
  int changes = 0;
  auto watch = a->home().watch([&](const HomeState&) { ++changes; });
  BeatLog beats(a->home());

  a->session().onEvent(event<PlanEvent>(plan));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(a->state().rows,
            (std::vector<ChartRow>{{"peak", "Peak (matrix)"}, {"mobilenet_v3", "MobileNet v3"}}));
  ASSERT_EQ(a->state().units.size(), 2u);
  EXPECT_EQ(a->state().units[1].id, "nv");
  a->session().onEvent(event<PlanEvent>(plan));  // the same plan again: the chart stays
  EXPECT_EQ(changes, 1);

  // plan[3] is the second card. The status names that card's own target, while the active unit is
  // the group "nv".
  a->session().onEvent(event<StepEvent>(2, plan[3]));
  EXPECT_EQ(a->state().processor, "onnxruntime:cuda-gpu-1 name");
  EXPECT_EQ(a->state().activeUnit, "nv");
  EXPECT_EQ(a->state().model, "MobileNet v3");
  a->session().onEvent(event<ProgressEvent>(0.25));
  // take() also empties the log, so each later call lists only the beats since the one before.
  EXPECT_EQ(beats.take(),
            (std::vector<std::string>{"flash model ffb388ff>fff4f5f7 1", "progress 25"}));

  // A provisional later attempt: its texts, but no bar.
  Json later = entryMap("mobilenet_v3", "onnxruntime:cuda-gpu-1", "gpu", 7.5,
                        {{"placement", {{"accel_pct", 99.4}}}});
  // A provisional entry is one attempt of several. It updates the title and telemetry, but its
  // 7.50 must not become a bar until the final entry arrives.
  later["provisional"] = true;
  later["attempt"] = 3;
  later["attempts_planned"] = 5;
  a->session().onEvent(event<EntryEvent>(later));
  EXPECT_EQ(a->state().lastTitle, "LAST RESULT \u00b7 ATTEMPT 3 OF 5");
  const std::string head = "MobileNet v3 \u00b7 dGPU \u00d72 fp16";
  // Candidates for narrower space: the share goes first, then the latency, and the throughput
  // stays. The share of 99.4 is shown as 99%.
  EXPECT_EQ(a->state().telemetry,
            (std::vector<std::string>{
                head + "  7.50 TOPS" + kDot + "3.50 ms" + kDot + "99% on dGPU \u00d72",
                head + "  7.50 TOPS" + kDot + "3.50 ms", head + "  7.50 TOPS"}));
  EXPECT_EQ(a->state().telemetryColor, 0xFFB388FFu);
  EXPECT_FALSE(a->state().telemetryLoading);
  EXPECT_TRUE(a->state().stats.empty());
  EXPECT_EQ(beats.take(), (std::vector<std::string>{"flash telemetry ffddc9ff>ffb388ff 0.7"}));

  // The final entry of five attempts posts its bar.
  Json final =
      entryMap("mobilenet_v3", "onnxruntime:cuda-gpu-1", "gpu", 7.5,
               {{"placement", {{"accel_pct", 99.4}}}, {"attempts", Json::array({1, 2, 3, 4, 5})}});
  a->session().onEvent(event<EntryEvent>(final));
  EXPECT_EQ(a->state().lastTitle, "LAST RESULT \u00b7 MEDIAN OF 5 ATTEMPTS");
  // Bars are keyed by row and unit, so the second card's entry fills the bar of the group "nv".
  EXPECT_EQ(*a->state().stats.find({"mobilenet_v3", "nv"}), 7.5);
  EXPECT_EQ(a->state().valueText({"mobilenet_v3", "nv"}), "7.50");

  // An entry the score may not count: texts, no bar.
  Json lowResidency = entryMap("mobilenet_v3", "onnxruntime:cuda-gpu-0", "gpu", 9.0,
                               {{"placement", {{"accel_pct", 20.0}}}});
  // Only 20% of this entry ran on the accelerator. Its 9.0 is above the bar's 7.5, so the bar
  // would move if the entry were counted.
  a->session().onEvent(event<EntryEvent>(lowResidency));
  EXPECT_EQ(*a->state().stats.find({"mobilenet_v3", "nv"}), 7.5);

  // A peak entry is named after its workload and fills the peak row.
  Json peak = entryMap("peak_int8", "onnxruntime:cpu", "cpu", 1.25);
  // The texts keep the workload's own name, "Peak int8", while the bar goes to the common row
  // "peak".
  a->session().onEvent(event<EntryEvent>(peak));
  EXPECT_EQ(a->state().telemetry.front(),
            "Peak int8 \u00b7 CPU fp16  1.25 TOPS" + kDot + "3.50 ms");
  EXPECT_EQ(*a->state().stats.find({"peak", "cpu"}), 1.25);

  // Failed entries: the target's display name when a step named it, else its key.
  beats.take();
  Json failed = entryMap("mobilenet_v3", "onnxruntime:cuda-gpu-1", "gpu", 1.0);
  failed.erase("stats");
  failed["error"] = "session open failed";
  a->session().onEvent(event<EntryEvent>(failed));
  // The readable target name was learned from the step event sent earlier, not from the failed
  // entry.
  EXPECT_EQ(a->state().telemetry,
            (std::vector<std::string>{"MobileNet v3" + kDot + "onnxruntime:cuda-gpu-1 name" + kDot +
                                      "session open failed"}));
  EXPECT_EQ(a->state().telemetryColor, palette().muted);
  EXPECT_EQ(beats.take(), (std::vector<std::string>{"flash telemetry fff4f5f7>ff9a9aa3 0.7"}));
  Json unknown = failed;
  // No step named this target and the entry has no error text, so the line falls back to the
  // target's key and the word "failed".
  unknown["target"] = "litert:npu";
  unknown.erase("error");
  a->session().onEvent(event<EntryEvent>(unknown));
  EXPECT_EQ(a->state().telemetry,
            (std::vector<std::string>{"MobileNet v3" + kDot + "litert:npu" + kDot + "failed"}));

  // A log event is a line on standard output.
  ::testing::internal::CaptureStdout();
  a->session().onEvent(event<LogEvent>("pass 2 of 3"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "note: pass 2 of 3\n");
}

TEST_F(RunSessionTest, EntryTelemetryOnUnitsOfKnownAndUnknownKinds) {
  auto a = app();
  a->session();
  // The plan shows only the CPU, so the other entries below have no unit on the chart and must get
  // label and colour from their role.
  a->home().preview(Json::array({stepMap("w", "W net", "onnxruntime:cpu", "cpu")}), std::nullopt);
  struct Case {
    const char* name;
    Json entry;
    std::string first;  // the longest telemetry candidate
    Argb color;
  };
  // The share of 80% is given on purpose: a CPU entry has to leave it out.
  Json cpu = entryMap("w", "onnxruntime:cpu", "cpu", 2.0, {{"placement", {{"accel_pct", 80.0}}}});
  // Adds each optional part in turn: the share of 91%, "accuracy FAIL" for a gate that did not
  // pass, and the number of the crashed attempt.
  Json npu = entryMap("w", "onnxruntime:qnn-npu", "npu", 4.0,
                      {{"placement", {{"accel_pct", 91.0}}}, {"gate_pass", false}});
  npu["crashed_attempts"] = Json::array({Json{{"attempt", 2}}});
  // An unknown role is shown as written, in the muted colour, instead of being refused.
  Json odd = entryMap("w", "x:tpu", "tpu", 1.0);
  Json noPrecision = entryMap("w", "onnxruntime:cpu", "cpu", 2.0);
  // A null precision drops out together with its space, giving "CPU  2.00 TOPS".
  noPrecision["precision"] = nullptr;
  const std::vector<Case> cases = {
      {"a CPU entry never shows a share", cpu,
       "W net \u00b7 CPU fp16  2.00 TOPS" + kDot + "3.50 ms", 0xFF4FC3F7},
      {"an NPU the plan does not show: its role's label and colour", npu,
       "W net \u00b7 NPU fp16  4.00 TOPS" + kDot + "3.50 ms" + kDot + "91% on NPU" + kDot +
           "accuracy FAIL" + kDot + "attempt 2 crashed",
       0xFF69F0AE},
      {"a role of no known kind: muted", odd, "W net \u00b7 tpu fp16  1.00 TOPS" + kDot + "3.50 ms",
       0xFF9A9AA3},
      {"no precision", noPrecision, "W net \u00b7 CPU  2.00 TOPS" + kDot + "3.50 ms", 0xFF4FC3F7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a->session().onEvent(event<EntryEvent>(c.entry));
    EXPECT_EQ(a->state().telemetry.front(), c.first);
    EXPECT_EQ(a->state().telemetryColor, c.color);
  }
}

TEST_F(RunSessionTest, QueuedDiagnosticsRunOnceAndCancelledOnesNever) {
  // The last benchmark in the history is what a diagnostics run repeats.
  const std::string last = data_.file("last.json");
  writeJsonFile(last, recordWith(cpuHeadline(5.0)));
  writeJsonFile(data_.file("history_v2.json"), Json::array({historyEntry(last, 5.0)}));
  auto a = app();
  Json diagnostics = recordWith(cpuHeadline(5.0));
  diagnostics["config"]["mode"] = "diagnostics";
  // The host plays its runs in the order queued: the diagnostics record answers the first press
  // and the benchmark the second.
  host_->runs.push_back(ScriptedRun{{}, diagnostics, nullptr});
  host_->runs.push_back(ScriptedRun{{}, recordWith(cpuHeadline(5.0)), nullptr});

  a->session().queueDiagnostics();
  ASSERT_EQ(a->press(), PressOutcome::started);
  ASSERT_TRUE(testing::pumpUntil([&] {
    return a->state().progressText && a->state().progressText->starts_with("Diagnostics complete");
  }));
  ASSERT_TRUE(a->awaitEnd());
  EXPECT_EQ(withoutTime(a->state().progressText), "Diagnostics complete" + kDot + "<t>");
  ASSERT_EQ(host_->runConfigs.size(), 1u);
  EXPECT_EQ(host_->runConfigs[0].mode, "diagnostics");
  // The diagnostics run is quick although the benchmark it repeats was recorded with "quick"
  // false.
  EXPECT_TRUE(host_->runConfigs[0].quick);
  EXPECT_EQ(host_->runConfigs[0].measure.probes, "standard");

  ASSERT_EQ(a->press(), PressOutcome::started);
  ASSERT_TRUE(a->awaitEnd());
  ASSERT_EQ(host_->runConfigs.size(), 2u);
  // The queued configuration was used up by the first press, so this one goes back to a benchmark.
  EXPECT_EQ(host_->runConfigs[1].mode, "benchmark");

  // A press refused by the blocker leaves the queued configuration; cancelling drops it.
  bool blocked = true;
  // The blocker is asked at the press and reads the flag by reference, so clearing the flag later
  // lets the next press through.
  a->controller().setBlocker([&] { return blocked; });
  a->session().queueDiagnostics();
  EXPECT_EQ(a->press(), PressOutcome::ignored);
  // The cancel has to come between the refused press and the accepted one, since the refusal
  // leaves diagnostics queued.
  a->session().cancelDiagnostics();
  blocked = false;
  host_->runs.push_back(ScriptedRun{{}, recordWith(cpuHeadline(5.0)), nullptr});
  ASSERT_EQ(a->press(), PressOutcome::started);
  ASSERT_TRUE(a->awaitEnd());
  // The host's list grows over the whole test. A third entry shows that the refused press started
  // nothing.
  ASSERT_EQ(host_->runConfigs.size(), 3u);
  EXPECT_EQ(host_->runConfigs[2].mode, "benchmark");
}

TEST_F(RunSessionTest, ThePlanPreviewAtLaunch) {
  {
    auto a = app();
    Preview preview;
    preview.steps = {stepMap("w", "W", "onnxruntime:cpu", "cpu")};
    preview.notes = {"cublaslt: no NVIDIA GPU", "onnxruntime: no NPU"};
    host_->previewAnswer = preview;
    ::testing::internal::CaptureStderr();
    a->session().previewAtLaunch();
    // "planned" also turns true when the preview fails, as the second block shows, so it marks the
    // end of the attempt and not its success.
    ASSERT_TRUE(testing::pumpUntil([&] { return a->state().planned; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zentrik note: cublaslt: no NVIDIA GPU\nZentrik note: onnxruntime: no NPU\n");
    // One step gives the singular "1 workload".
    EXPECT_EQ(a->state().readyText, "Ready" + kDot + "1 workload" + kDot + "score v3.3");
    // The preview has to ask for the same configuration a press would run, compared here through
    // its JSON form.
    EXPECT_EQ(host_->previewConfigs.front().toJson(), a->session().config().toJson());
  }
  {
    auto a = app();
    // A preview without a pack is not a failed run: the message goes to standard error, the chart
    // stays empty and the ready line gives the reason.
    host_->previewFailure = std::make_exception_ptr(
        FileSystemError("Cannot open file, path = 'workloads' (OS Error: no workload pack)"));
    ::testing::internal::CaptureStderr();
    a->session().previewAtLaunch();
    ASSERT_TRUE(testing::pumpUntil([&] { return a->state().planned; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zentrik: workload pack unavailable: Cannot open file, path = 'workloads' (OS Error: "
              "no workload pack)\n");
    EXPECT_TRUE(a->state().rows.empty());
    EXPECT_EQ(a->state().readyText, "Ready" + kDot + "no workload pack installed");
  }
}

}  // namespace
}  // namespace zentrik
