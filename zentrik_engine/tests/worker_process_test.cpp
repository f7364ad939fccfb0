// The zentrik-worker program in a process of its own, driven over real pipes as the application
// drives it. The program is copied into a folder of its own beside the fake cuBLASLt library
// under the real library's file name, so the library search finds the fake there.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.h"
#include "protocol/box.h"
#include "base/clock.h"
#include "protocol/worker_line.h"
#include "test_support.h"
#include "worker_child.h"
#include "worker_fixture.h"
#include "protocol/worker_messages.h"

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
using testing::WorkerChild;

std::string binFile(const std::string& file) {
  return std::string(ZENTRIK_BINARY_DIR) + "/bin/" + file;
}

// Starts worker processes of one program on one pack, with one data folder.
class WorkerProcesses : public ::testing::Test {
 protected:
  std::unique_ptr<WorkerChild> launch(const std::string& workloads) {
    return std::make_unique<WorkerChild>(
        program_,
        std::vector<std::string>{"worker", "--workloads", workloads, "--data", data_.path()},
        app_.file("stderr-" + std::to_string(launched_++) + ".txt"));
  }
  // A worker that has said "ready" as its first protocol line.
  std::unique_ptr<WorkerChild> start() {
    auto worker = launch(pack_);
    worker->expect("ready");
    return worker;
  }

  // Two workers run one box attempt each against one common window, as the cards of a box do.
  void expectOneSharedWindow(const std::string& backend, const std::string& target,
                             const std::string& workload, const std::string& variant) {
    auto first = start();
    auto second = start();
    const std::vector<WorkerChild*> both = {first.get(), second.get()};
    for (WorkerChild* w : both) w->send(testing::boxFor(backend, target, workload, variant));
    for (WorkerChild* w : both) w->expect("armed");
    // The lead and length of the window that the application hands out in a box stage. What
    // is checked is where the work fell, not how much of it a loaded machine managed.
    const int64_t start = nowUs() + 500000;
    const int64_t end = start + 5000000;
    for (WorkerChild* w : both) w->send(goMessage({start, end}));
    for (WorkerChild* w : both) {
      const Json done = w->expect("done");
      const Json& stats = done.value("stats", Json::object());
      EXPECT_EQ(stats.value("window_s", 0.0), 5.0) << done.dump();
      // Each card's first timed inference began no earlier than 2 ms before the start and
      // inside the window, so some of its work was counted there.
      EXPECT_GE(stats.value("start_lag_ms", -99.0), -2.0) << done.dump();
      EXPECT_LT(stats.value("start_lag_ms", 1e9), 5000.0) << done.dump();
      EXPECT_GT(stats.value("iters_in_window", 0.0), 0.0) << done.dump();
      EXPECT_GT(stats.value("tops", 0.0), 0.0) << done.dump();
      EXPECT_EQ(stats.value("gate_pass", Json()), true) << done.dump();
    }
    // Both counted up to the window's end.
    EXPECT_GE(nowUs(), end);
    for (WorkerChild* w : both) {
      w->send(quitMessage());
      EXPECT_EQ(w->exitCode(), 0);
    }
  }

  TempDir app_;
  TempDir data_;
  std::string program_;
  std::string pack_;
  int launched_ = 0;
};

// The program copied beside the fake cuBLASLt library, on a pack of the fake's models.
class WorkerProgram : public WorkerProcesses {
 protected:
  void SetUp() override {
    fs::create_directory(app_.file("app"));
    program_ = app_.file("app/zentrik-worker");
    fs::copy_file(ZENTRIK_WORKER_PROGRAM, program_);
    fs::copy_file(binFile("libzentrik_fake_cublaslt.so"), app_.file("app/libzentrik_cublaslt.so"));
    fs::copy_file(binFile("libzentrik_native.so"), app_.file("app/libzentrik_native.so"));
    pack_ = packDir_.path();
    testing::writeWorkerPack(pack_, "cublaslt");
  }

  TempDir packDir_;
};

TEST_F(WorkerProgram, AnswersJobsStopsAndErrorsThenQuitsInTheMiddleOfAJob) {
  ZK_REQUIRE_PYTHON();
  auto worker = start();
  const MeasureConfig quick = testing::quickJobConfig();

  for (int n = 0; n < 2; ++n) {
    const Answer a = worker->run(jobFor("cublaslt", "cublaslt:gpu", "w.identity", quick));
    ASSERT_EQ(a.lastType(), "done") << a.last().dump();
    EXPECT_FALSE(a.all("progress").empty());
    EXPECT_EQ(a.all("partial").size(), 1u);
    const Json& stats = a.last().at("stats");
    EXPECT_EQ(stats.at("timer"), "fake");
    const std::string raw = data_.path() + "/worker/raw_" + std::to_string(worker->pid()) + "_" +
                            std::to_string(n) + ".npz";
    ASSERT_EQ(stats.value("raw_output_path", ""), raw);
    EXPECT_EQ(testing::runPython("import numpy as np\n"
                                 "with np.load(input()) as f:\n"
                                 "    print(sorted(f.files), f['y'].dtype, f['y'].tolist())\n",
                                 raw),
              "['y'] float32 [[0.5, -1.5, 2.0, 3.25]]\n");
  }

  // A stop during the timed loop.
  worker->send(jobFor("cublaslt", "cublaslt:gpu", "w.identity", testing::longJobConfig()));
  worker->expect("progress");
  worker->send(stopMessage());
  EXPECT_EQ(worker->answer().lastType(), "stopped");

  // Lines it cannot use, a job for a backend nobody knows, then a job that works, sent with a
  // carriage return before its line feed.
  worker->sendRaw(
      "hello\n\x1EZTK {oops\n\x1EZTK {\"type\":\"go\",\"start_us\":0.5,\"end_us\":1}\n");
  const Answer unknown = worker->run(jobFor("nosuch", "nosuch:cpu", "w.identity", quick));
  ASSERT_EQ(unknown.messages.size(), 1u);
  EXPECT_EQ(unknown.lastType(), "error");
  EXPECT_EQ(unknown.last().value("message", ""),
            "ArgumentError: Invalid argument(s): unknown backend 'nosuch' (choose from "
            "onnxruntime, cublaslt)");
  worker->sendRaw(encodeWorkerLine(jobFor("cublaslt", "cublaslt:cpu", "w.identity", quick)) +
                  "\r\n");
  EXPECT_EQ(worker->answer().lastType(), "done");

  // Quit while a job runs: no answer for it, and the process ends at once.
  worker->send(jobFor("cublaslt", "cublaslt:gpu", "w.identity", testing::longJobConfig()));
  worker->expect("progress");
  const int64_t quitAt = steadyNanos();
  worker->send(quitMessage());
  for (const Json& m : worker->drain()) EXPECT_EQ(m.at("type"), "progress") << m.dump();
  EXPECT_EQ(worker->exitCode(5s), 0);
  EXPECT_LT(static_cast<double>(steadyNanos() - quitAt) / 1e9, 5.0);
}

TEST_F(WorkerProgram, APackThatCannotLoadGivesOneFatalLineAndExitCode70) {
  TempDir broken;
  testing::writeBytes(broken.file("manifest.json"), "{\"suite\": \"x\", \"workloads\": 3}");
  const struct {
    const char* what;
    std::string workloads;
    std::string message;
  } cases[] = {
      {"malformed manifest", broken.path(), "ManifestError: "},
      {"no pack at all", broken.file("nowhere"), "FileSystemException: "},
  };
  for (const auto& c : cases) {
    auto worker = launch(c.workloads);
    const std::vector<Json> messages = worker->drain();
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].at("type"), "fatal") << c.what;
    EXPECT_THAT(messages[0].value("message", ""), StartsWith(c.message)) << c.what;
    EXPECT_EQ(worker->exitCode(), kWorkerFatalExitCode) << c.what;
  }
}

TEST_F(WorkerProgram, AStartingWorkerSweepsOldExchangeFilesAndEndsWithItsInput) {
  const std::string folder = data_.file("worker");
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool kept;
  } files[] = {
      {"ref_77_0.npz", 2h, false},
      {"raw_78_3.npz", 10min, true},
      {"notes.txt", 2h, true},
  };
  for (const auto& f : files) {
    testing::writeBytes(folder + "/" + f.name, "x");
    fs::last_write_time(folder + "/" + f.name, now - f.age);
  }
  auto worker = start();
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder + "/" + f.name), f.kept) << f.name;
  worker->closeInput();
  EXPECT_TRUE(worker->drain().empty());
  EXPECT_EQ(worker->exitCode(), 0);
}

TEST_F(WorkerProgram, TwoWorkersCountOneSharedWindow) {
  expectOneSharedWindow("cublaslt", "cublaslt:gpu", "w", "w.identity");
}

TEST_F(WorkerProgram, ACommandLineItDoesNotKnowIsRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"serve"},
           {"worker", "--workloads", pack_},
           {"worker", "--data"},
           {"worker", "--workloads", pack_, "--data", data_.path(), "--extra", "1"}}) {
    WorkerChild worker(program_, args, app_.file("usage.txt"));
    EXPECT_TRUE(worker.drain().empty());
    EXPECT_EQ(worker.exitCode(), 2);
    EXPECT_THAT(readFile(app_.file("usage.txt")), HasSubstr("usage: zentrik-worker worker"));
  }
}

// The program as built, beside the real ONNX Runtime library, on the build's small pack.
class WorkerOverOnnxRuntime : public WorkerProcesses {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(binFile("libzentrik_ort.so")))
        << "the build made no " << binFile("libzentrik_ort.so");
    program_ = ZENTRIK_WORKER_PROGRAM;
    pack_ = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
    ASSERT_TRUE(fs::exists(pack_ + "/manifest.json")) << "the small pack was not generated";
  }

  static Json packJob(const std::string& workload, const MeasureConfig& cfg) {
    Json job = jobFor("onnxruntime", "onnxruntime:cpu", workload + ".onnx.fp32", cfg);
    job["workload"] = workload;
    return job;
  }
};

TEST_F(WorkerOverOnnxRuntime, MeasuresPackWorkloadsDescribesAndStops) {
  ZK_REQUIRE_PYTHON();
  auto worker = start();
  const char* workloads[] = {"mobilenet_v3", "granite_30m"};
  for (int n = 0; n < 2; ++n) {
    const Answer a = worker->run(packJob(workloads[n], testing::quickJobConfig()));
    ASSERT_EQ(a.lastType(), "done") << a.last().dump();
    const Json& stats = a.last().at("stats");
    ASSERT_FALSE(stats.contains("error")) << stats.dump();
    EXPECT_EQ(stats.at("gate_pass"), true) << workloads[n];
    EXPECT_EQ(a.all("partial").size(), 1u);
    const std::string raw = data_.path() + "/worker/raw_" + std::to_string(worker->pid()) + "_" +
                            std::to_string(n) + ".npz";
    ASSERT_EQ(stats.value("raw_output_path", ""), raw);
    // The raw outputs are the cold run's, next to the pack's reference for the same input.
    EXPECT_EQ(testing::npzVerdict(raw, pack_ + "/" + workloads[n] + "/reference.npz"),
              "True True")
        << workloads[n];
  }

  // The library's own timed loop reads the stop word.
  worker->send(packJob("granite_30m", testing::longJobConfig()));
  worker->expect("progress");
  const int64_t stopAt = steadyNanos();
  worker->send(stopMessage());
  EXPECT_EQ(worker->answer().lastType(), "stopped");
  EXPECT_LT(static_cast<double>(steadyNanos() - stopAt) / 1e9, 2.0);

  worker->send(describeMessage(std::nullopt));
  const Json described = worker->expect("backends");
  ASSERT_EQ(described.at("backends").size(), 2u) << described.dump();
  const Json& ort = described.at("backends")[0];
  EXPECT_EQ(ort.at("name"), "onnxruntime");
  EXPECT_EQ(ort.at("available"), true);
  EXPECT_EQ(ort.at("targets").at(0).at("key"), "cpu");
  // The cuBLASLt library in bin/ loads; without the NVIDIA driver it is unavailable.
  const Json& cublaslt = described.at("backends")[1];
  EXPECT_EQ(cublaslt.at("name"), "cublaslt");
  EXPECT_EQ(cublaslt.at("available"), false);
  EXPECT_EQ(cublaslt.at("reason"), "no NVIDIA driver");
  EXPECT_EQ(described.at("notes"), Json::array());

  // The backend described is the one the next job uses.
  EXPECT_EQ(worker->run(packJob("granite_30m", testing::quickJobConfig())).lastType(), "done");
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

// The kernel's text of process `pid`'s CPU mask ("Cpus_allowed_list" of its status).
std::string kernelCpuList(int64_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  const std::string key = "Cpus_allowed_list:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream rest(line.substr(key.size()));
      std::string list;
      rest >> list;
      return list;
    }
  }
  return "?";
}

std::vector<int> cpusOf(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Every thread of process `pid`: its id, the CPUs it may run on and the CPU it last ran on
// (field 39 of its /proc stat line).
struct ThreadPlace {
  pid_t tid;
  std::vector<int> allowed;
  int lastCpu;
};
std::vector<ThreadPlace> threadPlaces(pid_t pid) {
  std::vector<ThreadPlace> places;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(tid, sizeof set, &set) != 0) continue;  // the thread has ended
    const std::string stat = readFile(task.path().string() + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int n = 3; n <= 39 && fields >> field; ++n) {
    }
    places.push_back({tid, cpusOf(set), std::stoi(field)});
  }
  return places;
}

TEST_F(WorkerOverOnnxRuntime, AWorkerConfinedToTwoCpusKeepsEveryThreadThereAndSaysSo) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  const std::vector<int> ours = cpusOf(own);
  if (ours.size() < 3) GTEST_SKIP() << "needs three CPUs to confine a worker to two of them";
  const std::vector<int> mask = {ours[ours.size() - 2], ours.back()};

  // The worker inherits the mask of the thread that starts it, as under taskset.
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  for (int cpu : mask) CPU_SET(cpu, &narrow);
  ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
  std::unique_ptr<WorkerChild> worker = launch(pack_);
  ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
  worker->expect("ready");

  worker->send(describeMessage(std::nullopt));
  const Json described = worker->expect("backends");
  const Json& cpu = described.at("backends").at(0).at("targets").at(0);
  ASSERT_EQ(cpu.at("key"), "cpu") << described.dump();
  EXPECT_EQ(cpu.at("options").at("threads"),
            (Json{{"cpus", kernelCpuList(worker->pid())}, {"intra_op_threads", 2}}));

  // While the timed loop runs, the runtime's pool exists: no thread of the process may run, or
  // has run, outside the mask.
  MeasureConfig cfg = testing::longJobConfig();
  Json job = jobFor("onnxruntime", "onnxruntime:cpu", "peak_2048x2048x4.onnx.fp32", cfg);
  job["workload"] = "peak_2048x2048x4";
  worker->send(job);
  worker->expect("progress");
  const std::vector<ThreadPlace> places = threadPlaces(static_cast<pid_t>(worker->pid()));
  worker->send(stopMessage());
  EXPECT_EQ(worker->answer().lastType(), "stopped");
  // The main thread, the line loop, the measuring thread and the pool's one thread besides the
  // caller, at least.
  EXPECT_GE(places.size(), 4u);
  for (const ThreadPlace& place : places) {
    EXPECT_EQ(place.allowed, mask) << "thread " << place.tid;
    EXPECT_THAT(mask, ::testing::Contains(place.lastCpu)) << "thread " << place.tid;
  }
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

TEST_F(WorkerOverOnnxRuntime, TwoWorkersCountOneSharedWindow) {
  expectOneSharedWindow("onnxruntime", "onnxruntime:cpu", "granite_30m", "granite_30m.onnx.fp32");
}

// The program as built, with the cuBLASLt library beside it and its test library standing in for
// the NVIDIA driver and cuBLASLt (one device of capability 8.9), on the build's small pack.
class WorkerOverCublaslt : public WorkerProcesses {
 protected:
  void SetUp() override {
    program_ = ZENTRIK_WORKER_PROGRAM;
    pack_ = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
    ASSERT_TRUE(fs::exists(pack_ + "/manifest.json")) << "the small pack was not generated";
    useFake("{}");
  }
  void TearDown() override {
    ::unsetenv("ZENTRIK_CUBLAS_FAKE");
    ::unsetenv("ZKFAKE_CUDA_CONFIG");
  }
  // Workers started from now on use the test library configured by `config`.
  static void useFake(const std::string& config) {
    ::setenv("ZENTRIK_CUBLAS_FAKE", (std::string(ZENTRIK_BINARY_DIR) + "/fakes/libzkfake_cuda.so").c_str(), 1);
    ::setenv("ZKFAKE_CUDA_CONFIG", config.c_str(), 1);
  }
  static Json peakJob(const std::string& precision, const MeasureConfig& cfg) {
    Json job = jobFor("cublaslt", "cublaslt:gpu", "peak_2048x2048x4.cublaslt." + precision, cfg);
    job["workload"] = "peak_2048x2048x4";
    return job;
  }
  // The cache files in the data folder: name to content.
  std::map<std::string, std::string> cacheFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(data_.path()))
      if (entry.path().filename().string().rfind("cublaslt-", 0) == 0)
        files[entry.path().string()] = readFile(entry.path().string());
    return files;
  }
};

TEST_F(WorkerOverCublaslt, MeasuresEveryPrecisionAndTunesOnceThroughTheCache) {
  const char* precisions[] = {"fp16", "bf16", "tf32", "fp8", "a8w8"};
  {
    auto worker = start();
    for (const char* precision : precisions) {
      const Answer a = worker->run(peakJob(precision, testing::quickJobConfig()));
      ASSERT_EQ(a.lastType(), "done") << a.last().dump();
      const Json& stats = a.last().at("stats");
      ASSERT_FALSE(stats.contains("error")) << precision << " " << stats.dump();
      EXPECT_GT(stats.value("tops", 0.0), 0.0) << precision;
      EXPECT_EQ(stats.value("gate_pass", Json()), true) << precision << " " << stats.dump();
      EXPECT_EQ(stats.value("timer", ""), "cublaslt") << precision;
      const Json& placement = stats.at("placement");
      EXPECT_EQ(placement.at("source"), "cublaslt") << precision;
      EXPECT_EQ(placement.at("precision"), precision);
      EXPECT_EQ(placement.at("compute_capability"), "8.9");
      EXPECT_FALSE(placement.at("candidates").empty()) << precision;
    }
    worker->send(quitMessage());
    EXPECT_EQ(worker->exitCode(), 0);
  }
  const std::map<std::string, std::string> written = cacheFiles();
  ASSERT_EQ(written.size(), 5u);
  std::map<std::string, fs::file_time_type> stamps;
  for (const auto& [path, text] : written) {
    stamps[path] = fs::last_write_time(path);
    EXPECT_EQ(Json::parse(text).at("algo").get<std::string>().size(), 128u) << path;
  }

  // A second worker opens from the files and leaves them as they are; damaged ones are tuned
  // again and rewritten.
  auto it = written.begin();
  const std::string foreign = (it++)->first, unknown = (it++)->first, garbage = (it++)->first;
  Json foreignDoc = Json::parse(written.at(foreign));
  foreignDoc["path"] = "tn-col-host-relu-x";
  Json unknownDoc = Json::parse(written.at(unknown));
  unknownDoc["algo"] = std::string(128, 'f');
  atomicWrite(foreign, foreignDoc.dump());
  atomicWrite(unknown, unknownDoc.dump());
  atomicWrite(garbage, "{garbage");
  for (const std::string& path : {foreign, unknown, garbage}) stamps.erase(path);
  {
    auto worker = start();
    for (const char* precision : precisions)
      EXPECT_EQ(worker->run(peakJob(precision, testing::quickJobConfig())).lastType(), "done");
    worker->send(quitMessage());
    EXPECT_EQ(worker->exitCode(), 0);
  }
  const std::map<std::string, std::string> after = cacheFiles();
  ASSERT_EQ(after.size(), 5u);
  for (const auto& [path, stamp] : stamps) EXPECT_EQ(fs::last_write_time(path), stamp) << path;
  for (const std::string& path : {foreign, unknown, garbage}) {
    const Json rewritten = Json::parse(after.at(path));
    EXPECT_EQ(rewritten.at("algo").get<std::string>().size(), 128u) << path;
    EXPECT_NE(rewritten.at("path"), "tn-col-host-relu-x");
    EXPECT_NE(rewritten.at("algo"), std::string(128, 'f'));
  }
}

TEST_F(WorkerOverCublaslt, StopsASlowLoopPromptlyAndGoesOnAfterABadFile) {
  // Every multiplication takes 20 ms: one chain run of four layers 80 ms.
  useFake(R"({"algos":[{"id":0,"delay_us":20000}]})");
  auto worker = start();
  worker->send(peakJob("fp16", testing::longJobConfig()));
  worker->expect("progress");
  const int64_t stopAt = steadyNanos();
  worker->send(stopMessage());
  EXPECT_EQ(worker->answer().lastType(), "stopped");
  EXPECT_LT(static_cast<double>(steadyNanos() - stopAt) / 1e9, 5.0);

  // A truncated GEMM file fails its job with the loader's text; the worker answers the next one.
  TempDir pack;
  fs::copy(pack_, pack.path(), fs::copy_options::recursive);
  const std::string gemm = pack.path() + "/peak_2048x2048x4/peak_2048x2048x4_bf16.gemm";
  fs::resize_file(gemm, fs::file_size(gemm) - 1);
  auto second = launch(pack.path());
  second->expect("ready");
  const Answer bad = second->run(peakJob("bf16", testing::quickJobConfig()));
  EXPECT_NE(bad.last().dump().find("gemm: bad size"), std::string::npos) << bad.last().dump();
  useFake("{}");
  EXPECT_EQ(second->run(peakJob("tf32", testing::quickJobConfig())).lastType(), "done");
  second->send(quitMessage());
  EXPECT_EQ(second->exitCode(), 0);
  worker->send(quitMessage());
  EXPECT_EQ(worker->exitCode(), 0);
}

}  // namespace
}  // namespace zentrik
