// The process executor against a Python stand-in worker, for what the real program never does:
// text before "ready", silence at start, partial statistics before its death, "fatal" in the middle
// of an attempt, chosen standard-error text, "error" without a message and raw-output paths it
// must not touch.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "arrays/npz.h"
#include "executor_fixture.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::as;

// Speaks the line protocol. argv: mode ("plain", "chatty" or "silent") and a log file that gets
// the type of every message received. A job or box message acts on its "workload":
//   done        "done" with {"ips": 1.0}
//   partials    three "partial" ({"ips": 1.0}, 2.0, 3.0), then exit 0
//   fatal       (job) one "partial", then "fatal" "boom" and exit 70; (box) "fatal" at once
//   stderr      writes the standard error chosen by "variant_id", then exits 3
//   bare-error  "error" without "message"
//   raw         "done" whose stats name "variant_id" as "raw_output_path"
//   bad-progress  a tagged line that is no object, then "progress" with a text fraction
//   deaf        "progress" every 20 ms and nothing else, "stop" included; with "variant_id"
//               "answers", "stopped" once a "stop" came
constexpr char kStandIn[] = R"PY(
import json, os, select, sys, time
P = '\x1eZTK '
mode, log = sys.argv[1], sys.argv[2]
def send(m):
    sys.stdout.write(P + json.dumps(m, separators=(',', ':')) + '\n')
    sys.stdout.flush()
def err(b):
    os.write(2, b)
buf = b''
def next_line(timeout):
    global buf
    while b'\n' not in buf:
        r, _, _ = select.select([0], [], [], timeout)
        if not r:
            return ''
        chunk = os.read(0, 65536)
        if not chunk:
            return None
        buf += chunk
    line, buf = buf.split(b'\n', 1)
    return line.decode()
if mode == 'chatty':
    for i in range(6):
        print('warming up', i, flush=True)
        time.sleep(0.3)
if mode == 'silent':
    err(b'waiting for /home/someone/models/x.onnx\n')
    time.sleep(120)
send({'type': 'ready'})
while True:
    line = next_line(1.0)
    if line is None:
        break
    if not line.startswith(P):
        continue
    m = json.loads(line[len(P):])
    with open(log, 'a') as f:
        f.write(m['type'] + '\n')
    if m['type'] == 'quit':
        break
    if m['type'] not in ('job', 'box'):
        continue
    w, v = m['workload'], m['variant_id']
    if w == 'done':
        send({'type': 'done', 'stats': {'ips': 1.0}})
    elif w == 'partials':
        for ips in (1.0, 2.0, 3.0):
            send({'type': 'partial', 'stats': {'ips': ips}})
        sys.exit(0)
    elif w == 'fatal':
        if m['type'] == 'job':
            send({'type': 'partial', 'stats': {'ips': 5.0}})
        send({'type': 'fatal', 'message': 'boom'})
        sys.exit(70)
    elif w == 'stderr':
        if v == 'thirty':
            for i in range(30):
                err(b'  line %d at /home/someone/run/file_%d.txt  \n\n \r\n' % (i, i))
        elif v == 'flood':
            err((b'x' * 99 + b'\n') * 1000)
            err(b'last words\n')
        elif v == 'bytes':
            err(b'bad \xff byte\n')
            err(b'caf\xc3')
            time.sleep(0.2)
            err(b'\xa9 split\n')
        sys.exit(3)
    elif w == 'bad-progress':
        sys.stdout.write(P + '[1, 2]\n' + P + '{oops\n')
        send({'type': 'progress', 'fraction': 'half'})
    elif w == 'bare-error':
        send({'type': 'error'})
    elif w == 'raw':
        send({'type': 'done', 'stats': {'ips': 1.0, 'raw_output_path': v}})
    elif w == 'deaf':
        while True:
            send({'type': 'progress', 'fraction': 0.5})
            got = next_line(0.02)
            if got is None:
                break
            if got.startswith(P):
                t = json.loads(got[len(P):])['type']
                with open(log, 'a') as f:
                    f.write(t + '\n')
                if t == 'stop' and v == 'answers':
                    send({'type': 'stopped'})
                    break
)PY";

class StandInWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ZK_REQUIRE_PYTHON();
    testing::writeBytes(dir_.file("stand_in.py"), kStandIn);
  }

  std::unique_ptr<ProcessExecutor> executor(const std::string& mode,
                                            ProcessExecutorTimes times = testing::quickTimes()) {
    return std::make_unique<ProcessExecutor>(
        std::vector<std::string>{testing::pythonPath(), dir_.file("stand_in.py"), mode,
                                 dir_.file("received.txt")},
        data_.path(), times);
  }

  // Every job carries reference outputs, so every test shows that their file never outlives
  // the attempt.
  static Job job(const std::string& workload, const std::string& variant = "v") {
    Job j = testing::packJob(workload, testing::quickConfig());
    j.variantId = variant;
    ArrayMap reference;
    reference.set("y", NDArray::fromVector(DType::float32, {1}, std::vector<float>{1.0f}));
    j.reference = reference;
    return j;
  }

  void TearDown() override {
    for (const std::string& name : testing::exchangeFiles(data_.path()))
      EXPECT_NE(name.rfind("ref_", 0), 0u) << name << " outlived its attempt";
  }

  // The types of the messages the stand-in received, in order.
  std::vector<std::string> received() const {
    std::ifstream in(dir_.file("received.txt"));
    std::vector<std::string> types;
    for (std::string line; std::getline(in, line);) types.push_back(line);
    return types;
  }

  static StopQuery never() {
    return [] { return false; };
  }

  testing::TempDir dir_;
  testing::TempDir data_;
};

TEST_F(StandInWorker, TextBeforeReadyIsWaitedForLineByLine) {
  ProcessExecutorTimes times = testing::quickTimes();
  times.startWait = 1000ms;  // each line comes well within it; all of them take longer
  auto ex = executor("chatty", times);
  EXPECT_TRUE(std::holds_alternative<AttemptDone>(ex->run(job("done"), {}, never())));
  ex->close();
  EXPECT_THAT(received(), ElementsAre("job", "quit"));
}

TEST_F(StandInWorker, SilenceAtStartIsACrashWithItsCause) {
  ProcessExecutorTimes times = testing::quickTimes();
  times.startWait = 500ms;
  auto ex = executor("silent", times);
  EXPECT_EQ(as<AttemptCrashed>(ex->run(job("done"), {}, never())).reason,
            "worker did not start within 60 s | waiting for x.onnx");
  EXPECT_EQ(ex->workerPid(), std::nullopt);
  EXPECT_THAT(received(), ::testing::IsEmpty());
}

TEST_F(StandInWorker, HowAJobOrBoxAttemptEndsWhenTheWorkerDoesNotFinishIt) {
  auto ex = executor("plain");
  const AttemptResult afterPartials = ex->run(job("partials"), {}, never());
  const auto& crashed = as<AttemptCrashedAfterPartial>(afterPartials);
  EXPECT_EQ(crashed.stats, Json({{"ips", 3.0}}));
  EXPECT_EQ(crashed.reason, "worker exited with status 0");

  const AttemptResult fatal = ex->run(job("fatal"), {}, never());
  EXPECT_EQ(as<AttemptCrashedAfterPartial>(fatal).stats, Json({{"ips", 5.0}}));
  EXPECT_EQ(as<AttemptCrashedAfterPartial>(fatal).reason, "worker failed: boom");

  const AttemptResult boxFatal =
      ex->runBox(job("fatal"), [] { return std::shared_future<BoxWindow>(); }, never());
  EXPECT_EQ(as<AttemptCrashed>(boxFatal).reason, "worker failed: boom");

  EXPECT_EQ(as<AttemptError>(ex->run(job("bare-error"), {}, never())).message, "worker error");
  EXPECT_EQ(as<AttemptError>(ex->runBox(job("bare-error"),
                                        [] { return std::shared_future<BoxWindow>(); }, never()))
                .message,
            "worker error");
  ex->close();
}

TEST_F(StandInWorker, AMalformedFieldIsThrownToTheCallerAfterTheCleanUp) {
  auto ex = executor("plain");
  EXPECT_THROW(ex->run(job("bad-progress"), [](double) { FAIL() << "no fraction came"; }, never()),
               TypeError);
  ex->close();
}

TEST_F(StandInWorker, ACrashQuotesTheLastStandardErrorLines) {
  auto ex = executor("plain");
  std::string expected = "worker exited with status 3";
  for (int i = 10; i < 30; ++i)
    expected += " | line " + std::to_string(i) + " at file_" + std::to_string(i) + ".txt";
  EXPECT_EQ(as<AttemptCrashed>(ex->run(job("stderr", "thirty"), {}, never())).reason, expected);

  // Past 64 KiB of standard error the newest text is kept: the last words are there.
  const std::string flood = as<AttemptCrashed>(ex->run(job("stderr", "flood"), {}, never())).reason;
  EXPECT_THAT(flood, EndsWith(" | " + std::string(99, 'x') + " | last words"));

  EXPECT_EQ(as<AttemptCrashed>(ex->run(job("stderr", "bytes"), {}, never())).reason,
            "worker exited with status 3 | bad \xEF\xBF\xBD byte | caf\xC3\xA9 split");
}

TEST_F(StandInWorker, ARawOutputPathThatIsNotThisWorkersOwnFileIsLeftAlone) {
  auto ex = executor("plain");
  ASSERT_TRUE(std::holds_alternative<AttemptDone>(ex->run(job("done"), {}, never())));
  const std::string pid = std::to_string(*ex->workerPid());
  const std::string folder = data_.file("worker");
  fs::create_directories(folder);
  ArrayMap arrays;
  arrays.set("y", NDArray::fromVector(DType::float32, {2}, std::vector<float>{1.0f, 2.0f}));
  const std::string outside = data_.file("outside.npz");
  writeNpz(outside, arrays);
  const std::string link = folder + "/raw_" + pid + "_0.npz";
  fs::create_symlink(outside, link);
  const std::string otherWorker = folder + "/raw_1_0.npz";
  writeNpz(otherWorker, arrays);

  for (const std::string& path :
       {outside, link, otherWorker, folder + "/raw_" + pid + "_00.npz",
        folder + "/../worker/raw_" + pid + "_0.npz", folder + "/raw_" + pid + "_7.npz"}) {
    const AttemptResult result = ex->run(job("raw", path), {}, never());
    const AttemptDone& done = as<AttemptDone>(result);
    ASSERT_TRUE(done.stats) << path;
    EXPECT_EQ(*done.stats, Json({{"ips", 1.0}})) << path;
    EXPECT_FALSE(done.rawOutput) << path;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(otherWorker));

  // This worker's own regular file is read and deleted.
  fs::remove(link);
  writeNpz(link, arrays);
  const AttemptResult own = ex->run(job("raw", link), {}, never());
  ASSERT_TRUE(as<AttemptDone>(own).rawOutput);
  EXPECT_TRUE(as<AttemptDone>(own).rawOutput->contains("y"));
  EXPECT_FALSE(fs::exists(link));
  ex->close();
}

TEST_F(StandInWorker, OneStopIsSentAndAWorkerThatIgnoresItIsKilled) {
  ProcessExecutorTimes times = testing::quickTimes();
  times.stopKill = 1000ms;
  auto ex = executor("plain", times);
  int progress = 0;
  const AttemptResult result =
      ex->run(job("deaf"), [&](double) { ++progress; }, [&] { return progress >= 3; });
  EXPECT_TRUE(std::holds_alternative<AttemptStopped>(result)) << result.index();
  EXPECT_EQ(ex->workerPid(), std::nullopt);
  EXPECT_THAT(received(), ElementsAre("job", "stop"));
}

TEST_F(StandInWorker, AStopAskedForDuringTheStartFollowsTheJobAndTheWorkerStays) {
  // The kill timer runs from the stop on, the start included: this one leaves the start its time.
  ProcessExecutorTimes times = testing::quickTimes();
  times.stopKill = 30s;
  auto ex = executor("chatty", times);
  int asked = 0;
  const AttemptResult result = ex->run(job("deaf", "answers"), {}, [&] {
    ++asked;
    return true;
  });
  EXPECT_TRUE(std::holds_alternative<AttemptStopped>(result)) << result.index();
  EXPECT_EQ(asked, 1) << "the stop query was asked again after the stop was sent";
  const int64_t pid = *ex->workerPid();
  EXPECT_TRUE(std::holds_alternative<AttemptDone>(ex->run(job("done"), {}, never())));
  EXPECT_EQ(*ex->workerPid(), pid);
  ex->close();
  EXPECT_THAT(received(), ElementsAre("job", "stop", "job", "quit"));
}

}  // namespace
}  // namespace zentrik
