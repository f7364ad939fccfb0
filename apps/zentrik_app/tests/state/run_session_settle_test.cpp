// How a completed run settles on the home screen over the scripted engine host: a new best only
// above every earlier comparable score, and the multi-card note of the record with a flag for
// each card whose share of the box stage is below 90 %.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beat_log.h"
#include "engine_host_support.h"
#include "install_consent.h"
#include "run/results.h"
#include "run_maps.h"
#include "scripted_host.h"
#include "session_app.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::BeatLog;
using testing::entryMap;
using testing::historyEntry;
using testing::ScriptedHost;
using testing::ScriptedRun;
using testing::SessionApp;
using testing::TempDir;
using testing::writeJsonFile;

const std::string kDot = "  \u00b7  ";

// A comparable record of one measured CPU entry whose headline is `tops` on the CPU.
Json cpuRun(double tops) {
  return Json{{"id", uuid4()},
              {"stopped", false},
              {"config", {{"mode", "benchmark"}, {"quick", false}}},
              {"targets", Json::array({Json{{"id", "onnxruntime:cpu"}, {"role", "cpu"}}})},
              {"entries", Json::array({entryMap("w", "onnxruntime:cpu", "cpu", 3.0)})},
              {"scores",
               {{"zentrik",
                 {{"tops", tops},
                  {"target", "onnxruntime:cpu"},
                  {"role", "cpu"},
                  {"precision", "fp32"},
                  {"stable", true}}}}},
              {"comparable", true}};
}

// Three identical cards with equal solo peaks and a box stage in which they measured
// `cardTops`, one measured entry on the first.
Json threeCardRun(const std::vector<double>& cardTops) {
  Json targets = Json::array();
  Json scored = Json::object();
  Json perCard = Json::array();
  for (size_t i = 0; i < cardTops.size(); ++i) {
    const std::string id = "onnxruntime:cuda-gpu-" + std::to_string(i);
    const std::string unit = "nv#" + std::to_string(i);
    targets.push_back(
        {{"id", id},
         {"role", "gpu"},
         {"device", {{"kind", "dgpu"}, {"model", "NVIDIA GeForce RTX 4090"}, {"id", unit}}}});
    scored[id] = {{"role", "gpu"}, {"peak", {{"tops", 100.0}}}};
    perCard.push_back({{"unit", unit}});
  }
  return Json{{"id", uuid4()},
              {"targets", targets},
              {"entries", Json::array({entryMap("w", "onnxruntime:cuda-gpu-0", "gpu", 3.0)})},
              {"scores",
               {{"targets", scored},
                {"box",
                 {{"gpu",
                   {{"tops", 240.5},
                    {"cards", 3},
                    {"model", "NVIDIA GeForce RTX 4090"},
                    {"config", "fp16"},
                    {"scaling_pct", 96},
                    {"per_card", perCard},
                    {"card_tops", cardTops}}}}}}}};
}

class RunSessionSettleTest : public ::testing::Test {
 protected:
  // Runs `record` to its end in a fresh container over the data folder.
  std::unique_ptr<SessionApp> run(const Json& record) {
    acceptTerms(data_.path());
    host_ = std::make_shared<ScriptedHost>();
    auto a = std::make_unique<SessionApp>(testing::devEnv(data_.path(), pack_.path()), host_);
    a->session();
    beats_ = std::make_unique<BeatLog>(a->home());
    host_->runs.push_back(ScriptedRun{{}, record, nullptr});
    EXPECT_EQ(a->press(), PressOutcome::started);
    EXPECT_TRUE(a->awaitEnd());
    return a;
  }

  TempDir data_;
  TempDir pack_;
  std::shared_ptr<ScriptedHost> host_;
  std::unique_ptr<BeatLog> beats_;
};

TEST_F(RunSessionSettleTest, ANewBestOnlyAboveEveryEarlierComparableScore) {
  const std::string earlier = data_.file("earlier.json");
  writeJsonFile(earlier, cpuRun(50.0));
  struct Case {
    const char* name;
    std::vector<double> history;  // earlier comparable scores, oldest first
    double tops;
    bool best;
    std::string first;  // the longest candidate of the settled line
  };
  const std::string base = "Zentrik  50.0 TOPS  \u00b7  CPU FP32";
  const Case cases[] = {
      {"equal to the best, which was the previous run",
       {40.0, 50.0},
       50.0,
       false,
       base + kDot + "+0.0% vs prev"},
      {"equal to an older best", {50.0, 40.0}, 50.0, false, base + kDot + "+25.0% vs prev"},
      {"just above the best", {40.0, 49.95}, 50.0, true, base + kDot + "+0.1%" + kDot + "best"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json history = Json::array();
    for (double score : c.history) history.push_back(historyEntry(earlier, score));
    writeJsonFile(data_.file("history_v2.json"), history);
    auto a = run(cpuRun(c.tops));
    const CountUpBeat* countUp = nullptr;
    for (const Beat& beat : beats_->beats())
      if (const auto* found = std::get_if<CountUpBeat>(&beat)) countUp = found;
    ASSERT_NE(countUp, nullptr);
    EXPECT_EQ(countUp->newBest, c.best);
    ASSERT_FALSE(countUp->lines.empty());
    EXPECT_EQ(countUp->lines.front(), c.first);
    beats_.reset();
  }
}

TEST_F(RunSessionSettleTest, TheBoxNoteFlagsEachCardBelowNinetyPercentOfTheBoxStage) {
  const std::string line =
      "GPU total 240.5 TOPS \u00b7 3 \u00d7 RTX 4090 \u00b7 FP16 \u00b7 96 % scaling";
  struct Case {
    const char* name;
    Json record;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"a card at 85 %", threeCardRun({100, 100, 85}), line + kDot + "! dGPU 3 at 85 %"},
      {"a card at exactly 90 %", threeCardRun({100, 100, 90}), line},
      {"a single-unit run", cpuRun(5.0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = run(c.record);
    EXPECT_EQ(a->controller().state().phase, RunPhase::complete);
    EXPECT_EQ(a->state().boxNote, c.note);
    beats_.reset();
  }
}

}  // namespace
}  // namespace zentrik
