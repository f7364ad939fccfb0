// The concurrency and contention probes on real CPU sessions: rates, stops, failures of a
// stream or of the rival, and bad counts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

using session_testing::model;
using session_testing::open_cpu;
using session_testing::SessionPtr;
using session_testing::Tensors;
using session_testing::variant_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Tensors mlp_input() {
  Tensors t;
  t.add<float>("x", ZK_DTYPE_FLOAT32, {2, 16}, std::vector<float>(32, 0.5f));
  return t;
}

// Six elements asked into a 4 x 4 shape: every run fails.
Tensors bad_reshape_input() {
  Tensors t;
  t.add<float>("x", ZK_DTYPE_FLOAT32, {6}, std::vector<float>(6, 1.0f))
      .add<int64_t>("s", ZK_DTYPE_INT64, {2}, {4, 4});
  return t;
}

Tensors matmul_chain_input() {
  Tensors t;
  t.add<float>("x", ZK_DTYPE_FLOAT32, {1, 128}, std::vector<float>(128, 0.1f));
  return t;
}

struct ProbeResult {
  ZkStatus status = -1;
  std::string error;
  double ips = -1;
  double rival_ips = -1;
};

ProbeResult concurrency(void* session, zk_tensors* inputs, int32_t streams, int32_t runs,
                        const int32_t* stop = nullptr) {
  ProbeResult r;
  char* err = nullptr;
  r.status = zk_session_concurrency_probe(session, inputs, streams, runs, stop, &r.ips, &err);
  if (err != nullptr) r.error = err;
  zk_free(err);
  return r;
}

ProbeResult contention(void* session, void* rival, zk_tensors* inputs, zk_tensors* rival_inputs,
                       int32_t runs, const int32_t* stop = nullptr) {
  ProbeResult r;
  char* err = nullptr;
  r.status = zk_session_contention_probe(session, rival, inputs, rival_inputs, runs, stop, &r.ips,
                                         &r.rival_ips, &err);
  if (err != nullptr) r.error = err;
  zk_free(err);
  return r;
}

// Raises `word` after `delay` on another thread, joined by the destructor.
class LateStop {
 public:
  LateStop(int32_t& word, std::chrono::milliseconds delay)
      : thread_([&word, delay] {
          std::this_thread::sleep_for(delay);
          __atomic_store_n(&word, 1, __ATOMIC_RELAXED);
        }) {}
  ~LateStop() { thread_.join(); }

 private:
  std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of 20 single inferences, in seconds. matmul_chain runs on one thread, in about a
// millisecond, so no run of it on any stream is much faster than this.
double fastest_run(void* session, zk_tensors* inputs) {
  double fastest = 1e9;
  for (int i = 0; i < 20; ++i) {
    zk_tensors outputs{nullptr, 0};
    char* err = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const ZkStatus status = zk_session_predict(session, inputs, &outputs, &err);
    fastest = std::min(fastest, seconds_since(start));
    EXPECT_EQ(status, ZK_STATUS_OK) << (err != nullptr ? err : "");
    zk_free(err);
    zk_tensors_free(&outputs, 0);
  }
  return fastest;
}

// How much faster than the fastest single run a run inside a probe may seem (timing noise, a
// quieter moment of the machine): the upper bounds below allow three times the rate that the
// fastest run gives. The lower bounds need no allowance: the probe's own clock runs inside the
// call, which the test times from outside.
constexpr double kRunTimeTolerance = 3;

TEST(ConcurrencyProbe, TheRateIsStreamsTimesRunsOverTheElapsedTime) {
  const SessionPtr session = open_cpu("matmul_chain.onnx");
  Tensors inputs = matmul_chain_input();
  const double fastest = fastest_run(session.get(), inputs.list());
  constexpr int32_t kStreams = 4, kRuns = 50;
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult r = concurrency(session.get(), inputs.list(), kStreams, kRuns);
  const double outside = seconds_since(start);
  ASSERT_EQ(r.status, ZK_STATUS_OK) << r.error;
  // The elapsed time the rate implies lies inside the call: at least streams × runs / outside.
  const double elapsed = kStreams * kRuns / r.ips;
  EXPECT_LE(elapsed, outside * (1 + 1e-9)) << "rate " << r.ips << ", call " << outside << " s";
  // Each stream makes its runs one after another: they take at least runs × a run's time.
  EXPECT_LE(r.ips, kRunTimeTolerance * kStreams / fastest) << "fastest run " << fastest << " s";
}

TEST(ContentionProbe, RatesAreRunsOverTheElapsedTimeOfTheSessionsRuns) {
  const SessionPtr session = open_cpu("matmul_chain.onnx");
  const SessionPtr rival = open_cpu("matmul_chain.onnx");
  Tensors inputs = matmul_chain_input();
  Tensors rival_inputs = matmul_chain_input();
  const double fastest = fastest_run(session.get(), inputs.list());
  const double fastest_rival = fastest_run(rival.get(), rival_inputs.list());
  constexpr int32_t kRuns = 200;
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult r =
      contention(session.get(), rival.get(), inputs.list(), rival_inputs.list(), kRuns);
  const double outside = seconds_since(start);
  ASSERT_EQ(r.status, ZK_STATUS_OK) << r.error;
  const double elapsed = kRuns / r.ips;
  EXPECT_LE(elapsed, outside * (1 + 1e-9)) << "rate " << r.ips << ", call " << outside << " s";
  EXPECT_LE(r.ips, kRunTimeTolerance / fastest) << "fastest run " << fastest << " s";
  // The rival's rate is a whole number of its runs over the same elapsed time. It runs without
  // a pause on a thread of its own through those runs' fifth of a second or more, so it makes
  // at least one run, and one after another: no more than the time allows, plus the run under
  // way when the count started.
  const double rival_runs = r.rival_ips * elapsed;
  EXPECT_NEAR(rival_runs, std::round(rival_runs), 1e-6) << r.rival_ips;
  EXPECT_GE(std::round(rival_runs), 1) << r.rival_ips;
  EXPECT_LE(rival_runs, kRunTimeTolerance * elapsed / fastest_rival + 1)
      << "fastest rival run " << fastest_rival << " s";
}

TEST(ConcurrencyProbe, StreamsOnOneSessionGiveAPositiveRate) {
  const SessionPtr session = open_cpu("mlp.onnx");
  Tensors inputs = mlp_input();
  const ProbeResult r = concurrency(session.get(), inputs.list(), 3, 20);
  EXPECT_EQ(r.status, ZK_STATUS_OK) << r.error;
  EXPECT_GT(r.ips, 0);
}

TEST(ConcurrencyProbe, HonoursTheStopWordBeforeAndDuringTheRuns) {
  const SessionPtr session = open_cpu("mlp.onnx");
  Tensors inputs = mlp_input();
  const int32_t raised = 1;
  ProbeResult r = concurrency(session.get(), inputs.list(), 2, 1000000, &raised);
  EXPECT_EQ(r.status, ZK_STATUS_STOPPED);
  EXPECT_EQ(r.ips, -1);
  EXPECT_EQ(r.error, "");

  int32_t word = 0;
  {
    const LateStop late(word, std::chrono::milliseconds(50));
    r = concurrency(session.get(), inputs.list(), 2, 100000000, &word);
  }
  EXPECT_EQ(r.status, ZK_STATUS_STOPPED);
  EXPECT_EQ(r.ips, -1);
}

TEST(ConcurrencyProbe, AFailingStreamFailsTheProbeWithItsText) {
  struct Case {
    const char* model;
    Tensors inputs;
    std::string start;
  };
  std::vector<Case> cases;
  cases.push_back({"mlp.onnx", {}, "concurrency probe: missing input x"});
  cases.push_back({"reshape.onnx", bad_reshape_input(), "concurrency probe: Non-zero status code"});
  for (Case& c : cases) {
    const SessionPtr session = open_cpu(c.model);
    const ProbeResult r = concurrency(session.get(), c.inputs.list(), 2, 3);
    EXPECT_EQ(r.status, ZK_STATUS_FAILED) << c.start;
    EXPECT_THAT(r.error, StartsWith(c.start));
    EXPECT_EQ(r.ips, -1);
  }
}

TEST(Probes, CountsBelowOneAreBadArgumentsNotARateOfZero) {
  const SessionPtr session = open_cpu("mlp.onnx");
  const SessionPtr rival = open_cpu("mlp.onnx");
  Tensors inputs = mlp_input();
  struct Case {
    int32_t streams, runs;
    const char* error;
  };
  for (const Case& c :
       std::vector<Case>{{0, 5, "concurrency probe: streams must be at least 1 (got 0)"},
                         {-2, 5, "concurrency probe: streams must be at least 1 (got -2)"},
                         {2, 0, "concurrency probe: runs must be at least 1 (got 0)"},
                         {2, -1, "concurrency probe: runs must be at least 1 (got -1)"}}) {
    const ProbeResult r = concurrency(session.get(), inputs.list(), c.streams, c.runs);
    EXPECT_EQ(r.status, ZK_STATUS_BAD_ARGUMENTS) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ips, -1);
  }
  const ProbeResult r = contention(session.get(), rival.get(), inputs.list(), inputs.list(), 0);
  EXPECT_EQ(r.status, ZK_STATUS_BAD_ARGUMENTS);
  EXPECT_EQ(r.error, "contention probe: runs must be at least 1 (got 0)");
  const ProbeResult no_rival = contention(session.get(), nullptr, inputs.list(), inputs.list(), 5);
  EXPECT_EQ(no_rival.status, ZK_STATUS_BAD_ARGUMENTS);
  EXPECT_EQ(no_rival.error, "contention probe: no rival session");
}

TEST(ContentionProbe, BothSessionsGetPositiveRates) {
  const SessionPtr session = open_cpu("mlp.onnx");
  const SessionPtr rival = open_cpu("matmul_chain.onnx");
  Tensors inputs = mlp_input();
  Tensors rival_inputs = matmul_chain_input();
  const ProbeResult r =
      contention(session.get(), rival.get(), inputs.list(), rival_inputs.list(), 200);
  EXPECT_EQ(r.status, ZK_STATUS_OK) << r.error;
  EXPECT_GT(r.ips, 0);
  EXPECT_GE(r.rival_ips, 0);
}

TEST(ContentionProbe, HonoursTheStopWord) {
  const SessionPtr session = open_cpu("mlp.onnx");
  const SessionPtr rival = open_cpu("mlp.onnx");
  Tensors inputs = mlp_input();
  const int32_t raised = 1;
  ProbeResult r =
      contention(session.get(), rival.get(), inputs.list(), inputs.list(), 1000, &raised);
  EXPECT_EQ(r.status, ZK_STATUS_STOPPED);
  EXPECT_EQ(r.ips, -1);
  EXPECT_EQ(r.rival_ips, -1);
  int32_t word = 0;
  {
    const LateStop late(word, std::chrono::milliseconds(50));
    r = contention(session.get(), rival.get(), inputs.list(), inputs.list(), 100000000, &word);
  }
  EXPECT_EQ(r.status, ZK_STATUS_STOPPED);
}

TEST(ContentionProbe, RivalFailuresAndSessionFailures) {
  const SessionPtr session = open_cpu("mlp.onnx");
  Tensors inputs = mlp_input();
  {
    // The flaky model's fifth run fails: the rival's first run passes, a later one fails while
    // the slower session runs. Its 300 runs (about a millisecond each) leave the rival thread
    // time for its few runs on a loaded machine too.
    const SessionPtr slow = open_cpu("matmul_chain.onnx");
    Tensors slow_inputs = matmul_chain_input();
    const SessionPtr flaky = open_cpu("flaky.onnx");
    Tensors rival_inputs;
    rival_inputs.add<float>("x", ZK_DTYPE_FLOAT32, {6}, std::vector<float>(6, 1.0f));
    const ProbeResult r =
        contention(slow.get(), flaky.get(), slow_inputs.list(), rival_inputs.list(), 300);
    EXPECT_EQ(r.status, ZK_STATUS_FAILED);
    EXPECT_EQ(r.error, "contention probe: the rival session failed");
  }
  {
    const SessionPtr rival = open_cpu("two_io.onnx");
    Tensors half;
    half.add<float>("a", ZK_DTYPE_FLOAT32, {2, 3}, std::vector<float>(6, 1.0f));
    const ProbeResult r = contention(session.get(), rival.get(), inputs.list(), half.list(), 10);
    EXPECT_EQ(r.status, ZK_STATUS_FAILED);
    EXPECT_EQ(r.error, "contention probe: missing input b");
  }
  {
    const SessionPtr rival = open_cpu("mlp.onnx");
    const ProbeResult r = contention(session.get(), rival.get(), nullptr, inputs.list(), 10);
    EXPECT_EQ(r.status, ZK_STATUS_FAILED);
    EXPECT_EQ(r.error, "contention probe: missing input x");
  }
}

}  // namespace
}  // namespace zk
