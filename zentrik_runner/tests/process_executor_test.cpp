// The process executor driving the real zentrik-worker on the build's small pack with the ONNX
// Runtime CPU target, in a temporary data folder.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "arrays/npz.h"
#include "base/atomic_write.h"
#include "base/clock.h"
#include "base/errors.h"
#include "child_process.h"
#include "executor_fixture.h"
#include "protocol/box.h"
#include "protocol/worker_line.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::as;
using testing::endsWithin;
using testing::exchangeFiles;
using testing::longConfig;
using testing::packJob;
using testing::quickConfig;

// Each test starts real processes and therefore closes its executors itself before it checks that
// a worker is gone. The worker is stopped, frozen and killed with real signals.
class RealWorker : public ::testing::Test {
 protected:
  // A build without the runtime library is a valid build and skips the tests. With the library
  // present, a missing pack or worker program is an error and fails them.
  void SetUp() override {
    if (!fs::exists(testing::binFile("libzentrik_ort.so")))
      GTEST_SKIP() << "this build has no ONNX Runtime library";
    ASSERT_TRUE(fs::exists(testing::smallPack() + "/manifest.json"))
        << "the small pack was not generated";
    ASSERT_TRUE(fs::exists(testing::workerProgram()));
  }

  // The data folder goes both into the worker's command line and to the executor. It must be the
  // same one, since the two pass reference and output files through it.
  std::unique_ptr<ProcessExecutor> executor(ProcessExecutorTimes times = testing::quickTimes()) {
    return std::make_unique<ProcessExecutor>(
        testing::workerCommand(testing::smallPack(), data_.path()), data_.path(), times);
  }

  // For runs that should go on to their own end: the query answers false each time it is asked.
  static StopQuery never() {
    return [] { return false; };
  }

  // A new folder for each test, so the checks for leftover exchange files see only what that test
  // produced.
  testing::TempDir data_;
};

// Two runs in a row show both that the worker is reused and that each run cleans up its own
// exchange files.
TEST_F(RealWorker, RunsJobsOnOneWorkerWithReferenceAndRawOutputFiles) {
  ZK_REQUIRE_PYTHON();
  auto ex = executor();
  EXPECT_EQ(ex->workerPid(), std::nullopt);  // construction starts nothing
  Job job = packJob("mobilenet_v3", quickConfig());
  // The arrays are held in the job; the executor turns them into a file that the worker can read.
  job.reference = readNpz(testing::smallPack() + "/mobilenet_v3/reference.npz");
  // The name carries the process id of this test program, not of the worker, followed by a number
  // counting the runs: the first run uses one that ends in "_0.npz", the second one in "_1.npz".
  const std::string reference =
      data_.path() + "/worker/ref_" + std::to_string(::getpid()) + "_";

  int64_t firstPid = 0;
  for (int n = 0; n < 2; ++n) {
    std::vector<double> fractions;
    bool referenceSeen = false;
    const AttemptResult result = ex->run(
        job,
        [&](double f) {
          fractions.push_back(f);
          // This can only be seen from inside the run, because the file is removed by the time run
          // returns. One sighting is enough, so the flag is kept once set.
          referenceSeen = referenceSeen || fs::exists(reference + std::to_string(n) + ".npz");
        },
        never());
    const AttemptDone& done = as<AttemptDone>(result);
    ASSERT_TRUE(done.stats) << "no statistics";
    EXPECT_GT(done.stats->value("ips", 0.0), 0.0) << done.stats->dump();
    // The default is a null value, so a missing "gate_pass" fails the comparison instead of
    // passing as true.
    EXPECT_EQ(done.stats->value("gate_pass", Json()), true) << done.stats->dump();
    // The path is of no use to the caller once the file has been read and deleted, so the
    // statistics must not carry it.
    EXPECT_FALSE(done.stats->contains("raw_output_path"));
    EXPECT_TRUE(referenceSeen) << "the reference file was not there while the job ran";
    EXPECT_FALSE(fractions.empty());
    for (double f : fractions) EXPECT_TRUE(f >= 0.0 && f <= 1.0) << f;

    // The raw outputs came back as arrays; the worker's file is gone, and so is the reference.
    ASSERT_TRUE(done.rawOutput);
    EXPECT_THAT(exchangeFiles(data_.path()), IsEmpty());
    // The arrays are written outside the exchange folder, so this copy does not disturb the check
    // for leftovers in the next turn.
    const std::string kept = data_.file("raw-" + std::to_string(n) + ".npz");
    writeNpz(kept, *done.rawOutput);
    EXPECT_EQ(testing::npzVerdict(kept, testing::smallPack() + "/mobilenet_v3/reference.npz"),
              "True True");

    ASSERT_TRUE(ex->workerPid());
    if (n == 0) firstPid = *ex->workerPid();
    EXPECT_EQ(*ex->workerPid(), firstPid) << "the second run started a new worker";
  }
  ex->close();
  EXPECT_EQ(ex->workerPid(), std::nullopt);
  // A wait of zero means the process must already be gone when close returns, not merely be on its
  // way out.
  EXPECT_TRUE(endsWithin(firstPid, 0ms)) << "the closed worker still runs";
}

// A stop is an agreement with the worker: it ends the job and keeps its process, so the next job
// needs no new start.
TEST_F(RealWorker, AStopEndsTheJobAndTheSameWorkerServesTheNext) {
  auto ex = executor();
  std::atomic<bool> stop{false};
  int asked = 0;
  Job job = packJob("granite_30m", longConfig());
  job.reference = readNpz(testing::smallPack() + "/granite_30m/reference.npz");
  // The stop is raised by the first progress report, so the job is certainly under way. The long
  // configuration leaves enough work for the stop to arrive before the job is done.
  const AttemptResult result = ex->run(
      job, [&](double) { stop = true; },
      [&] {
        ++asked;
        return stop.load();
      });
  EXPECT_TRUE(std::holds_alternative<AttemptStopped>(result)) << result.index();
  // Guards against a run that ends in some other way without consulting the stop query.
  EXPECT_GT(asked, 0);
  EXPECT_THAT(exchangeFiles(data_.path()), IsEmpty()) << "the reference file outlived the stop";
  const int64_t pid = *ex->workerPid();
  EXPECT_TRUE(std::holds_alternative<AttemptDone>(
      ex->run(packJob("granite_30m", quickConfig()), {}, never())));
  // The same process id after a stop and a further job shows that no worker was replaced in
  // between.
  EXPECT_EQ(*ex->workerPid(), pid);
  ex->close();
}

// A worker that does not react to the stop within the kill time is killed, and the result still
// reads as a stop, because a stop was what the caller asked for.
TEST_F(RealWorker, AFrozenWorkerIsKilledAtTheKillTimeAndANewOneServesTheNextRun) {
  auto ex = executor();
  bool frozen = false;
  Job job = packJob("granite_30m", longConfig());
  job.reference = readNpz(testing::smallPack() + "/granite_30m/reference.npz");
  const AttemptResult result = ex->run(
      job,
      [&](double) {
        // SIGSTOP cannot be caught, so the worker can neither answer the stop nor leave by itself.
        // The flag makes this happen once, even if more progress reports are still to be read.
        if (!frozen) ::kill(static_cast<pid_t>(*ex->workerPid()), SIGSTOP);
        frozen = true;
      },
      [&] { return frozen; });
  EXPECT_TRUE(std::holds_alternative<AttemptStopped>(result)) << result.index();
  EXPECT_EQ(ex->workerPid(), std::nullopt);
  // The worker had no chance to tidy up, so the removal of the reference must be the executor's
  // work.
  EXPECT_THAT(exchangeFiles(data_.path()), IsEmpty());

  EXPECT_TRUE(std::holds_alternative<AttemptDone>(
      ex->run(packJob("granite_30m", quickConfig()), {}, never())));
  ex->close();
}

// With no stop asked for, the loss of the worker in the middle of a job is a crash. Compare the
// test above, where the executor does the killing and the result is a stop.
TEST_F(RealWorker, AWorkerKilledDuringAJobIsACrashNamedBySignal) {
  auto ex = executor();
  int64_t pid = 0;
  const AttemptResult result = ex->run(
      packJob("granite_30m", longConfig()),
      [&](double) {
        // The id is stored before the kill, and later reports find it set, so the signal is sent
        // only once.
        if (pid == 0) {
          pid = *ex->workerPid();
          ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
      },
      never());
  // Only the start is fixed; further text may follow the name of the signal.
  EXPECT_THAT(as<AttemptCrashed>(result).reason, StartsWith("crashed (SIGKILL)"));
  EXPECT_EQ(ex->workerPid(), std::nullopt);
  ex->close();
}

// A worker lost between jobs has cost no result, so the next run starts another and reports
// nothing about the loss.
TEST_F(RealWorker, AWorkerThatDiedWhileIdleIsReplacedWithoutAReport) {
  auto ex = executor();
  ASSERT_TRUE(std::holds_alternative<AttemptDone>(
      ex->run(packJob("granite_30m", quickConfig()), {}, never())));
  const int64_t first = *ex->workerPid();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // The death must be complete before the next run. Otherwise the job might reach a process that
  // is still going down, which would be the case of a crash during a job.
  ASSERT_TRUE(endsWithin(first, 30s));
  const AttemptResult next = ex->run(packJob("granite_30m", quickConfig()), {}, never());
  EXPECT_TRUE(std::holds_alternative<AttemptDone>(next)) << next.index();
  EXPECT_NE(*ex->workerPid(), first);
  ex->close();
}

// The exit wait is the time a worker is given to leave after being asked to. The two halves set it
// very long and very short to tell a prompt quit from a kill.
TEST_F(RealWorker, CloseEndsAWorkerByQuitOrKillsAFrozenOne) {
  // A live worker quits at once: close returns well before the long exit wait.
  ProcessExecutorTimes patient = testing::quickTimes();
  // The limit checked below is 30 seconds, half of this wait, so a close that sat out the whole
  // wait would fail.
  patient.exitWait = 60s;
  auto ex = executor(patient);
  ASSERT_TRUE(std::holds_alternative<AttemptDone>(
      ex->run(packJob("granite_30m", quickConfig()), {}, never())));
  const int64_t pid = *ex->workerPid();
  const int64_t before = steadyNanos();
  ex->close();
  EXPECT_LT(static_cast<double>(steadyNanos() - before) / 1e9, 30.0);
  EXPECT_TRUE(endsWithin(pid, 0ms));
  ex->close();  // nothing held: nothing to do

  // A frozen one is killed once the exit wait has passed.
  ProcessExecutorTimes brief = testing::quickTimes();
  // Short, because the frozen worker cannot quit and close has to sit through the full wait.
  brief.exitWait = 500ms;
  auto frozen = executor(brief);
  ASSERT_TRUE(std::holds_alternative<AttemptDone>(
      frozen->run(packJob("granite_30m", quickConfig()), {}, never())));
  const int64_t frozenPid = *frozen->workerPid();
  ::kill(static_cast<pid_t>(frozenPid), SIGSTOP);
  frozen->close();
  EXPECT_TRUE(endsWithin(frozenPid, 0ms)) << "the frozen worker was not killed";
  // The executor goes on with a new worker.
  EXPECT_TRUE(std::holds_alternative<AttemptDone>(
      frozen->run(packJob("granite_30m", quickConfig()), {}, never())));
  // Closing drops only the worker. The executor itself stays usable and starts another on the next
  // run.
  EXPECT_NE(*frozen->workerPid(), frozenPid);
  frozen->close();
}

// The worker stays alive and reports the failure, so the result is an error with the worker's own
// message and not a crash.
TEST_F(RealWorker, AJobTheWorkerCannotRunIsAnError) {
  auto ex = executor();
  Job job = packJob("granite_30m", quickConfig());
  job.backend = "nosuch";
  job.target = "nosuch:cpu";
  EXPECT_THAT(as<AttemptError>(ex->run(job, {}, never())).message,
              StartsWith("ArgumentError: Invalid argument(s): unknown backend 'nosuch'"));
  ex->close();
}

// The exchange folder planted as a link to a folder outside the data folder: the job's reference
// file is never written through it; the attempt fails with a text naming the folder.
TEST_F(RealWorker, AReferenceIsNeverWrittenThroughALinkedExchangeFolder) {
  testing::TempDir outside;
  testing::writeBytes(outside.file("theirs"), "someone else's file\n");
  // The link has to be in place before the first run, so that the executor finds it where it would
  // use or create its own folder.
  fs::create_directory_symlink(outside.path(), data_.file("worker"));
  auto ex = executor();
  Job job = packJob("granite_30m", quickConfig());
  job.reference = readNpz(testing::smallPack() + "/granite_30m/reference.npz");
  // Written out instead of a plain throw check, since the text must also name the offending
  // folder.
  try {
    ex->run(job, {}, never());
    ADD_FAILURE() << "the job ran";
  } catch (const FileSystemError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Cannot use a worker folder that is a link, path = '" +
                                        data_.file("worker") + "'"));
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside.path()))
    names.push_back(entry.path().filename().string());
  // The throw alone would not prove that nothing was written first, so the folder behind the link
  // is listed and its one file compared.
  EXPECT_EQ(names, std::vector<std::string>{"theirs"});
  EXPECT_EQ(readFile(outside.file("theirs")), "someone else's file\n");
  ex->close();
}

// Each attempt waits, once armed, for a window that exists only when both are armed. The two
// runBox calls must therefore run at the same time; one after the other, the first would wait for
// a window that does not come.
TEST_F(RealWorker, TwoExecutorsShareOneBoxWindow) {
  auto first = executor();
  auto second = executor();
  std::promise<BoxWindow> promise;
  // A shared future can be copied, so both executors get their own handle on the one window.
  const std::shared_future<BoxWindow> window = promise.get_future().share();
  std::atomic<int> armedCount{0};
  const ArmedWindow armed = [&] {
    // The counter is atomic because the two callbacks run on different threads. Exactly one of
    // them sees 2 and sets the promise, which may be set only once.
    if (++armedCount == 2) {
      // Times are in microseconds: the window opens 200 ms from now, so both workers can learn of
      // it first, and lasts 400000, the 0.4 seconds expected below.
      const int64_t start = nowUs() + 200000;
      promise.set_value({start, start + 400000});
    }
    return window;
  };
  const Job job = packJob("granite_30m", quickConfig());
  AttemptResult secondResult = AttemptStopped{};
  std::thread other([&] { secondResult = second->runBox(job, armed, never()); });
  const AttemptResult firstResult = first->runBox(job, armed, never());
  // The second result is written by the other thread and may be read only after this join.
  other.join();
  for (const AttemptResult* r : std::vector<const AttemptResult*>{&firstResult, &secondResult}) {
    const AttemptDone& done = as<AttemptDone>(*r);
    ASSERT_TRUE(done.stats);
    EXPECT_EQ(done.stats->value("window_s", 0.0), 0.4) << done.stats->dump();
    EXPECT_GT(done.stats->value("iters_in_window", 0.0), 0.0) << done.stats->dump();
    EXPECT_FALSE(done.rawOutput);
  }
  EXPECT_NE(*first->workerPid(), *second->workerPid());
  first->close();
  second->close();
}

TEST_F(RealWorker, AStopInABoxAttemptEndsItAndAFrozenBoxWorkerIsKilled) {
  auto ex = executor();
  // The promise must outlive both attempts. If it were destroyed earlier, the future would become
  // ready with a broken promise error instead of staying open.
  std::promise<BoxWindow> never_set;
  const std::shared_future<BoxWindow> window = never_set.get_future().share();
  bool armed = false;
  const Job job = packJob("granite_30m", quickConfig());

  // Armed and waiting for a window that never comes: the stop ends the attempt.
  const AttemptResult stopped = ex->runBox(
      job,
      [&] {
        armed = true;
        return window;
      },
      [&] { return armed; });
  EXPECT_TRUE(std::holds_alternative<AttemptStopped>(stopped)) << stopped.index();
  const int64_t pid = *ex->workerPid();

  // The same, with the worker frozen once armed: it is killed at the kill time.
  armed = false;
  const AttemptResult killed = ex->runBox(
      job,
      [&] {
        // The flag is set together with the freeze, so the stop that follows meets a worker that
        // cannot answer.
        armed = true;
        ::kill(static_cast<pid_t>(*ex->workerPid()), SIGSTOP);
        return window;
      },
      [&] { return armed; });
  EXPECT_TRUE(std::holds_alternative<AttemptStopped>(killed)) << killed.index();
  EXPECT_EQ(ex->workerPid(), std::nullopt);
  EXPECT_TRUE(endsWithin(pid, 0ms)) << "the frozen box worker still runs";
  ex->close();
}

TEST_F(RealWorker, APackThatCannotLoadIsAFailedStart) {
  testing::TempDir broken;
  // "workloads" is a number instead of a list, so the text is valid JSON but not a valid manifest,
  // and the failure comes from the worker's loading of it.
  testing::writeBytes(broken.file("manifest.json"), "{\"suite\": \"x\", \"workloads\": 3}");
  ProcessExecutor ex(testing::workerCommand(broken.path(), data_.path()), data_.path(),
                     testing::quickTimes());
  const AttemptResult result = ex.run(packJob("granite_30m", quickConfig()), {}, never());
  // The program did start and then gave up, so this is a result of the attempt. A program that
  // cannot be started at all is thrown instead, as the next test shows.
  EXPECT_THAT(as<AttemptCrashed>(result).reason,
              StartsWith("worker failed to start: ManifestError: "));
  EXPECT_EQ(ex.workerPid(), std::nullopt);
}

TEST_F(RealWorker, AProgramThatCannotStartIsThrownToTheCaller) {
  ProcessExecutor ex({data_.file("no-such-worker"), "worker"}, data_.path());
  Job job = packJob("granite_30m", quickConfig());
  job.reference = readNpz(testing::smallPack() + "/granite_30m/reference.npz");
  EXPECT_THROW(ex.run(job, {}, never()), ProcessStartError);
  // The callback returns a future without any state. That does no harm here, because the start
  // fails before a worker could arm.
  EXPECT_THROW(ex.runBox(job, [] { return std::shared_future<BoxWindow>(); }, never()),
               ProcessStartError);
  // The job carried a reference, so this shows that a failed start leaves no file of it behind.
  EXPECT_THAT(exchangeFiles(data_.path()), IsEmpty());
}

}  // namespace
}  // namespace zentrik
