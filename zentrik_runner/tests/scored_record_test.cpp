// The scores, the record and the card views together: a record built from scored entries, saved
// and read back, gives the same history summary and card views as the record in memory.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_views.h"
#include "run/history.h"
#include "run/results.h"
#include "scores.h"
#include "test_support.h"

namespace zentrik {
namespace {

// Two cards made by this differ only in key and in the number after "#", as identical cards in one
// machine do. That last device string is the same text as the "unit" in the box scores below.
Target gpu(const std::string& key, const std::string& card) {
  Target t;
  t.backend = "onnxruntime";
  t.key = key;
  t.role = "gpu";
  t.name = "RTX 4090";
  t.vendor = "nvidia";
  t.device = {"dgpu", "NVIDIA GeForce RTX 4090", "pci-10de-2684#" + card};
  return t;
}

// The defaults let the entry count as a peak: the gate passes, placement is 99.5 % and the spread
// between its two attempts is small.
Json peakEntry(const std::string& target, double tops) {
  return {{"target", target},
          {"workload", "gemm"},
          {"kind", "peak"},
          {"role", "gpu"},
          {"precision", "fp16"},
          {"act", "fp16"},
          {"variant_id", "gemm-fp16"},
          {"stats",
           {{"ips", tops * 10},
            {"tops", tops},
            {"gate_pass", true},
            {"repeat_cv", 0.01},
            {"attempts", Json::array({Json::object(), Json::object()})},
            {"placement", {{"accel_pct", 99.5}}}}}};
}

// Takes two cards through scoring, record, disk and views, and compares both ends. A field lost or
// rounded in the file would show up as a difference.
TEST(ScoredRecord, ReadBackGivesTheSameSummaryAndCardViews) {
  Suite suite;
  suite.name = "zentrik";
  suite.version = "3.3.0";
  auto gemm = std::make_shared<Workload>();
  gemm->id = "gemm";
  gemm->kind = "peak";
  gemm->scored = false;
  gemm->flops = 2e9;
  suite.workloads.push_back(gemm);

  const std::vector<Target> targets = {gpu("cuda-gpu-0", "1"), gpu("cuda-gpu-1", "2")};
  const Json entries = Json::array(
      {peakEntry("onnxruntime:cuda-gpu-0", 100.0), peakEntry("onnxruntime:cuda-gpu-1", 80.0)});
  Json scores = scoreRun(entries, suite, targets, nullptr);
  // The box part is added by hand with figures that agree: the card_tops 91.0 + 80.25 give 171.25,
  // the solo peaks 100 + 80 give 180, and 171.25 / 180 is 95.1388... %.
  scores["box"] = Json::parse(R"({"gpu": {"cards": 2, "pool": "nvidia",
      "model": "NVIDIA GeForce RTX 4090", "config": "fp16",
      "per_card": [{"unit": "pci-10de-2684#1"}, {"unit": "pci-10de-2684#2"}],
      "attempts": 3, "counted": 3, "tops": 171.25, "solo_sum_tops": 180.0,
      "scaling_pct": 95.13888888888889, "stable": true, "card_tops": [91.0, 80.25]}})");
  const WallTime now = wallNow();
  const Json record =
      buildRecord(Json{{"quick", false}, {"mode", "benchmark"}}, entries, now, now, "machine",
                  Json::object(), scores, false, suite, Json{{"cpu", "AMD Ryzen 9"}}, targets);

  testing::TempDir data;
  const std::string path = saveRecord(record, data.path(), true);
  const Json loaded = loadRecord(path);
  // Exact equality also covers long fractions such as scaling_pct, which must survive being
  // written as text.
  EXPECT_EQ(loaded, record);

  const Json history = loadHistory(data.path());
  ASSERT_EQ(history.size(), 1u);
  // The score is the best single card's 100, not the box total of 171.25.
  EXPECT_EQ(history[0]["score"], 100.0);
  EXPECT_EQ(history[0]["score_role"], "gpu");
  EXPECT_EQ(history[0]["gpu_peak"], 100.0);
  EXPECT_EQ(history[0]["targets"],
            Json::parse(R"({"onnxruntime:cuda-gpu-0":100.0,"onnxruntime:cuda-gpu-1":80.0})"));
  EXPECT_EQ(summarize(loaded, path), history[0]);

  const std::vector<CardsView> fresh = cardsViews(record);
  const std::vector<CardsView> readBack = cardsViews(loaded);
  // Both cards belong to one pool, so they share one view with a row each.
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_EQ(readBack.size(), 1u);
  ASSERT_EQ(readBack[0].rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(readBack[0].rows[i].target, fresh[0].rows[i].target);
    EXPECT_EQ(readBack[0].rows[i].soloPct, fresh[0].rows[i].soloPct);
    EXPECT_EQ(readBack[0].rows[i].boxPct, fresh[0].rows[i].boxPct);
  }
  EXPECT_EQ(readBack[0].rows[1].boxTops, 80.25);
  // 171.25 is an exact tie and must show as 171.3; rounding ties to even would give 171.2.
  EXPECT_EQ(boxLine("gpu", *readBack[0].box),
            "NVIDIA GPU total 171.3 TOPS \u00b7 2 \u00d7 RTX 4090 \u00b7 FP16 \u00b7 95 % scaling");
  // The percentage comes from the solo peaks: the median of 100 and 80 is 90, and 80 / 90 rounds
  // to 89 %.
  EXPECT_EQ(flagLine(readBack[0].rows[1]),
            "dGPU 2 (RTX 4090): 89 % of the identical cards' median \u2014 check its cooling, "
            "power and PCIe link");
}

}  // namespace
}  // namespace zentrik
