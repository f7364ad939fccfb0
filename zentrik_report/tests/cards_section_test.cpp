// The Cards section: bars per card, the box run's second bar, flagged cards and the heading.
#include "cards_section.h"

#include <gtest/gtest.h>

#include "report.h"

namespace zentrik::report {
namespace {

// A plain substring search, so expected markup has to match to the byte, including attribute order
// and spacing.
bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// GPU cards: (device id, model, solo peak or null).
Json cardsRecord(const std::vector<std::tuple<std::string, std::string, Json>>& cards,
                 const Json& box = nullptr) {
  // Target ids count up from onnxruntime:cuda-gpu-0 and link each target to its score. The device
  // id is separate: it tells two cards of the same model apart.
  Json targets = Json::array(), scores = Json::object();
  int n = 0;
  for (const auto& [device, model, solo] : cards) {
    const std::string id = "onnxruntime:cuda-gpu-" + std::to_string(n++);
    targets.push_back({{"id", id},
                       {"role", "gpu"},
                       {"device", {{"kind", "dgpu"}, {"model", model}, {"id", device}}}});
    scores[id] = {{"role", "gpu"}, {"peak", {{"tops", solo}}}};
  }
  Json record = {{"targets", targets}, {"scores", {{"targets", scores}}}};
  // The key is left out entirely when there is no box run, rather than being stored as null.
  if (!box.is_null()) record["scores"]["box"] = {{"gpu", box}};
  return record;
}

// The units come from the record under test itself, so labels such as "dGPU 2" follow from its
// targets.
std::string cardsOf(const Json& record) {
  return cards({unitByTarget(record), std::nullopt}, record);
}

// The full model name as a record holds it; the headings below expect the shortened "RTX 4090".
const char* const k4090 = "NVIDIA GeForce RTX 4090";

// A lone card has no peer to be compared with, so the section is empty and the page also goes
// without its styles. A second card of the same model brings both.
TEST(CardsSection, NoViewsNoSectionAndNoStyles) {
  const Json single = cardsRecord({{"pci-10de-2684#1", k4090, 50.0}});
  EXPECT_EQ(cardsOf(single), "");
  EXPECT_FALSE(has(renderHtml(single, Json::array()), "svg .flag"));
  EXPECT_TRUE(has(
      renderHtml(cardsRecord({{"pci-10de-2684#1", k4090, 50.0}, {"pci-10de-2684#2", k4090, 50.0}}),
                 Json::array()),
      "<style>svg .flag{fill:var(--bad)}svg .boxrun{opacity:.6}</style></head>"));
}

// Pins the single-bar layout: three rows of 28 plus 6 give the height of 90. The middle card sits
// on the flag limit, 90 against a median of 100.
TEST(CardsSection, WithoutABoxRunRowsAreShortAndCarryOneBar) {
  const std::string html = cardsOf(cardsRecord({{"pci-10de-2684#1", k4090, 100.0},
                                                {"pci-10de-2684#2", k4090, 90.0},
                                                {"pci-10de-2684#3", k4090, 100.0}}));
  EXPECT_TRUE(has(
      html,
      "<h3>3 GPUs &middot; RTX 4090</h3></div><svg class='bars' viewBox='0 0 720 90' role='img' "
      "aria-label='GPU peak TOPS per card'>"))
      << html;
  EXPECT_FALSE(has(html, "boxrun"));
  EXPECT_FALSE(has(html, "In the box run"));
  // Exactly 90 % of the median is not flagged.
  EXPECT_FALSE(has(html, "class='flag'"));
  EXPECT_TRUE(has(html, "<title>dGPU 2: 90.0 TOPS solo · 90 % of its peers</title>"));
  EXPECT_TRUE(has(
      html,
      "<p class='faint small'>Solo: the card's own peak (its best engine and format). A card under "
      "90 % of the median of its identical cards is flagged.</p>"));
}

// One point below the limit is enough: 89 of 100 is flagged. The bar is 89 % of the full 320, so
// it ends at 250 + 284.8 = 534.8, and the path stops 4 earlier at 530.8 for the rounded corner.
// Its y of 39 is the second row, 28 + 3 + 8.
TEST(CardsSection, AWeakCardIsFlaggedAndExplained) {
  const std::string html = cardsOf(cardsRecord({{"pci-10de-2684#1", k4090, 100.0},
                                                {"pci-10de-2684#2", k4090, 89.0},
                                                {"pci-10de-2684#3", k4090, 100.0}}));
  EXPECT_TRUE(has(html, "<title>dGPU 2: 89.0 TOPS solo · 89 % of its peers</title>")) << html;
  EXPECT_TRUE(has(html, "class='lbl'>dGPU 2 !</text><path d='M250.0,39.0 H530.8"));
  EXPECT_TRUE(has(html, "class='flag'/>"));
  EXPECT_TRUE(has(
      html, "</svg><p class='warn'>dGPU 2 (RTX 4090): 89 % of the identical cards&#x27; median"));
}

TEST(CardsSection, OneBoxRunSwitchesEveryRowToTwoBars) {
  // "per_card" names its card by device id, not by target id, and lists only the first of the two
  // cards. The second therefore has neither a solo peak nor a share.
  const Json box = Json::parse(
      R"({"cards": 2, "pool": "nvidia", "model": "NVIDIA GeForce RTX 4090", "config": "fp16",
      "per_card": [{"unit": "pci-10de-2684#1"}], "attempts": 1, "counted": 1, "tops": 95.0, "card_tops": [95.0]})");
  const std::string html = cardsOf(
      cardsRecord({{"pci-10de-2684#1", k4090, 100.0}, {"pci-10de-2684#2", k4090, nullptr}}, box));
  // A row with two bars is 46 high, so two rows plus 6 give 98, even though the second card has
  // nothing to draw.
  EXPECT_TRUE(has(html, "viewBox='0 0 720 98'")) << html;
  EXPECT_TRUE(has(html, "<span class='strong'>NVIDIA GPU total 95.0 TOPS"));
  EXPECT_TRUE(has(html, "In the box run: its share while every card ran the peak test at once"));
  // The second card: no solo bar and no box bar, each with "—".
  EXPECT_TRUE(has(html, "<title>dGPU 2: — TOPS solo</title>"));
  // Missing values keep their place as empty paths, so the rows stay aligned. The dash sits at 250
  // + 8, where a bar of no width would end, and the two texts are 18 apart.
  EXPECT_TRUE(has(
      html,
      "<path d='' class='fill r-gpu'/><text x='258' y='63.0' dominant-baseline='central' "
      "class='val'>— <tspan class='faint'>solo</tspan></text><path d='' class='fill r-gpu boxrun'/>"
      "<text x='258' y='81.0' dominant-baseline='central' class='val'>— <tspan "
      "class='faint'>in the box run</tspan></text></g>"));
}

// Two different models share one section, but no single model name would fit the heading, so only
// the count remains.
TEST(CardsSection, MixedModelsGiveTheHeadingWithoutAModel) {
  const std::string html = cardsOf(cardsRecord(
      {{"pci-10de-2684#1", k4090, 100.0}, {"pci-10de-2704#1", "NVIDIA GeForce RTX 4080", 70.0}}));
  EXPECT_TRUE(has(html, "<h3>2 GPUs</h3>")) << html;
}

}  // namespace
}  // namespace zentrik::report
