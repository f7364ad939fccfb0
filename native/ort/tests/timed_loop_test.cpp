// The timed loop: its configuration, the set rotation, progress, the stop word, kept outputs and
// its refusals, through the export on real CPU sessions with short loops.
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_test_support.h"
#include "timed_loop.h"
#include "zk_api.h"

namespace zk {
namespace {

using session_testing::floats_of;
using session_testing::json;
using session_testing::model;
using session_testing::open_cpu;
using session_testing::SessionPtr;
using session_testing::Tensors;
using session_testing::variant_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What one call of the loop gave back; frees it all.
struct LoopCall {
  ZkStatus status = -1;
  std::string error;
  double* latencies = nullptr;
  // Starts at -1 and not 0, so that a refused call which stored a count of zero would still be
  // caught by nothing_written().
  int32_t latency_count = -1;
  char* kept_json = nullptr;
  zk_tensors* kept = nullptr;
  std::vector<double> progress;

  // Also runs after refused calls, when the pointers are still null. Pass a LoopCall by reference,
  // as run_loop does: a copy would free the same buffers a second time.
  ~LoopCall() {
    zk_free(latencies);
    zk_free(kept_json);
    zk_tensors_free(kept, 1);
  }
  bool nothing_written() const {
    return latencies == nullptr && latency_count == -1 && kept_json == nullptr && kept == nullptr;
  }
};

// Options of one call.
struct Loop {
  // With no minimum time, this gives exactly five timed iterations after one warm-up, the count
  // that tests keeping the default rely on.
  const char* config = R"({"warmup_iters":1,"min_iters":5,"max_iters":1000,"min_seconds":0})";
  std::vector<int32_t> keep;
  const int32_t* stop = nullptr;
  // Answers each progress call; records it either way.
  std::function<int32_t(double)> on_progress;
  // Asks for progress to be recorded when no on_progress is set; setting on_progress turns
  // recording on by itself.
  bool with_progress = false;
};

// Unpacks the pair that run_loop passes as user data, and records the fraction before asking
// on_progress, so the report that triggers a stop is recorded too. Without an on_progress it
// answers 0, which lets the loop go on.
int32_t record_progress(void* user, double fraction) {
  auto* call = static_cast<std::pair<LoopCall*, const Loop*>*>(user);
  call->first->progress.push_back(fraction);
  return call->second->on_progress ? call->second->on_progress(fraction) : 0;
}

void run_loop(void* session, zk_tensors* sets, int32_t set_count, const Loop& loop,
              LoopCall& call) {
  // Lives on this stack frame, which is enough because the callback needs it only while the loop
  // call below is running.
  std::pair<LoopCall*, const Loop*> user{&call, &loop};
  char* err = nullptr;
  // The callback is passed only when the test wants progress, so the other tests also cover a null
  // callback.
  call.status = zk_session_timed_loop(
      session, sets, set_count, loop.config, loop.keep.data(),
      static_cast<int32_t>(loop.keep.size()), loop.stop,
      loop.with_progress || loop.on_progress ? record_progress : nullptr, &user, &call.latencies,
      &call.latency_count, &call.kept_json, &call.kept, &err);
  // The text is copied into the string first, because the next line frees the library's buffer.
  if (err != nullptr) call.error = err;
  zk_free(err);
}

// Sets for two_io: set i has a = i + 1 everywhere and b = 10 * (i + 1).
Tensors two_io_sets(int sets, bool extra_tensor = false) {
  // The list is flat and ordered set by set: set i takes positions 2i and 2i + 1, with a before b.
  Tensors tensors;
  for (int i = 0; i < sets; ++i) {
    const float a = static_cast<float>(i + 1);
    tensors.add<float>("a", ZK_DTYPE_FLOAT32, {2, 3}, std::vector<float>(6, a))
        .add<float>("b", ZK_DTYPE_FLOAT32, {2, 3}, std::vector<float>(6, 10 * a));
  }
  // The additional tensor belongs to no set. Its value 99 would stand out in the sums and
  // differences if the loop ever fed it to the model.
  if (extra_tensor) tensors.add<float>("a", ZK_DTYPE_FLOAT32, {2, 3}, std::vector<float>(6, 99));
  return tensors;
}

TEST(LoopConfigReading, DefaultsAndTheFirstNumberMemberRule) {
  struct Case {
    const char* text;
    int32_t warmup, min, max;
    double seconds;
  };
  // A config that is not an object, or a member that is not a number, leaves the defaults.
  // Fractions are cut toward zero (5.9 gives 5, -2.7 gives -2), and 1e12 is clamped to the largest
  // int32. Of duplicate members only the first counts, even when it is unusable: true followed by
  // 9 gives the default 30, not 9.
  const std::vector<Case> cases = {
      {"{}", 10, 30, 20000, 4},
      {"[1]", 10, 30, 20000, 4},
      {"null", 10, 30, 20000, 4},
      {R"({"min_iters":"5"})", 10, 30, 20000, 4},
      {R"({"min_iters":5.9})", 10, 5, 20000, 4},
      {R"({"min_iters":-2.7})", 10, -2, 20000, 4},
      {R"({"min_iters":7,"min_iters":9})", 10, 7, 20000, 4},
      {R"({"min_iters":true,"min_iters":9})", 10, 30, 20000, 4},
      {R"({"warmup_iters":0,"max_iters":1e12,"min_seconds":0.25})", 0, 30, 2147483647, 0.25},
  };
  for (const Case& c : cases) {
    const LoopConfig config = read_loop_config(json(c.text));
    EXPECT_EQ(config.warmup_iters, c.warmup) << c.text;
    EXPECT_EQ(config.min_iters, c.min) << c.text;
    EXPECT_EQ(config.max_iters, c.max) << c.text;
    EXPECT_EQ(config.min_seconds, c.seconds) << c.text;
  }
}

TEST(TimedLoop, BadArgumentsAnswerStatusFourWithATextAndRunNothing) {
  const SessionPtr session = open_cpu("two_io.onnx");
  Tensors sets = two_io_sets(2);
  struct Case {
    const char* config;
    int32_t set_count;
    const char* error;
  };
  // Two sets of two tensors make four, so five sets cannot each have one. Text after a complete
  // JSON value is malformed as well.
  for (const Case& c : std::vector<Case>{
           {"{", 1, "timed loop: malformed config JSON"},
           {"{} x", 1, "timed loop: malformed config JSON"},
           {"{}", 0, "timed loop: no input sets (k = 0)"},
           {"{}", -1, "timed loop: no input sets (k = -1)"},
           {"{}", 5, "timed loop: more input sets (k = 5) than tensors (4)"},
       }) {
    Loop loop;
    loop.config = c.config;
    LoopCall call;
    run_loop(session.get(), sets.list(), c.set_count, loop, call);
    EXPECT_EQ(call.status, ZK_STATUS_BAD_ARGUMENTS) << c.error;
    EXPECT_EQ(call.error, c.error);
    EXPECT_TRUE(call.nothing_written()) << c.error;
  }
  // A null list counts as zero tensors and gets the ordinary error text, because this model needs
  // inputs.
  LoopCall no_list;
  run_loop(session.get(), nullptr, 1, Loop{}, no_list);
  EXPECT_EQ(no_list.status, ZK_STATUS_BAD_ARGUMENTS);
  EXPECT_EQ(no_list.error, "timed loop: more input sets (k = 1) than tensors (0)");
}

TEST(TimedLoop, RunsUntilMinimumCountAndTimeOrTheMaximum) {
  const SessionPtr session = open_cpu("tiny.onnx");
  Tensors set;
  set.add<float>("x", ZK_DTYPE_FLOAT32, {1, 4}, {1, -2, 3, -4});
  struct Case {
    const char* config;
    int32_t iterations;  // exact, or at least with `at_least`
    bool at_least;
  };
  // The maximum beats both minimums, so the third case ends at 7 despite asking for 1000
  // iterations and 100 seconds. A maximum of 0 still runs one iteration, and a negative warm-up
  // count is accepted. In the last case the time minimum may carry the loop past its two required
  // iterations, so only a lower bound is checked.
  for (const Case& c : std::vector<Case>{
           {R"({"warmup_iters":0,"min_iters":5,"min_seconds":0})", 5, false},
           {R"({"warmup_iters":2,"max_iters":0})", 1, false},
           {R"({"warmup_iters":-3,"min_iters":1000,"max_iters":7,"min_seconds":100})", 7, false},
           {R"({"warmup_iters":0,"min_iters":2,"max_iters":100000,"min_seconds":0.05})", 2, true},
       }) {
    Loop loop;
    loop.config = c.config;
    LoopCall call;
    run_loop(session.get(), set.list(), 1, loop, call);
    ASSERT_EQ(call.status, ZK_STATUS_OK) << call.error;
    if (c.at_least) {
      EXPECT_GE(call.latency_count, c.iterations) << c.config;
    } else {
      EXPECT_EQ(call.latency_count, c.iterations) << c.config;
    }
    for (int32_t i = 0; i < call.latency_count; ++i) {
      EXPECT_GT(call.latencies[i], 0);
      EXPECT_LT(call.latencies[i], 1);
    }
    // A successful call that keeps nothing still writes both results, as an empty array and an
    // empty list, unlike a refused call that leaves them null.
    EXPECT_STREQ(call.kept_json, "[]");
    EXPECT_EQ(call.kept->count, 0);
  }
}

TEST(TimedLoop, ProgressRisesInStepsAndEndsWithOne) {
  const SessionPtr session = open_cpu("tiny.onnx");
  Tensors set;
  set.add<float>("x", ZK_DTYPE_FLOAT32, {1, 4}, {1, 2, 3, 4});
  for (const char* config :
       {R"({"warmup_iters":0,"min_iters":200,"min_seconds":0})",
        R"({"warmup_iters":0,"min_iters":1,"max_iters":1000000,"min_seconds":0.05})"}) {
    Loop loop;
    loop.config = config;
    loop.with_progress = true;
    LoopCall call;
    run_loop(session.get(), set.list(), 1, loop, call);
    ASSERT_EQ(call.status, ZK_STATUS_OK);
    ASSERT_GE(call.progress.size(), 2u);
    EXPECT_EQ(call.progress.back(), 1.0);
    // The last report is left out, because the closing 1.0 may follow the previous one by less
    // than 0.02. The first report is measured from 0.
    for (size_t i = 0; i + 1 < call.progress.size(); ++i) {
      EXPECT_GE(call.progress[i] - (i == 0 ? 0 : call.progress[i - 1]), 0.02) << config;
      EXPECT_LE(call.progress[i], 1.0);
    }
  }
  // By count only, each report is n / 200 for the iteration count n so far.
  Loop loop;
  loop.config = R"({"warmup_iters":0,"min_iters":200,"min_seconds":0})";
  loop.with_progress = true;
  LoopCall call;
  run_loop(session.get(), set.list(), 1, loop, call);
  // With 200 iterations a step of 0.02 is four iterations, so the first report comes after the
  // fourth.
  EXPECT_DOUBLE_EQ(call.progress.front(), 0.02);
  for (double fraction : call.progress) {
    EXPECT_DOUBLE_EQ(fraction * 200, std::round(fraction * 200)) << fraction;
  }
}

TEST(TimedLoop, StopsAtTheFirstIterationInTheMiddleAndWhenProgressSaysSo) {
  const SessionPtr session = open_cpu("tiny.onnx");
  Tensors set;
  set.add<float>("x", ZK_DTYPE_FLOAT32, {1, 4}, {1, 2, 3, 4});
  // Far more iterations than the test should ever run, so a stopped status here comes from the
  // stop word and not from reaching a limit.
  const char* long_loop =
      R"({"warmup_iters":1,"min_iters":100000,"max_iters":100000,"min_seconds":100})";
  {
    // The word is already up before the call, so the loop ends without any progress report. A stop
    // is not a failure and leaves the error text empty.
    const int32_t stop = 1;
    Loop loop;
    loop.config = long_loop;
    loop.stop = &stop;
    loop.with_progress = true;
    LoopCall call;
    run_loop(session.get(), set.list(), 1, loop, call);
    EXPECT_EQ(call.status, ZK_STATUS_STOPPED);
    EXPECT_TRUE(call.nothing_written());
    EXPECT_TRUE(call.progress.empty());
    EXPECT_EQ(call.error, "");
  }
  {
    // The word goes up during the loop (here from the progress callback).
    int32_t stop = 0;
    Loop loop;
    loop.config = long_loop;
    loop.stop = &stop;
    loop.on_progress = [&stop](double fraction) {
      // Reports start at 0.02 or above, so the very first one raises the word. The callback still
      // returns 0, which leaves the word as the only reason to stop, and the single recorded
      // report shows that the loop noticed it before the next one was due.
      if (fraction > 0.001) __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
      return 0;
    };
    LoopCall call;
    run_loop(session.get(), set.list(), 1, loop, call);
    EXPECT_EQ(call.status, ZK_STATUS_STOPPED);
    EXPECT_TRUE(call.nothing_written());
    EXPECT_EQ(call.progress.size(), 1u);
  }
  {
    Loop loop;
    loop.config = R"({"warmup_iters":0,"min_iters":100,"min_seconds":0})";
    // A nonzero answer stops the loop without any stop word; the first report, 0.02, comes after 2
    // of the 100 iterations.
    loop.on_progress = [](double) { return 1; };
    LoopCall call;
    run_loop(session.get(), set.list(), 1, loop, call);
    EXPECT_EQ(call.status, ZK_STATUS_STOPPED);
    EXPECT_TRUE(call.nothing_written());
    EXPECT_THAT(call.progress, ElementsAre(0.02)) << "no final 1.0 after a stop";
  }
}

TEST(TimedLoop, KeptIterationsCopyTheOutputsOfTheirSet) {
  const SessionPtr session = open_cpu("two_io.onnx");
  // Seven tensors over three sets give two per set by whole division, and the one left over is
  // ignored.
  Tensors sets = two_io_sets(3, /*extra_tensor=*/true);  // 7 tensors, 3 sets of 2
  Loop loop;
  loop.config = R"({"warmup_iters":2,"min_iters":10,"min_seconds":0})";
  // Iteration 3 is listed twice and is therefore copied twice. Iteration 50 lies beyond the ten
  // that run and simply has no entry, without an error.
  loop.keep = {3, 4, 3, 50};
  LoopCall call;
  run_loop(session.get(), sets.list(), 3, loop, call);
  ASSERT_EQ(call.status, ZK_STATUS_OK) << call.error;
  EXPECT_EQ(call.latency_count, 10);
  // Entries follow the order of iterations, not that of the keep list. "first" is an index into
  // the flat list of kept tensors, so it advances by the two outputs of each entry: 0, 2, 4.
  EXPECT_STREQ(call.kept_json, R"([{"iter":3,"first":0,"count":2},{"iter":3,"first":2,"count":2},)"
                               R"({"iter":4,"first":4,"count":2}])");
  ASSERT_EQ(call.kept->count, 6);
  // Iteration 3 runs set 0 (a = 1, b = 10), iteration 4 set 1 (a = 2, b = 20).
  const std::vector<std::pair<const char*, float>> expected = {
      {"sum", 11}, {"diff", -9}, {"sum", 11}, {"diff", -9}, {"sum", 22}, {"diff", -18}};
  // Sets rotate by timed iteration: 3 % 3 = 0 and 4 % 3 = 1. If the two warm-ups counted, these
  // would be sets 2 and 0 and the values would differ.
  for (size_t j = 0; j < expected.size(); ++j) {
    const zk_tensor& tensor = call.kept->items[j];
    EXPECT_STREQ(tensor.name, expected[j].first);
    EXPECT_EQ(tensor.dtype, ZK_DTYPE_FLOAT32);
    EXPECT_EQ(tensor.ndim, 2);
    EXPECT_THAT(floats_of(tensor), ::testing::Each(expected[j].second)) << j;
  }
}

TEST(TimedLoop, FailuresCarryTheLoopsPrefix) {
  struct Case {
    const char* model;
    Tensors sets;
    std::vector<int32_t> keep;
    std::string error;
  };
  // Tensors can be moved but not copied, so the cases are pushed as temporaries and their sets
  // filled in afterwards; an initializer list would need copies.
  std::vector<Case> cases;
  cases.push_back({"two_io.onnx", {}, {}, "timed loop: missing input b"});
  cases.back()
      .sets.add<float>("a", ZK_DTYPE_FLOAT32, {2, 3}, std::vector<float>(6, 1))
      .add<float>("c", ZK_DTYPE_FLOAT32, {2, 3}, std::vector<float>(6, 1));
  // Keeping iteration 0 is what makes this case fail, since the float64 output only matters once
  // it has to be copied out.
  cases.push_back({"float64_out.onnx", {}, {0}, "timed loop: unsupported output type"});
  cases.back().sets.add<float>("x", ZK_DTYPE_FLOAT32, {2}, {1, 2});
  for (Case& c : cases) {
    const SessionPtr session = open_cpu(c.model);
    Loop loop;
    loop.keep = c.keep;
    LoopCall call;
    run_loop(session.get(), c.sets.list(), 1, loop, call);
    EXPECT_EQ(call.status, ZK_STATUS_FAILED) << c.error;
    EXPECT_EQ(call.error, c.error);
    EXPECT_TRUE(call.nothing_written());
  }
  // The float64 model runs when nothing is kept.
  const SessionPtr session = open_cpu("float64_out.onnx");
  LoopCall call;
  // The loop above took its cases by reference, so the tensors of the second one are still intact
  // here.
  run_loop(session.get(), cases[1].sets.list(), 1, Loop{}, call);
  EXPECT_EQ(call.status, ZK_STATUS_OK) << call.error;
}

TEST(TimedLoop, AModelWithoutInputsNeedsNoTensors) {
  const SessionPtr session = open_cpu("constant.onnx");
  Loop loop;
  loop.keep = {0};
  LoopCall call;
  // The rule of at least one tensor per set does not apply to a model without inputs, so three
  // sets with a null list are accepted.
  run_loop(session.get(), nullptr, 3, loop, call);
  ASSERT_EQ(call.status, ZK_STATUS_OK) << call.error;
  EXPECT_EQ(call.latency_count, 5);
  EXPECT_THAT(floats_of(call.kept->items[0]), ElementsAre(1.5, -2));
}

}  // namespace
}  // namespace zk
