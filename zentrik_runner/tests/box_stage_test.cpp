// The box stage: which cards form groups, the box summary, the barrier's one window, and whole
// stages with real further workers on the fake cuBLASLt library.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "box_stage.h"
#include "child_process.h"
#include "decimals.h"
#include "entries.h"
#include "fake_run_fixture.h"
#include "json/pyformat.h"
#include "scores.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;

// ---- groups -----------------------------------------------------------------------------------

struct Card {
  // Written as "backend:key"; targetOf splits it at the first colon, and scores and entries use
  // the whole string as the target's name.
  std::string id;
  std::string role;
  std::string kind;
  std::string model;
  // The text up to '#' is shared by identical cards and the number after it tells them apart. Two
  // targets with the same string here are one physical card reached through two backends.
  std::string device;
  double tops;
};

// Splits the id at the first colon, so "a:g1" becomes backend "a" and key "g1". The two parts must
// join to the same id again, because boxCards matches targets to scores and entries by it.
Target targetOf(const Card& c) {
  Target t;
  t.backend = c.id.substr(0, c.id.find(':'));
  t.key = c.id.substr(c.id.find(':') + 1);
  t.role = c.role;
  t.device = {c.kind, c.model, c.device};
  return t;
}

// Scores and entries that give each card a solo peak on workload "pk" at fp16.
std::vector<std::pair<std::string, std::vector<BoxCard>>> groupsOf(const std::vector<Card>& cards) {
  Json scores = {{"targets", Json::object()}};
  Json entries = Json::array();
  std::vector<Target> targets;
  for (const Card& c : cards) {
    scores["targets"][c.id] = {
        {"role", c.role}, {"peak", {{"tops", c.tops}, {"workload", "pk"}, {"precision", "fp16"}}}};
    // The entry repeats the target, workload and precision named by the peak score above. A card
    // is only built when these agree, which the next test shows by changing the precision.
    entries.push_back({{"target", c.id},
                       {"kind", "peak"},
                       {"workload", "pk"},
                       {"precision", "fp16"},
                       {"variant_id", "pk.fp16"}});
    targets.push_back(targetOf(c));
  }
  return boxCards(entries, scores, boxTargetMaps(targets));
}

// Flattens each group to one line such as "gpu: a:g1=50.0 a:g2=52.0", so that a single comparison
// checks the group key, the card order and the solo peaks.
std::vector<std::string> summary(
    const std::vector<std::pair<std::string, std::vector<BoxCard>>>& g) {
  std::vector<std::string> out;
  for (const auto& [key, cards] : g) {
    std::string line = key + ":";
    for (const BoxCard& c : cards) line += " " + c.target + "=" + pyStr(Json(c.soloTops));
    out.push_back(line);
  }
  return out;
}

// A group's key is the bare role while one pool has enough cards, and role plus pool once two
// pools do. In the last case the first card keeps the 60 of backend b over the 50 of backend a,
// while the second card ties at 52 and stays with the backend listed first.
TEST(BoxCards, GroupsIdenticalCardsByRoleAndPool) {
  const Card nv1{"a:g1", "gpu", "dgpu", "RTX 4090", "pci-10de-2684#1", 50};
  const Card nv2{"a:g2", "gpu", "dgpu", "RTX 4090", "pci-10de-2684#2", 52};
  const Card igpu{"a:ig", "gpu", "igpu", "Intel Iris", "pci-8086-46a6", 5};
  const Card amd1{"a:r1", "gpu", "dgpu", "AMD Radeon RX 7900 XTX", "gpu-amd#1", 40};
  const Card amd2{"a:r2", "gpu", "dgpu", "AMD Radeon RX 7900 XTX", "gpu-amd#2", 41};
  const Card npu{"a:n", "npu", "npu", "Fake NPU", "npu-0", 9};
  const Card cpu{"a:cpu", "cpu", "cpu", "", "", 1};
  const struct {
    const char* what;
    std::vector<Card> cards;
    std::vector<std::string> groups;
  } cases[] = {
      {"two discrete NVIDIA GPUs and an iGPU", {nv1, igpu, nv2}, {"gpu: a:g1=50.0 a:g2=52.0"}},
      {"two vendors, in the order of their first cards",
       {amd1, nv1, amd2, nv2},
       {"gpu-amd: a:r1=40.0 a:r2=41.0", "gpu-nvidia: a:g1=50.0 a:g2=52.0"}},
      {"a single NPU and the CPU form no group", {npu, cpu, nv1}, {}},
      {"card numbers 10 after 2, no number first",
       {{"a:x10", "gpu", "dgpu", "M", "pci-10de-1#10", 1},
        {"a:x2", "gpu", "dgpu", "M", "pci-10de-1#2", 2},
        {"a:x", "gpu", "dgpu", "M", "pci-10de-1", 3}},
       {"gpu: a:x=3.0 a:x2=2.0 a:x10=1.0"}},
      {"one card through two backends keeps the higher solo peak",
       {nv1,
        nv2,
        {"b:g1", "gpu", "dgpu", "RTX 4090", "pci-10de-2684#1", 60},
        {"b:g2", "gpu", "dgpu", "RTX 4090", "pci-10de-2684#2", 52}},
       {"gpu: b:g1=60.0 a:g2=52.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(groupsOf(c.cards)), c.groups) << c.what;
}

// Only a:g1 is a complete card. The peak of a:g2 names fp32 while its entry is fp16, and a:g3 has
// null tops. One card is left, and a group needs two, so the result is empty.
TEST(BoxCards, ASoloPeakWithoutItsEntryOrTopsMakesNoCard) {
  Json scores = {
      {"targets",
       {{"a:g1",
         {{"role", "gpu"}, {"peak", {{"tops", 5.0}, {"workload", "pk"}, {"precision", "fp16"}}}}},
        {"a:g2",
         {{"role", "gpu"}, {"peak", {{"tops", 5.0}, {"workload", "pk"}, {"precision", "fp32"}}}}},
        {"a:g3", {{"role", "gpu"}, {"peak", {{"tops", nullptr}}}}}}}};
  Json entries = Json::array();
  std::vector<Target> targets;
  for (const char* id : {"a:g1", "a:g2", "a:g3"}) {
    entries.push_back({{"target", id},
                       {"kind", "peak"},
                       {"workload", "pk"},
                       {"precision", "fp16"},
                       {"variant_id", "pk.fp16"}});
    // id[3] is the digit in "a:g1", so the three devices are numbered 1 to 3 and count as
    // different cards of one model.
    targets.push_back(targetOf({id, "gpu", "dgpu", "M", std::string("pci-10de-1#") + id[3], 0}));
  }
  EXPECT_TRUE(boxCards(entries, scores, boxTargetMaps(targets)).empty());
}

// ---- summary ----------------------------------------------------------------------------------

std::vector<BoxCard> twoCards(const std::string& model2 = "M", const std::string& target2 = "a:2",
                              const std::string& precision2 = "fp16") {
  return {BoxCard{"gpu", "a:1", "u#1", "pk", "pk.fp16", "fp16", "M", "nvidia", 50},
          BoxCard{"gpu", target2, "u#2", "pk", "pk.fp16", precision2, model2, "nvidia", 50}};
}

// One attempt holds a result per card in the same order as the cards; null stands for a card that
// failed.
Json attempt(Json a, Json b) {
  return Json::array({std::move(a), std::move(b)});
}
Json tops(double t) {
  return Json{{"tops", t}, {"gate_pass", true}};
}

// Card figures are medians of their own: the first card's 50, 50, 51 give 50 and the second card's
// 50, 51, 51 give 51. Scaling is the median total over the solo sum, here 101 of 100. A spread of
// 2 around the median of 101 still counts as stable, a spread of 3 does not.
TEST(ScoreBox, MediansStabilityScalingAndMixedCards) {
  // Totals 100, 101, 102: median 101, stable.
  Json s =
      scoreBox(twoCards(), Json::array({attempt(tops(50), tops(50)), attempt(tops(50), tops(51)),
                                        attempt(tops(51), tops(51))}));
  EXPECT_EQ(s, Json::parse(R"({"cards": 2, "pool": "nvidia", "model": "M", "config": "fp16",
    "per_card": [{"target": "a:1", "unit": "u#1", "model": "M", "workload": "pk",
                  "variant_id": "pk.fp16", "precision": "fp16", "solo_tops": 50.0},
                 {"target": "a:2", "unit": "u#2", "model": "M", "workload": "pk",
                  "variant_id": "pk.fp16", "precision": "fp16", "solo_tops": 50.0}],
    "attempts": 3, "counted": 3, "tops": 101.0, "solo_sum_tops": 100.0, "scaling_pct": 101.0,
    "stable": true, "card_tops": [50.0, 51.0]})"));
  // Totals 100, 103, 101: not stable.
  s = scoreBox(twoCards(), Json::array({attempt(tops(50), tops(50)), attempt(tops(52), tops(51)),
                                        attempt(tops(50), tops(51))}));
  EXPECT_EQ(s.at("tops"), 101.0);
  EXPECT_EQ(s.at("stable"), false);
  // A median total of 95 against solo 50 + 50; a failed card, a failed gate and a missing tops
  // do not count; an absent gate_pass passes.
  s = scoreBox(twoCards(),
               Json::array({attempt(tops(47.5), Json{{"tops", 47.5}}), attempt(tops(50), nullptr),
                            attempt(tops(50), Json{{"tops", 50.0}, {"gate_pass", false}}),
                            attempt(tops(50), Json{{"ips", 1.0}})}));
  // All four attempts are reported but only the first counts, with 47.5 + 47.5 = 95. A single
  // counted attempt is not called stable, as there is nothing to compare it with.
  EXPECT_EQ(s.at("attempts"), 4);
  EXPECT_EQ(s.at("counted"), 1);
  EXPECT_EQ(s.at("scaling_pct"), 95.0);
  EXPECT_EQ(s.at("stable"), false);
  // Two models, and one precision on two backends.
  EXPECT_EQ(scoreBox(twoCards("N"), Json::array()).at("model"), "mixed");
  EXPECT_EQ(scoreBox(twoCards("M", "b:2"), Json::array()).at("config"), "mixed");
  EXPECT_EQ(scoreBox(twoCards("M", "a:2", "fp32"), Json::array()).at("config"), "mixed");
}

// With nothing counted, tops stays present as null and the reason comes as the last key, while the
// solo sum is left out. An empty card list is an error of the caller and throws.
TEST(ScoreBox, NoCountedAttemptEndsWithWhy) {
  const Json s = scoreBox(twoCards(), Json::array({attempt(tops(50), nullptr)}));
  EXPECT_EQ(s.at("tops"), nullptr);
  EXPECT_EQ(s.at("why"), "no attempt where every card ran and passed");
  EXPECT_EQ(std::prev(s.end()).key(), "why");
  EXPECT_FALSE(s.contains("solo_sum_tops"));
  EXPECT_THROW(scoreBox({}, Json::array()), ArgumentError);
}

// ---- barrier ----------------------------------------------------------------------------------

TEST(BoxBarrier, OneWindowHalfASecondAfterTheLastArrivalForEveryCard) {
  // The barrier reads this variable through the lambda, so the test moves time by assigning to it.
  // Times are in microseconds.
  int64_t now = 1000;
  BoxBarrier barrier(3, [&] { return now; });
  // Arming also counts as an arrival, so two arms and one plain arrive make up the three. Waiting
  // for 0 s only polls the future and does not block the test.
  std::shared_future<BoxWindow> first = barrier.arm();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  now = 2000;
  barrier.arrive();  // a card that failed before it was armed
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  now = 7000;
  std::shared_future<BoxWindow> last = barrier.arm();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  // The last arrival at 7000 plus 500000 gives the start, and the window lasts 5000000, which is 5
  // s. The times of the earlier arrivals have no influence.
  EXPECT_EQ(first.get(), (BoxWindow{507000, 5507000}));
  EXPECT_EQ(last.get(), first.get());
  barrier.arrive();  // a late arrival changes nothing
  EXPECT_EQ(last.get(), first.get());
}

// ---- whole stages -----------------------------------------------------------------------------

class BoxRun : public testing::FakeRun {
 protected:
  // Passes over three discrete cards and an iGPU, then the scores the stage reads.
  void measureSolo(bool withFurther = true) {
    // Must run before stage(), which reads the entries, scores and targets stored here. Without
    // withFurther the context offers no way to start workers for more cards.
    setTargets(testing::threeCardsAndAnIgpu());
    config_ = peakConfig();
    // Limits the passes to one variant, so every card has its solo peak on the same workload and
    // precision.
    config_.variants = std::vector<std::string>{"peak_a.fp16"};
    const PassesResult run = runPasses(config_, context(withFurther), log_.callback(), nullptr);
    entries_ = recordEntries(run.state);
    for (const auto& pair : run.discovery.pairs) targets_.push_back(pair.second);
    scores_ = scoreRun(entries_, context_.suite, targets_, nullptr);
    // Drops the events of the solo passes, so that the tests count only what the stage itself
    // reports.
    log_.events.clear();
  }

  // Runs the stage on real time: the clock gives the seconds since this call, and the sleep turns
  // seconds into whole microseconds, so 0.25 s becomes 250000.
  std::optional<Json> stage(const StopQuery& stop = nullptr) {
    const auto began = std::chrono::steady_clock::now();
    return boxStage(
        entries_, scores_, targets_, config_, context_, log_.callback(), stop,
        [began] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        },
        [](double s) {
          std::this_thread::sleep_for(std::chrono::microseconds(std::llround(s * 1e6)));
        });
  }

  // Filled by measureSolo() and read by stage(); the tests also use them to work out the expected
  // score.
  RunConfig config_;
  Json entries_;
  Json scores_;
  std::vector<Target> targets_;
};

// The first card runs on the run's own executor and the other two each on a further one, so three
// cards need two further workers.
TEST_F(BoxRun, ThreeIdenticalCardsMeasureTogetherThreeTimes) {
  measureSolo();
  const std::optional<Json> result = stage();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  const Json& gpu = result->at("gpu");
  std::vector<std::string> order;
  for (const Json& card : gpu.at("cards")) order.push_back(card.at("target"));
  EXPECT_EQ(order,
            (std::vector<std::string>{"cublaslt:gpu-a", "cublaslt:gpu-b", "cublaslt:gpu-c"}));
  ASSERT_EQ(gpu.at("attempts").size(), 3u);
  for (const Json& a : gpu.at("attempts")) {
    ASSERT_EQ(a.size(), 3u);
    for (const Json& card : a) EXPECT_TRUE(isNumber(card.value("tops", Json()))) << card.dump();
  }
  const Json& score = gpu.at("score");
  EXPECT_EQ(score.at("cards"), 3);
  EXPECT_EQ(score.at("pool"), "nvidia");
  EXPECT_EQ(score.at("counted"), 3) << score.dump();
  // Scoring the reported attempts again must give the reported score, so the stage cannot score
  // anything other than what it returns.
  EXPECT_EQ(score, scoreBox(boxCards(entries_, scores_, boxTargetMaps(targets_))[0].second,
                            gpu.at("attempts")));

  // Per attempt its step event, then its log line; further workers were started per card.
  const std::vector<Json> steps = log_.of("step");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], Json::parse(R"({"event": "step", "index": -1, "step": {"kind": "box",
    "phase": "box", "role": "gpu", "workload_name": "Box total", "target_name": "3 × RTX Fake",
    "unit": "pci-10de-2684#1", "attempt": 1, "repeats": 3,
    "label": "Box total · 3 GPUs at once · attempt 1/3"}})"));
  // One letter per event, 's' for a step and 'l' for a log line: each attempt announces itself
  // before it runs and logs its total before the next one starts.
  EXPECT_EQ(log_.shape(), "slslsl");
  const std::vector<std::string> logs = log_.logs();
  for (size_t a = 0; a < 3; ++a) {
    double total = 0;
    for (const Json& card : gpu.at("attempts")[a]) total += card.at("tops").get<double>();
    EXPECT_EQ(logs[a], "box total GPU attempt " + std::to_string(a + 1) + ": " +
                           withDecimals(total, 1) + " TOPS");
  }
  EXPECT_EQ(further_.size(), 2u);
  for (const auto& e : further_) EXPECT_FALSE(e->workerPid());  // closed after the group
  EXPECT_TRUE(context_.executor->workerPid());                  // the run's stays open
}

TEST_F(BoxRun, CardsWhoseWorkerFailsBeforeArmingGiveNullsAndAStopBetweenAttemptsEndsTheWait) {
  measureSolo();
  // The wait between attempts is far longer than the test may take, so only the stop can end it in
  // time.
  context_.spacingSeconds = 60;
  // The script exits at once, so a further worker starts but is gone before it can arm. That
  // differs from a program that cannot be started at all, which makes the stage throw.
  testing::writeBytes(app_.file("dies"), "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(app_.file("dies"), std::filesystem::perms::owner_all);
  furtherProgram_ = app_.file("dies");
  std::atomic<bool> stop = false;
  // A plain variable written by the stopper thread; it may be read only after the join below.
  std::chrono::steady_clock::time_point stopAt;
  std::thread stopper;
  EventCallback record = log_.callback();
  const auto began = std::chrono::steady_clock::now();
  // Calls boxStage directly, since stage() passes the recording callback alone and this test must
  // also react to events.
  const std::optional<Json> result = boxStage(
      entries_, scores_, targets_, config_, context_,
      [&](const EngineEventPtr& e) {
        record(e);
        if (std::string(e->type()) == "log") {
          // Ask for the stop while the stage waits for its next attempt.
          stopper = std::thread([&] {
            // The callback returns at once and the thread waits, which gives the stage time to
            // enter its wait. The thread is started from the log event and so relies on a single
            // attempt: assigning to a std::thread that is still joinable ends the program.
            std::this_thread::sleep_for(1s);
            stopAt = std::chrono::steady_clock::now();
            stop = true;
          });
        }
      },
      [&] { return stop.load(); },
      [began] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      },
      [](double s) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::llround(s * 1e6)));
      });
  const auto ended = std::chrono::steady_clock::now();
  // Joining a thread that was never started would throw, so a run without a log event ends here as
  // a plain test failure.
  ASSERT_TRUE(stopper.joinable());
  stopper.join();
  const double afterStop = std::chrono::duration<double>(ended - stopAt).count();
  ASSERT_TRUE(result);
  const Json& gpu = result->at("gpu");
  ASSERT_EQ(gpu.at("attempts").size(), 1u);
  const Json& only = gpu.at("attempts")[0];
  // The first card keeps its result although the other two failed. The attempt still does not
  // count, because a total needs every card.
  EXPECT_TRUE(only[0].is_object());
  EXPECT_EQ(only[1], nullptr);
  EXPECT_EQ(only[2], nullptr);
  EXPECT_EQ(log_.logs(), std::vector<std::string>{"box total GPU attempt 1: a card failed"});
  EXPECT_EQ(gpu.at("score").at("counted"), 0);
  EXPECT_EQ(gpu.at("score").at("why"), "no attempt where every card ran and passed");
  EXPECT_LT(afterStop, 5.0);  // the wait sleeps 0.25 s at a time, far below the 60 s spacing
}

TEST_F(BoxRun, AFrozenFurtherWorkerEndsAfterAStopThroughTheKillTimer) {
  measureSolo();
  // Further cards start through a script that leaves its process id, so the test can freeze it.
  testing::writeBytes(app_.file("freezable"), "#!/bin/sh\necho $$ >> " + app_.file("pids") +
                                                  "\nexec " + program_ + " \"$@\"\n");
  // The script's exec replaces the shell but keeps its process id, so the id written to the file
  // is that of the worker. The file also needs the execute permission set here.
  std::filesystem::permissions(app_.file("freezable"), std::filesystem::perms::owner_all);
  furtherProgram_ = app_.file("freezable");
  std::atomic<bool> stop = false;
  std::atomic<pid_t> frozen = 0;
  std::thread freezer([&] {
    // Once both further workers have started, freeze the first and ask for a stop.
    for (int n = 0; n < 600; ++n) {
      // Opened anew each round to read the list from its start; while the file does not exist yet,
      // the list is simply empty.
      std::ifstream in(app_.file("pids"));
      std::vector<pid_t> pids;
      for (pid_t p; in >> p;) pids.push_back(p);
      if (pids.size() >= 2) {
        std::this_thread::sleep_for(300ms);
        ::kill(pids[0], SIGSTOP);
        // Stored before the stop is set, so the id is already known when the stage reacts. A
        // process halted by SIGSTOP cannot answer a request to end, which leaves only the kill.
        frozen = pids[0];
        stop = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    stop = true;
  });
  const auto began = std::chrono::steady_clock::now();
  const std::optional<Json> result = stage([&] { return stop.load(); });
  // Joined before any ASSERT, since a failing one returns from the test, and destroying a joinable
  // thread ends the program.
  freezer.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 30.0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("gpu").at("attempts").size(), 1u);
  EXPECT_EQ(result->at("gpu").at("score").at("counted"), 0);
  for (const auto& e : further_) EXPECT_FALSE(e->workerPid());
  // The frozen worker was killed and reaped.
  ASSERT_NE(frozen.load(), 0);
  // Signal 0 sends nothing and only checks that the process exists. A killed process that nobody
  // waited for would still be found, so -1 shows it was reaped too. The check for 0 comes first
  // because kill(0, 0) asks about the caller's own process group.
  EXPECT_EQ(::kill(frozen.load(), 0), -1);
}

// The error leaves the stage during the first attempt: its step event is out, but no log line
// follows. The further executors must be closed on this path as well.
TEST_F(BoxRun, AFurtherProgramThatCannotStartFailsTheStageAfterTheOtherCards) {
  measureSolo();
  furtherProgram_ = app_.file("no-such-program");
  EXPECT_THROW(stage(), ProcessStartError);
  EXPECT_EQ(log_.of("step").size(), 1u);
  EXPECT_TRUE(log_.logs().empty());
  for (const auto& e : further_) EXPECT_FALSE(e->workerPid());
}

// Without further workers the stage gives no result instead of an error, and the skip message is
// its only event.
TEST_F(BoxRun, WithoutAFurtherExecutorTheStageLogsItsSkip) {
  measureSolo(false);
  EXPECT_FALSE(stage());
  EXPECT_EQ(log_.logs(), std::vector<std::string>{
                             "box total skipped: this runner cannot run cards at the same time"});
  EXPECT_EQ(log_.events.size(), 1u);
}

}  // namespace
}  // namespace zentrik
