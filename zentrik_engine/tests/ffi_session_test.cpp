/*
 * Exercises sessions over the fake native library: single and batched prediction, input
 * conversion, the timed loop, the throughput probes, and every way these end early. Switches such
 * as "fail", "batch" or "run_delay_us" go into the backend's open options and reach the library
 * when a session is opened, so a test that needs another behaviour makes another backend. Inputs
 * go in as maps of arrays, outputs come back the same way, and the library's status codes surface
 * as typed exceptions. Sessions have to be closed or dropped before a test ends, as the fixture
 * compares the live counts. Two tests at the side need no library at all.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/compact_json.h"
#include "engine_fixture.h"
#include "base/errors.h"
#include "ffi_backend.h"

namespace zentrik {
namespace {

using testing::fakeBackend;
using testing::fakeVariant;
using testing::floats;
using testing::Mode;
using testing::targetOf;

// The fake's models have a single input, named "x".
ArrayMap inputsOf(NDArray x) {
  ArrayMap inputs;
  inputs.set("x", std::move(x));
  return inputs;
}

// Copies into a vector because std::span has no equality operator for the test macros to use.
std::vector<std::byte> bytesOf(const NDArray& array) {
  return {array.bytes().begin(), array.bytes().end()};
}

class FfiSessionTest : public testing::FakeTest, public ::testing::WithParamInterface<Mode> {
 protected:
  FfiSessionTest() : FakeTest(testing::fakeFor(GetParam())) {}

  // A backend whose sessions get `extra` in their options document.
  std::unique_ptr<FfiBackend> backendWith(const Json& extra = Json::object()) {
    Json options = {{"data_dir", "/data"}};
    // A key in `extra` replaces a default of the same name.
    for (const auto& [key, value] : extra.items()) options[key] = value;
    return fakeBackend(fake_, options);
  }

  // `act` sets the element type the model declares, and `key` names the target, automatic ones
  // included.
  std::unique_ptr<Session> open(FfiBackend& backend, const std::string& model,
                                const std::string& act = "fp32", const std::string& key = "cpu") {
    return backend.load(fakeVariant(model, act), targetOf(backend, key));
  }

  // Counts the log lines that end in `name`, so pass the full name of an export. Reading the log
  // does not clear it: counts taken at two points of a test add up.
  size_t calls(const std::string& name) {
    const std::string log = fake_.callLog();
    size_t n = 0;
    for (size_t at = log.find(name + "\n"); at != std::string::npos;
         at = log.find(name + "\n", at + 1))
      ++n;
    return n;
  }
};

TEST_P(FfiSessionTest, PredictsEveryElementTypeWithExactBytes) {
  const std::vector<std::pair<std::string, DType>> acts = {
      {"fp32", DType::float32}, {"fp16", DType::float16}, {"int8", DType::int8},
      {"uint8", DType::uint8},  {"int16", DType::int16},  {"int32", DType::int32},
      {"int64", DType::int64},  {"bool", DType::bool_}};
  auto backend = backendWith();
  for (const auto& [act, dtype] : acts) {
    SCOPED_TRACE(act);
    NDArray x = NDArray::zeros(dtype, {2, 4});
    std::span<std::byte> bytes = x.mutableBytes();
    // Gives neighbouring bytes different values, so that a shifted or swapped copy shows. The
    // values run 0x01, 0x12, 0x23 up to 0xEF at i = 14 and then start again; the remainder by 15
    // keeps them within a byte, as i = 15 would otherwise give 0x100. Bool arrays get only 0 and
    // 1, the valid values of that type.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = std::byte(dtype == DType::bool_ ? (i % 3 == 0) : 0x11 * (i % 15) + 1);
    auto session = open(*backend, "identity", act);
    const ArrayMap outputs = session->predict(inputsOf(x));
    ASSERT_EQ(outputs.size(), 1u);
    const NDArray& y = outputs.at("y");
    EXPECT_EQ(y.dtype(), dtype);
    EXPECT_EQ(y.shape(), (Shape{2, 4}));
    // Bytes are compared rather than numbers, so that no conversion can hide a difference.
    EXPECT_EQ(bytesOf(y), bytesOf(x));
    session->close();
  }
}

// The model computes a * x + b, here 3x - 1, so 1, 2, 3, 4 become 2, 5, 8, 11. Their sum, 26,
// comes back with an empty shape, which still holds one element at index 0.
TEST_P(FfiSessionTest, AffineOutputsIncludeAScalar) {
  auto backend = backendWith({{"affine_a", 3}, {"affine_b", -1}});
  auto session = open(*backend, "affine");
  const ArrayMap outputs = session->predict(inputsOf(floats({4}, {1, 2, 3, 4})));
  EXPECT_EQ(outputs.at("y").toFloat64List(), (std::vector<double>{2, 5, 8, 11}));
  EXPECT_TRUE(outputs.at("sum").shape().empty());
  EXPECT_EQ(outputs.at("sum").getDouble(0), 26);
  session->close();
}

// The input is float16, which also takes two bytes an element, so the run itself succeeds and only
// reading the output fails. The library has allocated the output by then; the block count in
// TearDown() is what shows that it is freed on this error path.
TEST_P(FfiSessionTest, ABfloat16OutputIsRefusedAndFreed) {
  auto backend = backendWith();
  auto session = open(*backend, "identity", "bf16");
  try {
    session->predict(inputsOf(NDArray::zeros(DType::float16, {1, 4})));
    ADD_FAILURE() << "read";
  } catch (const NativeBackendError& e) {
    EXPECT_EQ(std::string(e.what()), "unexpected dtype 2 from the backend");
  }
  session->close();
}

TEST_P(FfiSessionTest, PrepareConvertsToTheDeclaredElementTypes) {
  auto backend = backendWith();
  auto half = open(*backend, "identity", "fp16");
  ArrayMap inputs = inputsOf(floats({1, 2}, {1.5f, -2}));
  // The model has no input of this name, so prepare() passes the array on unconverted, after "x"
  // as in the given map.
  inputs.set("other", floats({1}, {1}));
  const ArrayMap prepared = half->prepare(inputs);
  EXPECT_EQ(prepared.at("x").dtype(), DType::float16);
  // 1.5 and -2 are exact in half precision, so the comparison needs no tolerance.
  EXPECT_EQ(prepared.at("x").toFloat64List(), (std::vector<double>{1.5, -2}));
  EXPECT_EQ(prepared.at("other").dtype(), DType::float32);
  EXPECT_EQ(prepared.begin()->first, "x");
  // A type the library cannot name is left as it is.
  auto bf16 = open(*backend, "identity", "bf16");
  // The same map is used a second time and is still float32, so the first prepare() left its
  // argument alone.
  EXPECT_EQ(bf16->prepare(inputs).at("x").dtype(), DType::float32);
  half->close();
  bf16->close();
}

TEST_P(FfiSessionTest, BatchedPredictSplitsTheOutputsPerInputMap) {
  auto batched = backendWith({{"batch", true}});
  auto session = open(*batched, "identity");
  EXPECT_TRUE(session->supportsBatch());
  EXPECT_TRUE(session->supportsConcurrency());
  // The timer name comes from the library here; a session that could not read its io spec reports
  // "native".
  EXPECT_EQ(session->timer(), "fake");
  const std::vector<ArrayMap> outputs = session->predictBatch(
      {inputsOf(floats({1}, {1})), inputsOf(floats({1}, {2})), inputsOf(floats({1}, {3}))});
  ASSERT_EQ(outputs.size(), 3u);
  // Each map gets its own slice of the batch, in the order given: 1, 2, 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outputs[i].at("y").getDouble(0), i + 1);
  session->close();

  auto plain = backendWith();
  auto unbatched = open(*plain, "identity");
  EXPECT_FALSE(unbatched->supportsBatch());
  try {
    // Without the "batch" switch the call is refused, even for a single map.
    unbatched->predictBatch({inputsOf(floats({1}, {1}))});
    ADD_FAILURE();
  } catch (const UnsupportedError& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported operation: fake sessions have no batched path");
  }
  unbatched->close();
}

// Status 3 ends in Stopped whatever text is stored. Status 2 is an UnsupportedError for
// predict_batch and timed_loop, but for the probes it only means that there is no figure. The
// other failing statuses used here, 1, 4 and 7, give a NativeBackendError with the library's text
// or, without one, the operation and the status number.
TEST_P(FfiSessionTest, LibraryStatusesBecomeTheSystemsErrors) {
  // The outcome: "stopped", "unsupported <text>", "none" (a probe without a figure) or the
  // NativeBackendError text.
  struct Case {
    std::string operation;
    int status;
    std::string text;  // "" stores no text
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"predict", 1, "", "predict failed (1)"},
      {"predict", 1, "device lost", "device lost"},
      {"predict", 4, "", "predict failed (4)"},
      {"predict", 7, "", "predict failed (7)"},
      {"predict", 3, "a stop text is given back", "stopped"},
      {"predict_batch", 2, "no batches here", "unsupported Unsupported operation: no batches here"},
      {"timed_loop", 4, "", "timed_loop failed (4)"},
      {"timed_loop", 3, "", "stopped"},
      {"timed_loop", 2, "", "unsupported Unsupported operation: timed_loop failed (2)"},
      {"concurrency_probe", 1, "", "concurrency probe failed (1)"},
      {"concurrency_probe", 2, "not here", "none"},
      {"concurrency_probe", 3, "", "stopped"},
      {"contention_probe", 1, "", "contention probe failed (1)"},
      {"contention_probe", 2, "not here", "none"},
  };
  const ArrayMap inputs = inputsOf(floats({1, 4}, {1, 2, 3, 4}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + std::to_string(c.status));
    auto backend = backendWith(
        {{"fail", c.operation}, {"fail_status", c.status}, {"fail_text", c.text}, {"batch", true}});
    // Batching is switched on in every case, so that predict_batch gets as far as the library's
    // status.
    auto session = open(*backend, "identity");
    auto rival = open(*backend, "identity", "fp32", "gpu");
    // Stays empty when a call returns a result, which matches no expected outcome and so fails the
    // case.
    std::string outcome;
    try {
      if (c.operation == "predict") {
        session->predict(inputs);
      } else if (c.operation == "predict_batch") {
        session->predictBatch({inputs});
      } else if (c.operation == "timed_loop") {
        // The arguments are given by position, so a change in the field order of TimedLoopArgs
        // changes what these numbers mean.
        session->timedLoop(TimedLoopArgs{{inputs}, {}, 5, 1, {}, 0.0, {}, 0});
      } else if (c.operation == "concurrency_probe") {
        if (!session->concurrencyIps(inputs, 2, 2, {})) outcome = "none";
      } else {
        if (!session->contentionIps(*rival, inputs, inputs, 2, {})) outcome = "none";
      }
    } catch (const Stopped& e) {
      outcome = "stopped";
      EXPECT_STREQ(e.what(), "Stopped");
    } catch (const UnsupportedError& e) {
      outcome = std::string("unsupported ") + e.what();
    } catch (const NativeBackendError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    // Both sessions must still close normally after the failed call.
    session->close();
    rival->close();
  }
}

// A whole number of seconds is written as 4.0 and not 4, so the document carries a real number in
// either case.
TEST(TimedLoopConfiguration, IsWrittenWithARealNumberOfSeconds) {
  TimedLoopArgs args;
  args.warmup = 10;
  args.minSeconds = 4;
  args.minIters = 30;
  args.maxIters = 20000;
  EXPECT_EQ(compactJson(timedLoopConfiguration(args)),
            R"({"warmup_iters":10,"min_seconds":4.0,"min_iters":30,"max_iters":20000})");
  args.minSeconds = 0.25;
  EXPECT_EQ(compactJson(timedLoopConfiguration(args)),
            R"({"warmup_iters":10,"min_seconds":0.25,"min_iters":30,"max_iters":20000})");
}

TEST_P(FfiSessionTest, TimedLoopKeepsTheAskedIterationsAndReportsProgress) {
  auto backend = backendWith();
  auto session = open(*backend, "identity");
  std::vector<double> fractions;
  TimedLoopArgs args;
  // Two sets in rotation: iteration i runs set i % 2.
  args.inputSets = {inputsOf(floats({1, 2}, {0, 0})), inputsOf(floats({1, 2}, {1, 1}))};
  args.keep = {8, 17, 26, 29};
  // With no minimum time, the loop ends as soon as it has its 30 iterations, far below the limit
  // of 1000. The two warm-up runs are not among the 30 latencies.
  args.maxIters = 1000;
  args.minIters = 30;
  args.minSeconds = 0.0;
  args.warmup = 2;
  args.progress = [&](double f) { fractions.push_back(f); };
  const TimedLoopResult result = session->timedLoop(args);

  EXPECT_EQ(result.latencies.size(), 30u);
  for (double latency : result.latencies) EXPECT_GE(latency, 0.0);
  ASSERT_EQ(result.kept.size(), 4u);
  // Sets 0 and 1 hold zeros and ones, so the kept output tells which set ran: iterations 8 and 26
  // give 0, and 17 and 29 give 1. Iteration 29 is the last one of the loop.
  for (int64_t iter : {8, 17, 26, 29})
    EXPECT_EQ(result.kept.at(iter).at("y").getDouble(0), iter % 2) << iter;
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The last report is exactly 1.0, not merely close to it.
  EXPECT_EQ(fractions.back(), 1.0);

  // The maximum wins over the minimum: 5 iterations are run although minIters is still 30.
  args.maxIters = 5;
  args.keep = {};
  args.progress = {};
  EXPECT_EQ(session->timedLoop(args).latencies.size(), 5u);
  session->close();
}

TEST_P(FfiSessionTest, EveryWayOfStoppingATimedLoopEndsInStopped) {
  // Slow runs, so that nothing ends the loop before its stop.
  auto backend = backendWith({{"run_delay_us", 200}});
  auto session = open(*backend, "identity");
  auto flag = std::make_shared<NativeStopFlag>();
  TimedLoopArgs args;
  args.inputSets = {inputsOf(floats({1, 2}, {0, 0}))};
  // At 200 microseconds a run, 100000 iterations take at least 20 seconds, so the loop cannot
  // reach its own end within the 10 seconds allowed further down.
  args.maxIters = 100000;
  args.minIters = 50;  // progress in steps of one iteration
  args.minSeconds = 30.0;

  // A stop asked before the loop: the library is not called.
  args.stop = [] { return true; };
  EXPECT_THROW(session->timedLoop(args), Stopped);
  EXPECT_EQ(calls("zk_session_timed_loop"), 0u);

  // The stop query answered through the callback, without any progress to report.
  int asked = 0;
  // The first three queries answer no and the fourth yes. The count of exactly 4 shows that
  // nothing asks again once the answer was to stop.
  args.stop = [&] { return ++asked > 3; };
  EXPECT_THROW(session->timedLoop(args), Stopped);
  EXPECT_EQ(asked, 4);

  // A progress callback that fails answers stop.
  args.stop = {};
  // The exception does not come out of timedLoop() as it was thrown: the callback turns it into a
  // stop answer, and the caller sees Stopped.
  args.progress = [](double) { throw std::runtime_error("display gone"); };
  EXPECT_THROW(session->timedLoop(args), Stopped);

  // The backend's stop word, set from the progress callback: the library sees it at its next
  // iteration and answers status 3.
  backend->setStopFlag(flag);
  // The session was opened before the backend was given this flag, and it still obeys it.
  args.progress = [&](double) { flag->set(1); };
  EXPECT_THROW(session->timedLoop(args), Stopped);
  // Stopping leaves the word set, so it has to be cleared before the next loop can run.
  EXPECT_TRUE(flag->requested());

  // The same word set from another thread while the loop runs.
  flag->set(0);
  args.progress = {};
  // The thread refers to `flag` on this stack frame and must be joined before the test returns.
  // The checks up to the join are therefore EXPECT and not ASSERT, which would return early and
  // destroy a running thread.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flag->set(1);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(session->timedLoop(args), Stopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A word already set stops the probes too.
  EXPECT_THROW(session->concurrencyIps(args.inputSets[0], 2, 5, {}), Stopped);
  session->close();
}

// The first probe runs streams of one session side by side and gives a single rate. The second
// runs a session against a rival and gives a pair, its own rate first and the rival's second.
TEST_P(FfiSessionTest, ProbesGiveTheirRates) {
  auto backend = backendWith();
  auto session = open(*backend, "identity");
  auto rival = open(*backend, "identity", "fp32", "gpu");
  const ArrayMap inputs = inputsOf(floats({1, 2}, {1, 2}));
  const std::optional<double> ips = session->concurrencyIps(inputs, 2, 3, {});
  ASSERT_TRUE(ips);
  EXPECT_GT(*ips, 0);
  const auto both = session->contentionIps(*rival, inputs, inputs, 3, {});
  ASSERT_TRUE(both);
  EXPECT_GT(both->first, 0);
  EXPECT_GE(both->second, 0);  // the rival may not have run inside the short window
  EXPECT_THROW(session->concurrencyIps(inputs, 2, 3, [] { return true; }), Stopped);
  EXPECT_THROW(session->contentionIps(*rival, inputs, inputs, 3, [] { return true; }), Stopped);
  // Only the first probe reached the library; the one whose stop query already answered yes ended
  // before the call.
  EXPECT_EQ(calls("zk_session_concurrency_probe"), 1u);
  // 2^40 does not fit in 32 bits, and its low 32 bits are all zero. The stream count is refused as
  // an argument instead of being cut down.
  EXPECT_THROW(session->concurrencyIps(inputs, int64_t{1} << 40, 3, {}), ArgumentError);

  // A rival session of another library would be a foreign pointer to this one.
  testing::Fake& other = GetParam() == Mode::table ? testing::symbolFake() : testing::tableFake();
  // The fixture watches only the library of the current mode, so `stranger` lies outside its leak
  // counts.
  auto foreign = fakeBackend(other);
  auto stranger = foreign->load(fakeVariant("identity"), targetOf(*foreign, "gpu"));
  EXPECT_THROW(session->contentionIps(*stranger, inputs, inputs, 3, {}), ArgumentError);
  // The same rule the other way round: a backend refuses a session that belongs to another
  // library.
  EXPECT_THROW(foreign->placement(*session), ArgumentError);
  stranger->close();
  session->close();
  rival->close();
}

TEST_P(FfiSessionTest, ProbeRatesFollowTheLibrarysRunTime) {
  // Every run of these sessions sleeps 2 ms: a stream runs at most 500 times a second.
  auto backend = backendWith({{"run_delay_us", 2000}});
  auto session = open(*backend, "identity");
  auto rival = open(*backend, "identity", "fp32", "gpu");
  const ArrayMap inputs = inputsOf(floats({1, 2}, {1, 2}));
  const auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  // The clock is read just outside the call, so the time the probe measured inside can be no
  // longer than this.
  auto start = std::chrono::steady_clock::now();
  const std::optional<double> ips = session->concurrencyIps(inputs, 2, 5, {});
  double outside = seconds(start);
  ASSERT_TRUE(ips);
  // 2 streams × 5 runs over a time inside the call, each stream's runs one after another.
  EXPECT_LE(2 * 5 / *ips, outside * (1 + 1e-9)) << *ips;
  // Two streams of at most 500 runs a second each can reach 1000 together.
  EXPECT_LE(*ips, 2 * 500.0);

  start = std::chrono::steady_clock::now();
  const auto both = session->contentionIps(*rival, inputs, inputs, 20, {});
  outside = seconds(start);
  ASSERT_TRUE(both);
  // Recovers the probe's own time from its rate: 20 runs of at least 2 ms take 40 ms or more,
  // which is why the rate stays at or below 500.
  const double elapsed = 20 / both->first;
  EXPECT_LE(elapsed, outside * (1 + 1e-9)) << both->first;
  EXPECT_LE(both->first, 500.0);
  // The rival's rate is a whole number of its runs over the same time, no more than it allows
  // and the run under way when the count began.
  const double rivalRuns = both->second * elapsed;
  // For example, 460 a second over 0.05 s is 23 runs, a whole number, and the limit is 0.05 * 500
  // + 1 = 26.
  EXPECT_NEAR(rivalRuns, std::round(rivalRuns), 1e-6) << both->second;
  EXPECT_LE(rivalRuns, elapsed * 500 + 1) << both->second;
  session->close();
  rival->close();
}

TEST_P(FfiSessionTest, AClosedSessionRefusesWorkAndClosesOnce) {
  auto backend = backendWith();
  auto session = open(*backend, "identity");
  session->close();
  // The second close is allowed and does not reach the library, so the count stays at 1.
  session->close();
  EXPECT_EQ(calls("zk_session_close"), 1u);
  try {
    session->predict(inputsOf(floats({1}, {1})));
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "Bad state: session closed");
  }
  TimedLoopArgs args;
  args.inputSets = {inputsOf(floats({1}, {1}))};
  EXPECT_THROW(session->timedLoop(args), StateError);
  EXPECT_THROW(session->concurrencyIps(inputsOf(floats({1}, {1})), 1, 1, {}), StateError);

  // A session dropped while open is closed with it.
  open(*backend, "identity");
  // The session returned above is a temporary, destroyed at the end of its statement, and its
  // destructor makes the second close call.
  EXPECT_EQ(calls("zk_session_close"), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothBindings, FfiSessionTest,
                         ::testing::Values(Mode::table, Mode::symbols), testing::modeName);

// A flag made without an argument owns its word, starts unset, and has a null pointer after
// dispose(). A flag built on a caller's word only refers to it.
TEST(NativeStopFlag, OwnsOnlyTheWordItMade) {
  NativeStopFlag own;
  EXPECT_TRUE(own.owns());
  EXPECT_FALSE(own.requested());
  own.set(1);
  EXPECT_EQ(*own.ptr(), 1);
  own.dispose();
  EXPECT_EQ(own.ptr(), nullptr);

  int32_t word = 5;
  {
    NativeStopFlag borrowed(&word);
    EXPECT_FALSE(borrowed.owns());
    // Any value other than 0 counts as a request, not just 1: the word holds 5 here.
    EXPECT_TRUE(borrowed.requested());
    borrowed.set(0);
  }
  // The write through the borrowed flag shows in the caller's variable, which outlives the flag.
  // Since it lives on the stack, the flag's destructor must not free it.
  EXPECT_EQ(word, 0);
}

}  // namespace
}  // namespace zentrik
