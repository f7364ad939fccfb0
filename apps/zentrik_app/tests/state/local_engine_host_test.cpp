// The local engine host over the real zentrik-worker, ONNX Runtime and the build's small pack.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "cublaslt_backend.h"
#include "engine_host_support.h"
#include "install_consent.h"
#include "json/json_parse.h"
#include "ort_backend.h"
#include "planner.h"
#include "registry.h"
#include "run/history.h"
#include "state/host/local_engine_host.h"
#include "submit.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::Awaited;
using testing::buildBin;
using testing::devEnv;
using testing::failureText;
using testing::isA;
using testing::pumpFor;
using testing::RunAnswers;
using testing::shortQuickRun;
using testing::smallPackDir;
using testing::TempDir;

// The owner's execute right is what makes the file count as a program that can be started; the
// first line has the shell run it.
void writeScript(const std::string& path, const std::string& body) {
  testing::writeBytes(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// A stand-in worker program that notes how it was started, then runs the real worker with the
// same arguments.
void writeNotingWorker(const std::string& path, const std::string& note) {
  // The note gets the program's own path and then each argument on a line of its own, and a later
  // start overwrites it. With exec the worker takes over the shell's process, so the host's pipes
  // and signals reach the worker directly. The paths stand in single quotes and must not contain
  // one.
  writeScript(path, "printf '%s\\n' \"$0\" \"$@\" > '" + note + "'\nexec '" + buildBin() +
                        "/zentrik-worker' \"$@\"\n");
}

class LocalEngineHostTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so an incomplete build is reported by
  // the part that is absent and not by a failed run later on.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(buildBin() + "/zentrik-worker")) << "the worker was not built";
    ASSERT_TRUE(fs::exists(buildBin() + "/libzentrik_ort.so")) << "no ONNX Runtime library";
    ASSERT_TRUE(fs::exists(smallPackDir() + "/manifest.json")) << "no small pack";
  }

  // A host over the small pack in a development build with `knobs`.
  std::unique_ptr<LocalEngineHost> host(const std::map<std::string, std::string>& knobs = {},
                                        std::optional<std::string> folder = std::nullopt) {
    // With a folder given the host looks for its worker program there, otherwise in its default
    // place.
    auto env = devEnv(data_.path(), smallPackDir(), knobs);
    return folder ? std::make_unique<LocalEngineHost>(env, *folder)
                  : std::make_unique<LocalEngineHost>(env);
  }

  TempDir data_;
};

// The event types of a run in order, one letter each: p plan, s step, % progress, e entry,
// l log, d done.
std::string shapeOf(const std::vector<Json>& events) {
  // "plan" and "progress" begin with the same letter, so progress gets a sign of its own. A run of
  // one step might read "ps%ed".
  std::string out;
  for (const Json& e : events) {
    const std::string type = e.at("event").get<std::string>();
    out += type == "progress" ? '%' : type[0];
  }
  return out;
}

TEST_F(LocalEngineHostTest, PreviewGivesThePlanAndNotesOfTheRunnerWithNothingToDownload) {
  RunConfig config = shortQuickRun();
  // Leaving the list empty would not do the same: reset takes the restriction away altogether.
  config.backends.reset();  // every backend, so that cuBLASLt (no GPU here) gives its note
  config.workloads.reset();
  auto engine = host();
  Awaited<Preview> preview;
  engine->preview(config, preview.onValue(), preview.onError());
  ASSERT_TRUE(preview.await());
  ASSERT_FALSE(preview.failure) << failureText(preview.failure);
  EXPECT_FALSE(preview.offUiThread);

  // The same plan worked out here, on this thread's own registry and backends.
  BackendRegistry& registry = BackendRegistry::forThisThread();
  // The registry belongs to the calling thread, so the backends are registered here again, in the
  // order that the expected notes depend on.
  registerOrtBackend(registry, data_.path(), {}, engine->env().config);
  registerCublasltBackend(registry, engine->env().config, data_.path(), {});
  CreatedBackends created = registry.createBackends(std::nullopt);
  std::vector<std::shared_ptr<Backend>> backends;
  for (auto& b : created.backends) backends.push_back(std::move(b));
  const Discovery discovery = discover(config, backends);
  std::vector<Json> steps;
  for (const Step& s : plan(config, loadSuite(smallPackDir()), discovery.pairs))
    steps.push_back(s.toJson());
  // Notes from creating the backends come first, those from the search for targets after them. The
  // comparison below is by order as well as by text.
  std::vector<std::string> notes = created.notes;
  notes.insert(notes.end(), discovery.notes.begin(), discovery.notes.end());

  // Without this, two empty plans would compare as equal and prove nothing.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(preview.value->steps, steps);
  EXPECT_EQ(preview.value->notes, notes);
  EXPECT_FALSE(notes.empty()) << "cuBLASLt should have said why it has no target here";
  EXPECT_FALSE(preview.value->missing.has_value());
  EXPECT_FALSE(preview.value->restart);
}

TEST_F(LocalEngineHostTest, WithoutAPackPreviewAndRunFailWithTheMissingPack) {
  LocalEngineHost engine(devEnv(data_.path(), std::nullopt));
  Awaited<Preview> preview;
  engine.preview(shortQuickRun(), preview.onValue(), preview.onError());
  // The run starts before the preview has answered, so both requests are open at the same time and
  // each must get its own failure.
  RunAnswers run;
  run.start(engine, shortQuickRun());
  ASSERT_TRUE(preview.await());
  ASSERT_TRUE(run.await());
  for (std::exception_ptr failure : {preview.failure, run.failure}) {
    EXPECT_TRUE(isA<FileSystemError>(failure)) << failureText(failure);
    EXPECT_NE(failureText(failure).find("path = 'workloads'"), std::string::npos);
    EXPECT_NE(failureText(failure).find("no workload pack installed"), std::string::npos);
  }
  EXPECT_TRUE(run.events.empty());
  // The run fails before anything is set up for a worker in the data folder.
  EXPECT_FALSE(fs::exists(data_.file("worker")));
}

TEST_F(LocalEngineHostTest, AQuickRunsEventsReachTheUiThreadInOrderWithTheRecordLast) {
  auto engine = host();
  RunAnswers run;
  run.start(*engine, shortQuickRun());
  ASSERT_TRUE(run.await());
  ASSERT_TRUE(run.record) << run.failureText();
  pumpFor(std::chrono::milliseconds(200));  // nothing may come after the record
  EXPECT_FALSE(run.offUiThread);
  ASSERT_GE(run.order.size(), 3u);
  EXPECT_EQ(run.order.back(), "record");
  EXPECT_EQ(std::count(run.order.begin(), run.order.end(), "record"), 1);

  const std::string shape = shapeOf(run.events);
  EXPECT_EQ(shape.front(), 'p') << shape;
  EXPECT_EQ(shape.back(), 'd') << shape;
  // The closing event carries the same record that the run's answer delivers.
  EXPECT_EQ(run.events.back().at("record"), *run.record);
  // Steps come in plan order, and the share of work done never goes back.
  const Json& planned = run.events.front().at("steps");
  std::vector<int64_t> indexes;
  // The share may stay the same from one event to the next but not shrink, so the last value seen
  // is the lower bound for the next.
  double fraction = 0;
  for (const Json& e : run.events) {
    if (e.at("event") == "step") indexes.push_back(e.at("index").get<int64_t>());
    if (e.at("event") == "progress") {
      EXPECT_GE(e.at("fraction").get<double>(), fraction);
      fraction = e.at("fraction").get<double>();
    }
  }
  // The expected indexes are 0, 1, 2 and so on up to the plan's length, so a step that is skipped,
  // repeated or out of turn breaks the comparison.
  std::vector<int64_t> expected;
  for (size_t i = 0; i < planned.size(); ++i) expected.push_back(static_cast<int64_t>(i));
  EXPECT_EQ(indexes, expected);

  EXPECT_EQ(run.record->at("stopped"), false);
  EXPECT_EQ(run.record->at("config").at("quick"), true);
  // One entry for each planned step, and each with stats, which means that each step was really
  // measured and did not just leave an error.
  ASSERT_EQ(run.record->at("entries").size(), planned.size());
  for (const Json& entry : run.record->at("entries")) EXPECT_TRUE(entry.contains("stats")) << entry;
  // The machine ID of the data folder, and the system facts of this machine.
  EXPECT_EQ(run.record->at("machine_id"), engine->env().identity().at("machine_id"));
}

TEST_F(LocalEngineHostTest, AStopThroughTheFlagEndsTheRunWithAStoppedRecord) {
  // Three workloads leave further steps to run, so a stop that ended only the current attempt
  // would show as a second step event.
  RunConfig config = shortQuickRun({"mobilenet_v3", "resnet50", "deeplabv3"});
  config.measure.minSeconds = 60;  // each attempt would take a minute
  config.measure.maxIters = 1000000000;
  auto engine = host();
  // Both callbacks own a share of the flag, so it lives as long as either of them. It is atomic
  // because the stop question may be asked on another thread than the one that delivers events.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RunAnswers run;
  run.start(
      *engine, config, [flag] { return flag->load(); },
      [flag](const Json& event) {
        // The stop is asked for at the first step, when the worker is already busy, and not before
        // the run has begun.
        if (event.at("event") == "step") flag->store(true);
      });
  ASSERT_TRUE(run.await());
  ASSERT_TRUE(run.record) << run.failureText();
  EXPECT_EQ(run.record->at("stopped"), true);
  EXPECT_EQ(run.order.back(), "record");
  EXPECT_EQ(std::count(run.order.begin(), run.order.end(), "event:step"), 1);
}

TEST_F(LocalEngineHostTest, DroppingTheHostStopsARunAndDeliversNothingMore) {
  // One attempt that would outlast the test's time limit: only the stop that dropping the host
  // asks for lets the destructor return in time.
  RunConfig config = shortQuickRun({"mobilenet_v3"});
  config.measure.minSeconds = 900;
  config.measure.maxIters = 1000000000;
  auto engine = host();
  RunAnswers run;
  run.start(*engine, config);
  // The host is dropped only once a step is under way; earlier there might be no measurement to
  // interrupt.
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return std::count(run.order.begin(), run.order.end(), "event:step") > 0; },
      std::chrono::minutes(2)));
  // The run has not ended, so the destructor has to stop it and clear up. The answers object is
  // still alive here and would record a late call.
  engine.reset();
  // Calls already queued for this thread would arrive while the event loop turns, so silence after
  // this means that they were dropped too.
  pumpFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(run.answered());
}

TEST_F(LocalEngineHostTest, WorkerCommandFollowsTheKnobThenTheProgramFolder) {
  // The suite is needed only for its folder, which the command passes on to the worker.
  const Suite suite = loadSuite(smallPackDir());
  TempDir folders;
  const std::string both = folders.file("both"), cli = folders.file("cli"),
                    none = folders.file("none"), dirWorker = folders.file("dir");
  for (const std::string& f : {both, cli, none, dirWorker}) fs::create_directories(f);
  // The scripts do nothing, since the test looks at the command and never starts it.
  writeScript(both + "/zentrik-worker", "exit 0\n");
  writeScript(both + "/zentrik-cli", "exit 0\n");
  writeScript(cli + "/zentrik-cli", "exit 0\n");
  // A folder with the worker's name: a check for mere existence would choose it over the cli next
  // to it.
  fs::create_directories(dirWorker + "/zentrik-worker");
  writeScript(dirWorker + "/zentrik-cli", "exit 0\n");
  const std::string knobWorker = folders.file("own-worker");
  writeScript(knobWorker, "exit 0\n");

  struct Case {
    const char* name;
    BuildEnv kind;
    std::optional<std::string> knob;
    std::string folder;
    std::optional<std::string> program;
  };
  // The order of choice is the knob in a development build, then zentrik-worker, then zentrik-cli.
  // A knob that names no program gives no command at all; it does not fall back to the folder,
  // although "both" holds two programs. In production the knob is not read.
  const Case cases[] = {
      {"both programs: the worker", BuildEnv::dev, std::nullopt, both, both + "/zentrik-worker"},
      {"only the cli", BuildEnv::dev, std::nullopt, cli, cli + "/zentrik-cli"},
      {"neither", BuildEnv::dev, std::nullopt, none, std::nullopt},
      {"a folder is no program", BuildEnv::dev, std::nullopt, dirWorker,
       dirWorker + "/zentrik-cli"},
      {"the knob names a program", BuildEnv::dev, knobWorker, both, knobWorker},
      {"the knob names a missing file", BuildEnv::dev, folders.file("gone"), both, std::nullopt},
      {"the knob names a folder", BuildEnv::dev, none, both, std::nullopt},
      {"an empty knob counts as unset", BuildEnv::dev, "", cli, cli + "/zentrik-cli"},
      {"production ignores the knob", BuildEnv::prod, folders.file("gone"), both,
       both + "/zentrik-worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> knobs;
    // The variable is left out entirely when the case has none, which keeps "unset" apart from the
    // empty text of another case.
    if (c.knob) knobs["ZENTRIK_WORKER"] = *c.knob;
    const auto env = devEnv(data_.path(), smallPackDir(), knobs, c.kind);
    const auto command = workerCommand(*env, suite, c.folder);
    if (!c.program) {
      EXPECT_FALSE(command.has_value());
      continue;
    }
    ASSERT_TRUE(command.has_value());
    // Whichever program is chosen, the arguments are the same, so the cli must understand "worker"
    // as its first one.
    EXPECT_EQ(*command, (std::vector<std::string>{*c.program, "worker", "--workloads", suite.dir,
                                                  "--data", data_.path()}));
  }
}

TEST_F(LocalEngineHostTest, AMissingWorkerFailsTheRunNamingWhatWasLookedForAndWhere) {
  TempDir emptyFolder;
  struct Case {
    const char* name;
    std::map<std::string, std::string> knobs;
    std::optional<std::string> folder;
    std::string message;
  };
  // The first message names the file and folder that the knob points to, the second both program
  // names that were tried. A user can tell from the text which of the two places to look at.
  const Case cases[] = {
      // The folder of the build holds a worker: only the knob's program counts.
      {"the knob names a missing program",
       {{"ZENTRIK_WORKER", data_.file("no-such-worker")}},
       std::nullopt,
       "measurement worker no-such-worker (ZENTRIK_WORKER) not found in " +
           fs::absolute(data_.path()).string()},
      {"no program next to the app",
       {},
       emptyFolder.path(),
       "measurement worker (zentrik-worker or zentrik-cli) not found next to the app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = host(c.knobs, c.folder);
    RunAnswers run;
    run.start(*engine, shortQuickRun());
    ASSERT_TRUE(run.await());
    ASSERT_TRUE(run.failedWith<StateError>()) << run.failureText();
    // The failure arrives as an exception pointer, so it is thrown again here to read the message
    // of its own type.
    try {
      std::rethrow_exception(run.failure);
    } catch (const StateError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_TRUE(run.events.empty());
    // The failure is the only thing delivered: no event comes before it and no record after it.
    EXPECT_EQ(run.order, (std::vector<std::string>{"failure"}));
  }
}

TEST_F(LocalEngineHostTest, AWorkloadFolderWithoutAManifestFailsAsHoldingNoPack) {
  TempDir empty;
  // The folder exists but is empty, unlike a host with no pack folder at all, so the failure must
  // name this folder and what it lacks.
  LocalEngineHost engine(devEnv(data_.path(), empty.path()));
  Awaited<Preview> preview;
  engine.preview(shortQuickRun(), preview.onValue(), preview.onError());
  RunAnswers run;
  run.start(engine, shortQuickRun());
  ASSERT_TRUE(preview.await());
  ASSERT_TRUE(run.await());
  for (std::exception_ptr failure : {preview.failure, run.failure}) {
    EXPECT_TRUE(isA<FileSystemError>(failure)) << failureText(failure);
    EXPECT_EQ(failureText(failure),
              "Cannot open the workload pack, path = '" + empty.path() +
                  "' (OS Error: the folder holds no workload pack (no manifest.json), errno = 2)");
  }
  EXPECT_TRUE(run.events.empty());
}

TEST_F(LocalEngineHostTest, OnlyTheCliProgramInTheProgramFolderRunsTheBenchmark) {
  TempDir folder;
  const std::string note = folder.file("started.txt");
  // The real worker does the measuring under the cli's name, so a finished record shows that the
  // command works from start to end and not only that it was put together.
  writeNotingWorker(folder.file("zentrik-cli"), note);
  auto engine = host({}, folder.path());
  RunAnswers run;
  run.start(*engine, shortQuickRun({"peak_512x2048x8"}));
  ASSERT_TRUE(run.await());
  ASSERT_TRUE(run.record) << run.failureText();
  EXPECT_EQ(run.record->at("stopped"), false);
  // The first line is the script's own path, which proves that the cli was started; the rest are
  // the arguments in order.
  EXPECT_EQ(readFile(note), folder.file("zentrik-cli") + "\nworker\n--workloads\n" +
                                fs::path(smallPackDir()).string() + "\n--data\n" + data_.path() +
                                "\n");
}

// Where keeping a record put it.
struct Kept {
  // True when a file in the results folder has the first 8 characters of the record's id in its
  // name.
  bool resultFile = false;
  bool inHistory = false;
  // The outbox names its files by the whole id.
  bool queued = false;
  // This belongs to the data folder and not to one record: once a registration is pending, it
  // shows for records checked later too.
  bool registrationPending = false;
};

Kept keptIn(const std::string& data, const Json& record) {
  Kept out;
  const std::string id = record.at("id").get<std::string>();
  // With an error code the walk over a missing results folder is simply empty; without one it
  // would throw.
  std::error_code ignored;
  for (const auto& f : fs::directory_iterator(data + "/results", ignored))
    if (f.path().filename().string().find(id.substr(0, 8)) != std::string::npos)
      out.resultFile = true;
  for (const Json& entry : loadHistory(data))
    if (entry.at("id") == id) out.inHistory = true;
  out.queued = fs::exists(outboxDir(data) + "/" + id + ".json");
  out.registrationPending = fs::exists(installsDir(data) + "/pending.json");
  return out;
}

TEST_F(LocalEngineHostTest, KeepSavesAndSharesByTheRecordsMode) {
  RunConfig config = shortQuickRun({"peak_512x2048x8"});
  config.mode = "diagnostics";
  auto engine = host();
  RunAnswers run;
  run.start(*engine, config);
  ASSERT_TRUE(run.await());
  ASSERT_TRUE(run.record) << run.failureText();
  ASSERT_EQ(run.record->at("config").at("mode"), "diagnostics");
  // The terms are accepted before anything is kept, so it is the mode and the quick flag alone
  // that decide whether a record is queued.
  acceptTerms(data_.path());

  // The same measured record as each kind of run, each with an id of its own.
  auto as = [&](const char* mode, bool quick, const char* id) {
    // A changed copy saves two more measurements. The ids differ in their first 8 characters, by
    // which keptIn finds a result file, so the cases can share one data folder.
    Json record = *run.record;
    record["config"]["mode"] = mode;
    record["config"]["quick"] = quick;
    record["id"] = id;
    return record;
  };
  struct Case {
    const char* name;
    Json record;
    Kept expected;
  };
  // The full benchmark has to stay last: the registration it leaves pending would make the
  // expected false of the other two cases fail.
  const Case cases[] = {
      {"diagnostics: saved, not in the history, not queued",
       as("diagnostics", false, "d1a90000-0000-4000-8000-000000000001"),
       {true, false, false, false}},
      {"quick benchmark: in the history, not queued",
       as("benchmark", true, "a1b20000-0000-4000-8000-000000000002"),
       {true, true, false, false}},
      {"full benchmark with the terms accepted: queued with a registration",
       as("benchmark", false, "c3d40000-0000-4000-8000-000000000003"),
       {true, true, true, true}},
  };
  Awaited<std::string> before;
  // Asked before anything is kept, to show that the run alone made no install key.
  engine->installKeyStore(before.onValue());
  ASSERT_TRUE(before.await());
  EXPECT_EQ(*before.value, "none yet (dpapi)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool done = false;
    std::exception_ptr failure;
    bool offUi = false;
    // Exactly one of the two callbacks is expected. The wait ends on either, so a failure is
    // reported at once and not as a timeout.
    engine->keep(
        c.record,
        [&] {
          offUi = QThread::currentThread() != QCoreApplication::instance()->thread();
          done = true;
        },
        [&](std::exception_ptr e) { failure = e; });
    ASSERT_TRUE(testing::pumpUntil([&] { return done || failure; }));
    ASSERT_FALSE(failure) << failureText(failure);
    EXPECT_FALSE(offUi);
    const Kept kept = keptIn(data_.path(), c.record);
    EXPECT_EQ(kept.resultFile, c.expected.resultFile);
    EXPECT_EQ(kept.inHistory, c.expected.inHistory);
    EXPECT_EQ(kept.queued, c.expected.queued);
    EXPECT_EQ(kept.registrationPending, c.expected.registrationPending);
  }
  // The queued submission is signed with the install key that keeping made.
  const Json queued =
      decodeJson(readFile(outboxDir(data_.path()) + "/c3d40000-0000-4000-8000-000000000003.json"));
  // The signature is looked for in the queued file itself, as that is what would be sent.
  EXPECT_TRUE(queued.at("signature").contains("install_sig"));
  Awaited<std::string> after;
  engine->installKeyStore(after.onValue());
  ASSERT_TRUE(after.await());
  // The answer has changed from "none yet", so the key was made while keeping the records, and it
  // is stored in a file.
  EXPECT_EQ(*after.value, "file (dpapi unavailable)");
}

TEST_F(LocalEngineHostTest, KeepFailsWhenTheRecordCannotBeSaved) {
  // A file with the folder's name makes creating the folder fail whatever rights the test runs
  // with.
  testing::writeBytes(data_.file("results"), "a file where the results folder belongs");
  auto engine = host();
  // Success brings no value with it, so the callback sets 1 by hand; an empty value then shows
  // that it was never called.
  Awaited<int> kept;
  const Json record = {{"id", "e5f60000-0000-4000-8000-000000000004"},
                       {"created", "2026-03-01T14:05:09+0100"},
                       {"config", {{"mode", "benchmark"}}}};
  engine->keep(
      record, [&] { kept.value = 1; }, kept.onError());
  ASSERT_TRUE(kept.await());
  EXPECT_FALSE(kept.value);
  EXPECT_TRUE(isA<FileSystemError>(kept.failure)) << failureText(kept.failure);
}

TEST_F(LocalEngineHostTest, WriteReportGivesThePageOrPrintsWhyNot) {
  auto engine = host();
  RunAnswers run;
  run.start(*engine, shortQuickRun({"peak_512x2048x8"}));
  ASSERT_TRUE(run.await());
  ASSERT_TRUE(run.record) << run.failureText();

  // Two layers: the outer value is set once the answer has come, the inner one is empty if no page
  // could be written.
  Awaited<std::optional<std::string>> written;
  engine->writeReport(*run.record, std::nullopt, written.onValue());
  ASSERT_TRUE(written.await());
  EXPECT_FALSE(written.offUiThread);
  ASSERT_TRUE(written.value->has_value());
  EXPECT_EQ(fs::path(**written.value).parent_path(), fs::path(data_.file("reports")));
  EXPECT_NE(readFile(**written.value).find("<html"), std::string::npos);

  TempDir blocked;
  testing::writeBytes(blocked.file("reports"), "a file where the reports folder belongs");
  // The second host works on the blocked folder, so the first one's reports folder stays usable
  // for the other case.
  LocalEngineHost blockedHost(devEnv(blocked.path(), smallPackDir()));
  Json badId = *run.record;
  // The report's file name depends on the id, so one with path separators must give no page,
  // neither in the reports folder nor elsewhere.
  badId["id"] = "../../x/evil-id";
  struct Case {
    const char* name;
    LocalEngineHost* host;
    Json record;
    const char* says;
  };
  const Case cases[] = {
      {"an id that is no file name", engine.get(), badId, "HTML report unavailable: "},
      {"the reports folder cannot be made", &blockedHost, *run.record, "HTML report unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Awaited<std::optional<std::string>> failed;
    ::testing::internal::CaptureStdout();
    c.host->writeReport(c.record, std::nullopt, failed.onValue());
    // The result is stored and the capture ended before anything is asserted, since a fatal check
    // in between would leave the function with the output still captured.
    const bool answered = failed.await();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    // A report that can't be written is no failure of the call: the answer is an empty value, and
    // the reason goes to the output.
    EXPECT_FALSE(failed.failure);
    EXPECT_EQ(*failed.value, std::nullopt);
    // Searching backwards from position 0 finds the text only at the very start, so this is a
    // check of the prefix. What follows it depends on the case and stays open.
    EXPECT_EQ(out.rfind(c.says, 0), 0u) << out;
    // The reason must fit on one line, with a single line break at its end.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

}  // namespace
}  // namespace zentrik
