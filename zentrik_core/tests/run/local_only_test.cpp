/*
 * Checks which targets and ids count as local-only, how sharedView takes their results out of a
 * record, and how a processor name finds its row in the NPU figures. The view filters targets by
 * id and entries by target, then puts the shared scores in the place of the full ones. Processor
 * names are first normalised to words between spaces, and a lookup succeeds on a single verified
 * row.
 */
#include "run/local_only.h"

#include <gtest/gtest.h>

#include "pack_fixture.h"
#include "suite/npu_figures.h"

namespace zentrik {
namespace {

TEST(LocalOnly, RecognisesTargetsByProviderOrKey) {
  // A provider name in the ep option can be enough whatever the backend and key, as in the "other"
  // row. Without it the key decides: trt-rtx-gpu matches with or without a number after it, while
  // trt-rtx-npu and the bare trt-rtx do not.
  struct Case {
    const char* backend;
    const char* key;
    const char* role;
    const char* ep;
    bool localOnly;
  } cases[] = {
      {"onnxruntime", "trt-rtx-gpu", "gpu", nullptr, true},
      {"onnxruntime", "trt-rtx-gpu-2", "gpu", nullptr, true},
      {"onnxruntime", "trt-rtx-npu", "gpu", nullptr, false},
      {"onnxruntime", "trt-rtx", "gpu", nullptr, false},
      {"other", "anything", "cpu", "NvTensorRTRTXExecutionProvider", true},
      {"onnxruntime", "cuda-gpu", "gpu", "CUDAExecutionProvider", false},
  };
  for (const Case& c : cases) {
    Target t = testing::makeTarget(c.backend, c.key, c.role, {});
    if (c.ep) t.options["ep"] = c.ep;
    EXPECT_EQ(localOnlyOf(t) != nullptr, c.localOnly) << c.key;
  }
  ASSERT_NE(localOnlyOfId(Json("onnxruntime:trt-rtx-gpu")), nullptr);
  EXPECT_EQ(localOnlyOfId(Json("onnxruntime:trt-rtx-gpu"))->name, "TensorRT for RTX");
  EXPECT_EQ(localOnlyOfId(Json("trt-rtx")), nullptr);
  // An id is matched more loosely than a target: trt-rtx-x passes with no backend in front and no
  // role in it.
  EXPECT_NE(localOnlyOfId(Json("trt-rtx-x")), nullptr);
  EXPECT_EQ(localOnlyOfId(Json(5)), nullptr);
  EXPECT_NE(localOnlyEngines()[0].licenseLink.find(
                "/licenses/NVIDIA_TensorRT_RTX_License_(21Apr2025).pdf"),
            std::string::npos);
}

// The json delimiter is needed because the text holds a parenthesis followed by a quote, which
// would end a plain raw string. The members "odd" and 7 are not maps, so they have no id to judge
// and stay in the view.
const char* kRecord = R"json({
  "schema": "zentrik.result/4",
  "targets": [{"id": "onnxruntime:cpu"}, {"id": "onnxruntime:trt-rtx-gpu"}, "odd"],
  "entries": [{"target": "onnxruntime:cpu"}, {"target": "onnxruntime:trt-rtx-gpu"}, 7],
  "scores": {"all": 1}, "comparable": false, "not_comparable_because": ["includes local-only results (TensorRT for RTX)"],
  "local_only": ["onnxruntime:trt-rtx-gpu"], "shared_scores": {"shared": 1},
  "shared_comparable": true, "shared_not_comparable_because": []})json";

TEST(SharedView, LeavesOutLocalOnlyResultsAndTakesTheSharedScores) {
  const Json record = Json::parse(kRecord);
  EXPECT_TRUE(hasLocalOnly(record));
  EXPECT_EQ(sharedView(record).dump(),
            R"({"schema":"zentrik.result/4","targets":[{"id":"onnxruntime:cpu"},"odd"],)"
            R"("entries":[{"target":"onnxruntime:cpu"},7],"scores":{"shared":1},"comparable":true,)"
            R"("not_comparable_because":[]})");

  // Without shared scores the full ones must not show through: scores turn null and comparable
  // false, even though shared_comparable is still true in the record.
  Json unscored = record;
  unscored.erase("shared_scores");
  const Json view = sharedView(unscored);
  EXPECT_TRUE(view["scores"].is_null());
  EXPECT_EQ(view["comparable"], false);
  EXPECT_EQ(view["not_comparable_because"],
            Json::parse(R"(["local-only results without a shared score"])"));

  const Json plain = Json::parse(R"({"targets": [{"id": "onnxruntime:cpu"}], "scores": {}})");
  EXPECT_FALSE(hasLocalOnly(plain));
  EXPECT_EQ(sharedView(plain), plain);
  // Shared scores alone are enough to build the view; absent lists come back empty at the end.
  const Json view2 = sharedView(Json::parse(R"({"a": 1, "shared_scores": {"s": 2}})"));
  // comparable is null, not false, because a shared score exists and just shared_comparable is
  // absent.
  EXPECT_EQ(
      view2.dump(),
      R"({"a":1,"targets":[],"entries":[],"scores":{"s":2},"comparable":null,"not_comparable_because":null})");
}

TEST(NpuFigures, NormalizesBrandsToWholeWords) {
  // Marks such as (R) and (TM) vanish, a lone hyphen leaves no word, and one space stays at each
  // end, so "--" comes out as two spaces.
  EXPECT_EQ(normalizeBrand("Snapdragon(R) X Elite - X1E78100 - Qualcomm(R) Oryon(TM) CPU"),
            " snapdragon x elite x1e78100 qualcomm oryon cpu ");
  EXPECT_EQ(normalizeBrand("Intel\u00ae Core\u2122 Ultra"), " intel core ultra ");
  EXPECT_EQ(normalizeBrand("--"), "  ");
}

TEST(NpuFigures, LooksUpOnlyASingleVerifiedMatch) {
  ASSERT_EQ(loadSpecs().size(), 10u);
  auto lookup = [](const char* cpu) { return lookupSpec(Json{{"cpu", cpu}}); };
  auto found = lookup("Snapdragon(R) X Elite - X1E-78-100 - Qualcomm(R) Oryon(TM) CPU");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["tops"], 45);
  EXPECT_TRUE((*found)["act"].is_null());
  EXPECT_FALSE(lookup("Intel(R) Core(TM) Ultra 7 258V"));  // unverified
  EXPECT_FALSE(lookup("Apple M4 Pro"));                    // whole-word match, unverified
  EXPECT_FALSE(lookup("Apple M40"));                       // not a whole word
  EXPECT_TRUE(lookup("Apple M5"));                         // verified, no figure
  EXPECT_FALSE(lookup("Apple M5 X1E78100"));               // two rows match
  EXPECT_FALSE(lookup(""));
  // A cpu that is not text, or is absent, gives no match and does not throw.
  EXPECT_FALSE(lookupSpec(Json{{"cpu", 3}}));
  EXPECT_FALSE(lookupSpec(Json::object()));
}

}  // namespace
}  // namespace zentrik
