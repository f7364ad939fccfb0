// The worker loop in this process: lines in through a queue, lines out through the callback,
// the measuring thread over the fake backend library registered by the configuration's hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include "bindings.h"
#include "protocol/box.h"
#include "base/clock.h"
#include "engine_fixture.h"
#include "protocol/worker_line.h"
#include "base/message_queue.h"
#include "arrays/npz.h"
#include "registry.h"
#include "test_support.h"
#include "worker.h"
#include "worker_fixture.h"
#include "protocol/worker_messages.h"

namespace {

// Whether the next allocation with operator new on this thread fails, once.
thread_local bool failNextAllocation = false;

}  // namespace

// Every allocation of this test program with operator new passes here on its way to the
// operator new it would have used (the C++ library's, or a sanitizer's, which then also frees
// it); a test can make one of them fail, on its own thread only, to reach the worker's handling
// of a measuring thread that fails while it reports a failure.
void* operator new(std::size_t size) {
  if (failNextAllocation) {
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  using OperatorNew = void* (*)(std::size_t);
  static const auto next = reinterpret_cast<OperatorNew>(::dlsym(RTLD_NEXT, "_Znwm"));
  return next(size);
}

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using ::testing::HasSubstr;
using testing::jobFor;
using testing::kWorkerWait;
using ::testing::StartsWith;
using testing::TempDir;

// A bound on how long a stopped or abandoned endless job takes to end: the loop gives a job
// about 2 s to notice the stop, and the bound leaves a loaded machine room beyond that.
constexpr double kStopBoundS = 8.0;

// The hook of the tests: "fake" over the fake library, and "slow", whose model runs take 2 ms.
RegisterBackends fakeBackends() {
  return [](const std::string& dataDir, const Suite&, const Json&) {
    BackendRegistry& registry = BackendRegistry::forThisThread();
    const auto over = [dataDir](Json options) {
      options["data_dir"] = dataDir;
      return [options]() -> std::unique_ptr<Backend> {
        return std::make_unique<FfiBackend>(bindingsFor(testing::tableFake().native(), "fake"),
                                            "onnx", options);
      };
    };
    registry.registerBackend("fake", over(Json::object()));
    registry.registerBackend("slow", over({{"run_delay_us", 2000}}));
  };
}

// serveWorker on a thread of the test, with its input fed and its output collected here.
class InProcessWorker {
 public:
  explicit InProcessWorker(WorkerConfig config)
      : input_(std::make_shared<MessageQueue<std::string>>()) {
    auto output = output_;
    auto input = input_;
    std::packaged_task<WorkerEnd()> task([config = std::move(config), input, output] {
      const WorkerEnd end = serveWorker(
          config, [input] { return input->pop(); },
          [output](const std::string& line) { output->push(line); });
      output->close();
      return end;
    });
    end_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~InProcessWorker() {
    input_->close();
    if (end_.valid() && end_.wait_for(kWorkerWait) != std::future_status::ready) {
      ADD_FAILURE() << "the worker loop did not end";
      thread_.detach();
      return;
    }
    thread_.join();
  }

  void send(const Json& message) { input_->push(encodeWorkerLine(message)); }
  void sendRaw(const std::string& line) { input_->push(line); }
  void endInput() { input_->close(); }

  // The next emitted message; none when the loop ended or nothing came in time. Every emitted
  // line must be a protocol line.
  std::optional<Json> next(std::chrono::milliseconds within = kWorkerWait) {
    std::optional<std::string> line =
        output_->takeFirst([](const std::string&) { return true; }, within);
    if (!line) return std::nullopt;
    std::optional<Json> message = decodeWorkerLine(*line);
    EXPECT_TRUE(message) << "not a protocol line: " << *line;
    return message;
  }
  // The next message, which must be of `type`.
  Json expect(const std::string& type) {
    std::optional<Json> message = next();
    if (!message) {
      ADD_FAILURE() << "no " << type << " message";
      return Json::object();
    }
    EXPECT_EQ(message->value("type", ""), type) << message->dump();
    return *message;
  }
  // The messages up to the end of the running attempt.
  Answer answer() {
    Answer a;
    while (std::optional<Json> message = next()) {
      a.messages.push_back(*message);
      if (testing::endsAttempt(*message)) return a;
    }
    ADD_FAILURE() << "the attempt did not end";
    return a;
  }
  Answer run(const Json& message) {
    send(message);
    return answer();
  }
  // How the loop ended, waiting for it.
  std::optional<WorkerEnd> end() {
    if (end_.wait_for(kWorkerWait) != std::future_status::ready) return std::nullopt;
    return end_.get();
  }
  // Everything the loop emitted that has not been read yet.
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto line = output_->takeFirst([](const std::string&) { return true; }, 0ms))
      lines.push_back(*line);
    return lines;
  }

 private:
  std::shared_ptr<MessageQueue<std::string>> input_;
  std::shared_ptr<MessageQueue<std::string>> output_ =
      std::make_shared<MessageQueue<std::string>>();
  std::future<WorkerEnd> end_;
  std::thread thread_;
};

class WorkerLoop : public testing::FakeTest {
 protected:
  WorkerLoop() : FakeTest(testing::tableFake()) {}
  void SetUp() override {
    FakeTest::SetUp();
    testing::writeWorkerPack(pack_.path(), "onnx");
  }
  WorkerConfig config() const {
    return {pack_.path(), data_.path(), fakeBackends(), Json::object()};
  }
  // A worker that has said "ready".
  std::unique_ptr<InProcessWorker> start() {
    auto worker = std::make_unique<InProcessWorker>(config());
    worker->expect("ready");
    return worker;
  }

  TempDir pack_;
  TempDir data_;
};

TEST_F(WorkerLoop, JobsAnswerProgressPartialAndDoneWithNumberedRawFiles) {
  auto worker = start();
  for (int n = 0; n < 2; ++n) {
    const Answer a =
        worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig()));
    ASSERT_EQ(a.lastType(), "done") << a.last().dump();
    const std::vector<Json> progress = a.all("progress");
    ASSERT_FALSE(progress.empty());
    double previous = 0;
    for (const Json& p : progress) {
      EXPECT_GE(p.at("fraction").get<double>(), previous);
      previous = p.at("fraction").get<double>();
    }
    EXPECT_EQ(previous, 1.0);
    ASSERT_EQ(a.all("partial").size(), 1u);
    EXPECT_EQ(a.messages[a.messages.size() - 2].at("type"), "partial") << "partial comes last";

    const Json& stats = a.last().at("stats");
    EXPECT_FALSE(stats.contains("error")) << stats.dump();
    EXPECT_EQ(stats.at("iterations"), 30);
    const std::string expected =
        data_.path() + "/worker/raw_" + std::to_string(getpid()) + "_" + std::to_string(n) + ".npz";
    ASSERT_EQ(stats.value("raw_output_path", ""), expected);
    const ArrayMap raw = readNpz(expected);
    EXPECT_EQ(raw.at("y").toFloat64List(), testing::workerInput().toFloat64List());
  }

  // Without evaluation there are no raw outputs to hand over.
  MeasureConfig plain = testing::quickJobConfig();
  plain.eval = false;
  const Answer a = worker->run(jobFor("fake", "fake:cpu", "w.identity", plain));
  ASSERT_EQ(a.lastType(), "done");
  EXPECT_FALSE(a.last().at("stats").contains("raw_output_path"));
}

TEST_F(WorkerLoop, AReferenceFileReplacesTheWorkloadsOwn) {
  auto worker = start();
  ArrayMap other;
  other.set("y", NDArray::fromVector(DType::float32, {1, 4}, std::vector<float>{9, 9, 9, 9}));
  const std::string ref = data_.file("worker/ref_1_0.npz");
  std::filesystem::create_directories(data_.file("worker"));
  writeNpz(ref, other);
  const Answer a =
      worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig(), ref));
  ASSERT_EQ(a.lastType(), "done");
  const Json& stats = a.last().at("stats");
  const Answer own =
      worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig()));
  ASSERT_EQ(own.lastType(), "done");
  EXPECT_LT(stats.at("fidelity_db").get<double>(),
            own.last().at("stats").at("fidelity_db").get<double>());
}

TEST_F(WorkerLoop, TheStopWordBelongsToOneAttempt) {
  auto worker = start();
  // A stop with nothing running leaves the word set, and the next job clears it.
  worker->send(stopMessage());
  EXPECT_EQ(
      worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig())).lastType(),
      "done");

  // A stop during the timed loop ends the job promptly with "stopped" and nothing else.
  worker->send(jobFor("slow", "fake:cpu", "w.identity", testing::longJobConfig()));
  const Json first = worker->expect("progress");
  EXPECT_LT(first.at("fraction").get<double>(), 1.0);
  const int64_t stopAt = steadyNanos();
  worker->send(stopMessage());
  const Answer a = worker->answer();
  EXPECT_EQ(a.lastType(), "stopped") << a.last().dump();
  // The library's loop reads the stop word before every 2 ms run; what is measured from here is
  // only a bound far from any load: the loop would otherwise run on for ever.
  EXPECT_LT(static_cast<double>(steadyNanos() - stopAt) / 1e9, kStopBoundS);
  EXPECT_TRUE(a.all("done").empty());

  // The next job runs to its end.
  EXPECT_EQ(
      worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig())).lastType(),
      "done");
}

TEST_F(WorkerLoop, FailedAttemptsAnswerErrorAndTheWorkerGoesOn) {
  auto worker = start();
  const MeasureConfig cfg = testing::quickJobConfig();
  Json noCfg = jobFor("fake", "fake:cpu", "w.identity", cfg);
  noCfg.erase("cfg");
  Json badRival = jobFor("fake", "fake:cpu", "w.identity", cfg);
  badRival["rival_variant_id"] = 7;
  const struct {
    const char* what;
    Json message;
    std::string error;
  } cases[] = {
      {"unknown backend", jobFor("nosuch", "nosuch:cpu", "w.identity", cfg),
       "ArgumentError: Invalid argument(s): unknown backend 'nosuch'"},
      {"unknown target", jobFor("fake", "fake:tpu", "w.identity", cfg),
       "StateError: Bad state: no target fake:tpu"},
      {"automatic targets are not offered", jobFor("fake", "fake:npu-auto", "w.identity", cfg),
       "StateError: Bad state: no target fake:npu-auto"},
      {"unknown variant", jobFor("fake", "fake:cpu", "w.nosuch", cfg),
       "StateError: Bad state: no variant w.nosuch"},
      {"missing settings", noCfg, "TypeError: "},
      {"mistyped rival", badRival, "TypeError: "},
      {"unreadable reference",
       jobFor("fake", "fake:cpu", "w.identity", cfg, data_.file("worker/gone.npz")),
       "FileSystemException: "},
      {"box for an unknown variant", testing::boxFor("fake", "fake:cpu", "w", "w.nosuch"),
       "StateError: Bad state: no variant w.nosuch"},
  };
  for (const auto& c : cases) {
    const Answer a = worker->run(c.message);
    ASSERT_EQ(a.messages.size(), 1u) << c.what;
    EXPECT_EQ(a.lastType(), "error") << c.what;
    EXPECT_THAT(a.last().value("message", ""), StartsWith(c.error)) << c.what;
  }
  Json noWorkload = jobFor("fake", "fake:cpu", "w.identity", cfg);
  noWorkload["workload"] = "nosuch";
  EXPECT_THAT(worker->run(noWorkload).last().value("message", ""),
              StartsWith("StateError: Bad state: no workload nosuch"));

  // A failure inside the measurement is its statistics, in an ordinary "done".
  const Answer failing = worker->run(jobFor("fake", "fake:cpu", "w.failing", cfg));
  ASSERT_EQ(failing.lastType(), "done");
  EXPECT_THAT(failing.last().at("stats").value("error", ""), HasSubstr("failing model"));

  EXPECT_EQ(worker->run(jobFor("fake", "fake:cpu", "w.identity", cfg)).lastType(), "done");
}

TEST_F(WorkerLoop, LinesItCannotUseAreIgnored) {
  auto worker = start();
  const std::string prefix(kWorkerLinePrefix);
  for (const std::string& line : {
           std::string("plain diagnostics"),
           std::string("ZTK {\"type\":\"describe\"}"),
           prefix + "{oops",
           prefix + "[1,2]",
           prefix + "{}",
           prefix + "{\"type\":\"reboot\"}",
           prefix + "{\"type\":\"ready\"}",
           prefix + "{\"type\":\"go\",\"start_us\":1,\"end_us\":2}",
           prefix + "{\"type\":\"go\",\"start_us\":1.5,\"end_us\":\"soon\"}",
           prefix + "{\"type\":\"go\"}",
       })
    worker->sendRaw(line);
  // The first answer after them is the job's own.
  const Answer a = worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig()));
  EXPECT_EQ(a.messages.front().at("type"), "progress");
  EXPECT_EQ(a.lastType(), "done");
}

TEST_F(WorkerLoop, AJobSentWhileOneRunsIsAnsweredAfterIt) {
  auto worker = start();
  MeasureConfig slowCfg = testing::quickJobConfig();
  slowCfg.minSeconds = 0.2;
  slowCfg.maxIters = 1000;
  worker->send(jobFor("slow", "fake:cpu", "w.identity", slowCfg));
  worker->send(jobFor("fake", "fake:gpu", "w.identity", testing::quickJobConfig()));
  const Answer first = worker->answer();
  const Answer second = worker->answer();
  ASSERT_EQ(first.lastType(), "done");
  ASSERT_EQ(second.lastType(), "done");
  // In the order sent: the slow job (no run under its 2 ms) wrote the first raw file, the quick
  // one the second.
  EXPECT_GE(first.last().at("stats").at("best_ms").get<double>(), 2.0);
  EXPECT_THAT(first.last().at("stats").value("raw_output_path", ""), HasSubstr("_0.npz"));
  EXPECT_EQ(second.last().at("stats").at("iterations"), 30);
  EXPECT_THAT(second.last().at("stats").value("raw_output_path", ""), HasSubstr("_1.npz"));
}

TEST_F(WorkerLoop, DescribeAnswersBackendsAndNotes) {
  auto worker = start();
  worker->send(describeMessage(std::vector<std::string>{"fake", "nosuch"}));
  const Json answer = worker->expect("backends");
  ASSERT_EQ(answer.at("backends").size(), 1u);
  const Json& fake = answer.at("backends")[0];
  EXPECT_EQ(fake.at("name"), "fake");
  EXPECT_EQ(fake.at("available"), true);
  EXPECT_TRUE(fake.at("reason").is_null());
  std::vector<std::string> keys;
  for (const Json& t : fake.at("targets")) keys.push_back(t.at("key"));
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "gpu", "npu"}));
  EXPECT_EQ(fake.at("targets")[1].at("device").at("id"), "pci-1234-0001");
  EXPECT_EQ(fake.at("versions").at("fake"), "1.0.0");
  ASSERT_EQ(answer.at("notes").size(), 1u);
  EXPECT_THAT(answer.at("notes")[0].get<std::string>(), HasSubstr("unknown backend 'nosuch'"));

  // Without names: the default backends, none of which this worker's hook registers.
  worker->send(describeMessage(std::nullopt));
  const Json defaults = worker->expect("backends");
  EXPECT_TRUE(defaults.at("backends").empty());
  EXPECT_EQ(defaults.at("notes").size(), 2u);

  // An unavailable backend: its reason, no targets, no versions.
  fake_.api.zk_fake_set_available(0, R"({"reason":"switched off"})");
  worker->send(describeMessage(std::vector<std::string>{"fake"}));
  const Json off = worker->expect("backends").at("backends").at(0);
  EXPECT_EQ(off.at("available"), false);
  EXPECT_EQ(off.at("reason"), "switched off");
  EXPECT_TRUE(off.at("targets").empty());
  EXPECT_TRUE(off.at("versions").empty());

  // A malformed request is answered, and the worker goes on.
  worker->send({{"type", "describe"}, {"backends", 5}});
  EXPECT_THAT(worker->expect("error").value("message", ""), StartsWith("TypeError: "));
}

TEST_F(WorkerLoop, ABoxAttemptCountsInTheWindowFromGo) {
  auto worker = start();
  worker->send(testing::boxFor("slow", "fake:cpu", "w", "w.identity"));
  worker->expect("armed");
  // The lead and length of the window that the application hands out in a box stage.
  const int64_t start = nowUs() + 500000;
  worker->send(goMessage({start, start + 5000000}));
  const Json done = worker->expect("done");
  const Json& stats = done.at("stats");
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"iters_in_window", "window_s", "ips", "tops",
                                            "start_lag_ms", "gate_pass"}));
  const double iters = stats.at("iters_in_window").get<double>();
  // Some of the 2 ms inferences fall inside the window, and no more than one per 2 ms of it.
  EXPECT_GT(iters, 0.0);
  EXPECT_LE(iters, 2500.0);
  EXPECT_EQ(stats.at("window_s"), 5.0);
  EXPECT_DOUBLE_EQ(stats.at("ips").get<double>(), iters / 5.0);
  EXPECT_DOUBLE_EQ(stats.at("tops").get<double>(), 2e9 * iters / 5.0 / 1e12);
  // The card stops waiting 2 ms before the start; a loaded machine may wake it late, and its
  // first inference still begins inside the window.
  EXPECT_GE(stats.at("start_lag_ms").get<double>(), -2.0);
  EXPECT_LT(stats.at("start_lag_ms").get<double>(), 5000.0);
  EXPECT_EQ(stats.at("gate_pass"), true);

  // A second "go" after the window was given changes nothing.
  worker->send(goMessage({start, start + 5000000}));
  EXPECT_EQ(
      worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig())).lastType(),
      "done");
}

TEST_F(WorkerLoop, ABoxAttemptWaitingForItsWindowHonoursStopAndRefusesABadOne) {
  auto worker = start();
  const int64_t soon = nowUs() + 60000000;
  const struct {
    const char* what;
    std::optional<Json> go;  // none: "stop" instead
    std::string last;
    std::string error;
  } cases[] = {
      {"stop while waiting for go", std::nullopt, "stopped", ""},
      {"times that are not integers", Json{{"type", "go"}, {"start_us", 1.5}, {"end_us", 2}},
       "error", "TypeError: "},
      {"an empty window", goMessage({soon, soon}), "error", "ArgumentError: "},
      {"a window that ends before it starts", goMessage({soon, soon - 1}), "error",
       "ArgumentError: "},
      {"stop while waiting for the start", goMessage({soon, soon + 1000000}), "stopped", ""},
  };
  for (const auto& c : cases) {
    worker->send(testing::boxFor("fake", "fake:cpu", "w", "w.identity"));
    worker->expect("armed");
    if (c.go) worker->send(*c.go);
    if (!c.go || c.last == "stopped") worker->send(stopMessage());
    const Answer a = worker->answer();
    ASSERT_EQ(a.messages.size(), 1u) << c.what;
    EXPECT_EQ(a.lastType(), c.last) << c.what;
    if (!c.error.empty()) {
      EXPECT_THAT(a.last().value("message", ""), StartsWith(c.error)) << c.what;
    }
  }
  EXPECT_EQ(
      worker->run(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig())).lastType(),
      "done");
}

TEST_F(WorkerLoop, QuitOrTheEndOfInputEndsTheLoopWithoutWaitingForTheJob) {
  for (const bool quit : {true, false}) {
    auto worker = start();
    worker->send(jobFor("slow", "fake:cpu", "w.identity", testing::longJobConfig()));
    worker->expect("progress");
    const int64_t at = steadyNanos();
    if (quit) {
      worker->send(quitMessage());
      worker->send(jobFor("fake", "fake:cpu", "w.identity", testing::quickJobConfig()));
    } else {
      worker->endInput();
    }
    EXPECT_EQ(worker->end(), quit ? WorkerEnd::quit : WorkerEnd::endOfInput);
    EXPECT_LT(static_cast<double>(steadyNanos() - at) / 1e9, kStopBoundS);
    for (const std::string& line : worker->rest())
      EXPECT_EQ(decodeWorkerLine(line)->at("type"), "progress") << "after the end: " << line;
  }
}

TEST_F(WorkerLoop, APackOrRegistrationThatFailsGivesOneFatalLineAndNoReady) {
  TempDir broken;
  testing::writeBytes(broken.file("manifest.json"), "{\"suite\": ");
  TempDir empty;
  const struct {
    const char* what;
    WorkerConfig config;
    std::string message;
  } cases[] = {
      {"malformed manifest", {broken.path(), data_.path(), fakeBackends(), {}}, "ManifestError: "},
      {"missing manifest",
       {empty.path(), data_.path(), fakeBackends(), {}},
       "FileSystemException: "},
      {"registration throws",
       {pack_.path(),
        data_.path(),
        [](const std::string&, const Suite&, const Json&) { throw StateError("no adapters"); },
        {}},
       "StateError: Bad state: no adapters"},
  };
  for (const auto& c : cases) {
    InProcessWorker worker(c.config);
    EXPECT_EQ(worker.end(), WorkerEnd::fatal) << c.what;
    std::vector<std::string> lines = worker.rest();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    const Json fatal = *decodeWorkerLine(lines[0]);
    EXPECT_EQ(fatal.at("type"), "fatal") << c.what;
    EXPECT_THAT(fatal.value("message", ""), StartsWith(c.message)) << c.what;
  }
}

TEST_F(WorkerLoop, AMeasuringThreadThatFailsEndsTheLoopWithOneFatalLine) {
  // The hook's failure is reported as a "fatal" line of its own unless reporting it fails too:
  // the text of that second failure ends the loop then.
  WorkerConfig cfg = config();
  cfg.registerBackends = [](const std::string&, const Suite&, const Json&) {
    const StateError refusal("no adapters");
    failNextAllocation = true;
    throw refusal;
  };
  InProcessWorker worker(cfg);
  EXPECT_EQ(worker.end(), WorkerEnd::fatal);
  const std::vector<std::string> lines = worker.rest();
  ASSERT_EQ(lines.size(), 1u);
  const Json fatal = *decodeWorkerLine(lines[0]);
  EXPECT_EQ(fatal.at("type"), "fatal");
  EXPECT_EQ(fatal.value("message", ""), "measuring isolate failed: OutOfMemoryError: std::bad_alloc");
}

TEST_F(WorkerLoop, TheRegistrationHookGetsTheDataFolderThePackAndTheExtraMap) {
  auto seen = std::make_shared<std::promise<std::string>>();
  WorkerConfig cfg = config();
  cfg.extra = {{"flavour", "plain"}};
  cfg.registerBackends = [seen](const std::string& dataDir, const Suite& suite, const Json& extra) {
    seen->set_value(dataDir + "|" + suite.name + "|" + std::to_string(suite.workloads.size()) +
                    "|" + extra.dump());
  };
  InProcessWorker worker(cfg);
  worker.expect("ready");
  EXPECT_EQ(seen->get_future().get(), data_.path() + "|worker-fixture|2|{\"flavour\":\"plain\"}");
}

TEST(WorkerFiles, TheSweepDeletesOnlyOldExchangeArrays) {
  TempDir data;
  const std::string folder = data.file("worker");
  fs::create_directories(folder + "/old_folder.npz");
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  } files[] = {
      {"raw_1_0.npz", 2h, false}, {"ref_1_0.npz", 3601s, false}, {"raw_2_0.npz", 10min, true},
      {"old.NPZ", 2h, true},      {"old.txt", 2h, true},         {"old.npz.tmp", 2h, true},
  };
  for (const auto& f : files) {
    testing::writeBytes(folder + "/" + f.name, "x");
    fs::last_write_time(folder + "/" + f.name, now - f.age);
  }
  fs::last_write_time(folder + "/old_folder.npz", now - 2h);

  EXPECT_EQ(sweepWorkerFiles(data.path()), 2);
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder + "/" + f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::is_directory(folder + "/old_folder.npz"));
  EXPECT_EQ(sweepWorkerFiles(data.path()), 0);
  EXPECT_EQ(sweepWorkerFiles(data.file("nowhere")), 0);
}

}  // namespace
}  // namespace zentrik
