/*
 * Builds small run records in JSON and checks the per-card views and the text lines made from
 * them. A view gathers the cards of one pool, compares each with the median of its identical
 * cards, both alone and in the box run, and links the box summary that belongs to the pool. Its
 * rows feed the flag line for a weak card, while the box line is made from a role and a box
 * summary directly. Missing or odd parts of a record must lead to fewer views or empty figures,
 * not to errors.
 */
#include "card_views.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zentrik {
namespace {

// A record fragment: target maps and their target scores, as the box stage and scoring leave
// them.
struct Card {
  // Written as "backend:key"; it also joins a target map to its score, since the scores are keyed
  // by it.
  std::string id;
  std::string role;
  std::string kind;
  std::string model;
  // Ends in '#' and the card number. Targets with an equal string are the same physical card.
  std::string device;
  Json peakTops;  // null for no numeric peak
};

// Puts each card into both halves of the record, the target list and the scores by target id. A
// null box leaves the "box" key out entirely, as in a run without a box stage.
Json recordOf(const std::vector<Card>& cards, const Json& box = nullptr) {
  Json targets = Json::array();
  Json scores = Json::object();
  for (const Card& c : cards) {
    targets.push_back({{"id", c.id},
                       {"backend", c.id.substr(0, c.id.find(':'))},
                       {"role", c.role},
                       {"name", c.id},
                       {"vendor", ""},
                       {"device", {{"kind", c.kind}, {"model", c.model}, {"id", c.device}}}});
    scores[c.id] = {{"role", c.role}, {"peak", {{"tops", c.peakTops}}}};
  }
  Json record = {{"system", {{"cpu", "AMD Ryzen 9"}}},
                 {"targets", targets},
                 {"scores", {{"targets", scores}}}};
  if (!box.is_null()) record["scores"]["box"] = box;
  return record;
}

const char* kRtx = "NVIDIA GeForce RTX 4090";

TEST(CardsViews, NoViewsWithoutTwoCardsOfAPool) {
  EXPECT_TRUE(cardsViews(Json::object()).empty());
  // Values of the wrong type, here a null and a string, are treated like missing ones.
  EXPECT_TRUE(cardsViews(Json{{"scores", nullptr}, {"targets", "odd"}}).empty());
  Json stopped = recordOf({{"ort:gpu-0", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 100.0},
                           {"ort:gpu-1", "gpu", "dgpu", kRtx, "pci-10de-2684#2", 80.0}});
  // These two cards would otherwise form a view, so the empty result below comes from the missing
  // scores alone.
  stopped["scores"] = nullptr;
  EXPECT_TRUE(cardsViews(stopped).empty());
  // One discrete GPU and an integrated one; one NPU.
  EXPECT_TRUE(cardsViews(recordOf({{"ort:gpu-0", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 100.0},
                                   {"ort:igpu", "gpu", "igpu", "Intel Arc", "pci-8086-7d55", 9.0},
                                   {"ort:npu", "npu", "npu", "AI Boost", "pci-8086-643e", 9.0}}))
                  .empty());
}

// The median of 100 and 80 is 90, which puts the cards at 111.1 % and 88.9 %; the flag line rounds
// the latter to 89 %. The cards are listed in reverse to show that the rows are sorted, and the
// integrated GPU stays out of both rows and median.
TEST(CardsViews, TwinCardsAgainstTheirMedianWithAFlagLine) {
  const std::vector<CardsView> views =
      cardsViews(recordOf({{"ort:gpu-1", "gpu", "dgpu", kRtx, "pci-10de-2684#2", 80.0},
                           {"ort:gpu-0", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 100.0},
                           {"ort:igpu", "gpu", "igpu", "Intel Arc", "pci-8086-7d55", 9.0}}));
  ASSERT_EQ(views.size(), 1u);
  const CardsView& view = views[0];
  EXPECT_EQ(view.role, "gpu");
  EXPECT_EQ(view.box, std::nullopt);
  ASSERT_EQ(view.rows.size(), 2u);
  // Ordered by card number.
  EXPECT_EQ(view.rows[0].target, "ort:gpu-0");
  EXPECT_EQ(view.rows[0].model, "RTX 4090");
  EXPECT_DOUBLE_EQ(*view.rows[0].soloPct, 100.0 * 100 / 90);
  EXPECT_DOUBLE_EQ(*view.rows[1].soloPct, 80.0 * 100 / 90);
  EXPECT_EQ(view.rows[1].boxTops, std::nullopt);
  EXPECT_EQ(view.rows[1].boxPct, std::nullopt);
  // Without a box figure the worst percentage is the solo one.
  EXPECT_DOUBLE_EQ(*view.rows[1].worstPct(), 80.0 * 100 / 90);
  EXPECT_EQ(view.rows[1].label, "dGPU 2");
  EXPECT_EQ(flagLine(view.rows[1]),
            "dGPU 2 (RTX 4090): 89 % of the identical cards' median \u2014 check its cooling, "
            "power and PCIe link");
}

// The first three targets share one device id, so they become a single row with the highest peak,
// 150 out of 100, 150 and 120. Three cards remain, each with its own row even when it has no peak.
TEST(CardsViews, DifferentModelsAndTwoBackendsOfOneCard) {
  const std::vector<CardsView> views = cardsViews(recordOf({
      {"ort:gpu-0", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 100.0},
      {"cublaslt:gpu-0", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 150.0},
      {"ort:gpu-0-again", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 120.0},
      {"ort:gpu-1", "gpu", "dgpu", "NVIDIA GeForce RTX 4080", "pci-10de-2704#2", 70.0},
      {"ort:gpu-2", "gpu", "dgpu", "NVIDIA GeForce RTX 4080", "pci-10de-2704#3", nullptr},
  }));
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(views[0].rows.size(), 3u);
  EXPECT_EQ(views[0].rows[0].target, "cublaslt:gpu-0");
  EXPECT_EQ(views[0].rows[0].soloTops, 150.0);
  // The only 4090 and a 4080 whose twin has no peak: nothing to compare with.
  for (const CardRow& row : views[0].rows) EXPECT_EQ(row.soloPct, std::nullopt) << row.target;
  EXPECT_EQ(views[0].rows[2].soloTops, std::nullopt);
  EXPECT_EQ(views[0].rows[2].worstPct(), std::nullopt);
  // A row without any percentage has nothing to report, so asking for its line is an error of the
  // caller.
  EXPECT_THROW(flagLine(views[0].rows[2]), ArgumentError);
}

TEST(CardsViews, TwoVendorPoolsReadTheirBoxUnderPooledKeys) {
  // Holds pooled keys and a bare "gpu" side by side, so the two halves of the test show which key
  // is read for the same box data.
  const Json box = Json::parse(R"({
    "gpu-nvidia": {"cards": 2, "pool": "nvidia", "tops": 170.0,
                   "per_card": [{"unit": "pci-10de-2684#1"}, {"unit": "pci-10de-2684#2"}],
                   "card_tops": [90.0, 80.0]},
    "gpu-amd": {"cards": 2, "pool": "amd", "tops": 100.0,
                "per_card": [{"unit": "pci-1002-744c#1"}, {"unit": "pci-1002-744c#2"}],
                "card_tops": [60.0]},
    "gpu": {"tops": 1.0}})");
  const std::vector<CardsView> views = cardsViews(
      recordOf({{"ort:n1", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 100.0},
                {"ort:a1", "gpu", "dgpu", "AMD Radeon RX 7900 XTX", "pci-1002-744c#1", 60.0},
                {"ort:n2", "gpu", "dgpu", kRtx, "pci-10de-2684#2", 100.0},
                {"ort:a2", "gpu", "dgpu", "AMD Radeon RX 7900 XTX", "pci-1002-744c#2", 60.0}},
               box));
  ASSERT_EQ(views.size(), 2u);
  // The views follow the order in which the pools first appear among the targets.
  EXPECT_EQ(views[0].box->at("pool"), "nvidia");
  EXPECT_EQ(views[1].box->at("pool"), "amd");
  EXPECT_EQ(views[0].rows[0].boxTops, 90.0);
  // Box figures are compared with their own median, 85 for 90 and 80, so the second card is at
  // 94.1 %. Its solo figure is 100 %, so the box decides the worst one.
  EXPECT_DOUBLE_EQ(*views[0].rows[1].boxPct, 80.0 * 100 / 85);
  EXPECT_DOUBLE_EQ(*views[0].rows[1].worstPct(), 80.0 * 100 / 85);
  EXPECT_DOUBLE_EQ(*views[0].rows[0].worstPct(), 100.0);  // solo 100 % is below box 105.9 %
  // Fewer card_tops than cards: only the first card has a box figure, and alone no percentage.
  EXPECT_EQ(views[1].rows[0].boxTops, 60.0);
  EXPECT_EQ(views[1].rows[1].boxTops, std::nullopt);
  EXPECT_EQ(views[1].rows[0].boxPct, std::nullopt);

  // With one pool of two cards the box sits under the role.
  const std::vector<CardsView> one = cardsViews(
      recordOf({{"ort:n1", "gpu", "dgpu", kRtx, "pci-10de-2684#1", 100.0},
                {"ort:n2", "gpu", "dgpu", kRtx, "pci-10de-2684#2", 100.0},
                {"ort:a1", "gpu", "dgpu", "AMD Radeon RX 7900 XTX", "pci-1002-744c#1", 60.0}},
               box));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].box, Json::parse(R"({"tops":1.0})"));
}

TEST(CardsViews, WithoutPoolsABoxUnderTheRoleGivesOneView) {
  // With no model and no vendor in the device id these cards have no pool. Only a box summary
  // under their role shows that they ran together, so without it there is no view.
  const std::vector<Card> npus = {{"ort:npu-10", "npu", "npu", "", "npu#10", 40.0},
                                  {"ort:npu-2", "npu", "npu", "", "npu#2", 50.0}};
  EXPECT_TRUE(cardsViews(recordOf(npus)).empty());
  const std::vector<CardsView> views =
      cardsViews(recordOf(npus, Json::parse(R"({"npu": {"tops": 80.0, "cards": 2}})")));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].role, "npu");
  ASSERT_EQ(views[0].rows.size(), 2u);
  EXPECT_EQ(views[0].rows[0].target, "ort:npu-2");  // #2 before #10
  // The median of 50 and 40 is 45, so this card is at 111.1 %; cards with equally empty model
  // names are compared with each other.
  EXPECT_DOUBLE_EQ(*views[0].rows[0].soloPct, 50.0 * 100 / 45);
  // An empty box object counts as no box.
  EXPECT_TRUE(cardsViews(recordOf(npus, Json::parse(R"({"npu": {}})"))).empty());
}

TEST(BoxLine, SummaryAndFailureTexts) {
  struct Case {
    const char* role;
    const char* box;
    const char* line;
  };
  // Rounding goes up at the half: 245.25 prints as 245.3 and 87.5 % as 88 %. A mixed or empty
  // model becomes "cards", null scaling is left out, and "unstable" appears only when stable is
  // false, not when it is null. Without tops the line gives the reason, or "not measured" if there
  // is none.
  const std::vector<Case> cases = {
      {"gpu",
       R"({"pool":"nvidia","tops":245.25,"cards":2,"model":"NVIDIA GeForce RTX 4090",
           "config":"fp16","scaling_pct":96.4,"stable":true})",
       "NVIDIA GPU total 245.3 TOPS \u00b7 2 \u00d7 RTX 4090 \u00b7 FP16 \u00b7 96 % scaling"},
      {"gpu",
       R"({"pool":"amd","tops":87.5,"cards":3,"model":"mixed","config":"mixed",
           "scaling_pct":87.5,"stable":false})",
       "AMD GPU total 87.5 TOPS \u00b7 3 \u00d7 cards \u00b7 MIXED \u00b7 88 % scaling \u00b7 "
       "unstable"},
      {"npu", R"({"pool":"","tops":10,"cards":2,"model":"","config":"int8","scaling_pct":null,
           "stable":null})",
       "NPU total 10.0 TOPS \u00b7 2 \u00d7 cards \u00b7 INT8"},
      {"gpu", R"({"pool":"nvidia","tops":null,"why":"no attempt where every card ran and passed"})",
       "NVIDIA GPU total: no attempt where every card ran and passed"},
      {"gpu", R"({"pool":"acme"})", "acme GPU total: not measured"},
      {"tpu", R"({})", "TPU total: not measured"},
  };
  for (const Case& c : cases) EXPECT_EQ(boxLine(c.role, Json::parse(c.box)), c.line) << c.box;
}

TEST(Labels, RolesAndVendors) {
  EXPECT_EQ(roleLabelOf("cpu"), "CPU");
  EXPECT_EQ(roleLabelOf("gpu"), "GPU");
  EXPECT_EQ(roleLabelOf("npu"), "NPU");
  // An unknown role is put in upper case, while an unknown vendor below is returned unchanged.
  EXPECT_EQ(roleLabelOf("dsp"), "DSP");
  EXPECT_EQ(vendorLabel("nvidia"), "NVIDIA");
  EXPECT_EQ(vendorLabel("amd"), "AMD");
  EXPECT_EQ(vendorLabel("intel"), "Intel");
  EXPECT_EQ(vendorLabel("qualcomm"), "qualcomm");
}

}  // namespace
}  // namespace zentrik
