/*
 * Checks which model variants a build offers: a build is first classed as slim or not, and a slim
 * one answers from a per-platform table instead of from what is on disk. The table is tried
 * directly on small JSON entries, then through suite loading, where its answer ends up in each
 * variant's inBundle, and finally on the built-in manifest. The last tests cover the folder of
 * pinned NVIDIA libraries, whose name derives from the pins and whose check result is remembered
 * per data folder for the life of the process. Because of that memory, each scenario there needs a
 * data folder of its own.
 */
#include "suite/slim_policy.h"

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "suite/builtin_components.h"
#include "suite/hashing.h"
#include "pack_fixture.h"
#include "base/platform.h"
#include "test_support.h"

namespace zentrik {
namespace {

// Builds a configuration from the two inputs that matter here. The address is a placeholder under
// the reserved .invalid domain, which never resolves.
BuildConfig build(bool production, std::map<std::string, std::string> environment) {
  return BuildConfig(production ? BuildEnv::prod : BuildEnv::dev,
                     "https://results.invalid/v1/submissions", std::move(environment));
}

// Production is slim whatever the knobs say. A development build needs ZENTRIK_SLIM set to "1", as
// "true" does not count, and a non-empty ZENTRIK_WORKLOADS turns it off again.
TEST(SlimBuild, EveryProductionBuildAndOptedInDevelopmentBuilds) {
  struct Case {
    bool production;
    std::map<std::string, std::string> knobs;
    bool slim;
  } cases[] = {
      {true, {}, true},
      {true, {{"ZENTRIK_WORKLOADS", "/pack"}}, true},
      {false, {}, false},
      {false, {{"ZENTRIK_SLIM", "1"}}, true},
      {false, {{"ZENTRIK_SLIM", "1"}, {"ZENTRIK_WORKLOADS", "/pack"}}, false},
      {false, {{"ZENTRIK_SLIM", "true"}}, false},
      {false, {{"ZENTRIK_SLIM", "1"}, {"ZENTRIK_WORKLOADS", ""}}, true},  // an empty knob is unset
  };
  for (const Case& c : cases) EXPECT_EQ(isSlimBuild(build(c.production, c.knobs)), c.slim);
  // Pins the platform the tests run on; the slim-build expectations further down, such as coreml
  // being unavailable, depend on it.
  EXPECT_EQ(buildPlatform(), "linux-x64");
}

// Rows differ from a neighbour in one property to isolate its effect. The coreml fp16 variant
// ships on macos, but not once its workload is in the large tier, while that tier does ship on
// linux-x64. An unvalidated variant is held back unless it is report_only, and an unknown platform
// ships nothing here.
TEST(SlimPolicy, AnswersFromTheBundlesTable) {
  struct Case {
    const char* platform;
    const char* workload;
    const char* variant;
    bool ships;
  } cases[] = {
      {"windows-x64", R"({})", R"({"format": "onnx", "precision": "bfp16"})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "bfp16"})", false},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "a16w8"})", false},
      {"windows-x64", R"({})", R"({"format": "onnx", "precision": "a16w8"})", false},
      {"linux-x64", R"({})", R"({"format": "cublaslt", "precision": "fp8"})", true},
      {"linux-x64", R"({})", R"({"format": "coreml", "precision": "fp16"})", false},
      {"nowhere", R"({})", R"({"format": "onnx", "precision": "fp32"})", false},
      {"linux-x64", R"({"download": "bundled"})", R"({"format": "onnx", "precision": "fp32"})",
       true},
      {"linux-x64", R"({"download": "on-demand"})", R"({"format": "onnx", "precision": "fp32"})",
       false},
      {"linux-x64", R"({"tier": "large"})", R"({"format": "onnx", "precision": "fp32"})", true},
      {"macos", R"({"tier": "large"})", R"({"format": "coreml", "precision": "fp16"})", false},
      {"macos", R"({})", R"({"format": "coreml", "precision": "fp16"})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "fp16", "validated": false})",
       false},
      {"linux-x64", R"({})",
       R"({"format": "onnx", "precision": "fp16", "validated": false, "report_only": true})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": "fp16", "validated": 0})", true},
      {"linux-x64", R"({})", R"({"format": "onnx", "precision": 16})", false},
  };
  for (const Case& c : cases) {
    // slimPolicy first binds the platform and returns a function over the raw workload and variant
    // entries. Working on raw JSON, it sees values as written: "validated": 0 still ships where
    // false does not, and a numeric precision gives a plain no instead of an exception.
    const auto answer = slimPolicy(c.platform)(Json::parse(c.workload), Json::parse(c.variant));
    // Fatal on purpose, because the next line dereferences the optional.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.ships) << c.platform << " " << c.workload << " " << c.variant;
  }
}

TEST(SlimPolicy, DecidesAvailabilityInASlimBuildOnly) {
  testing::TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  // Changes the precision of net.fp32 but not its id, so the variant keeps that name below
  // although it now counts as a16w8. The edit reaches the loader only through writeManifest.
  pack.manifest["workloads"][0]["variants"][0]["precision"] = "a16w8";
  pack.writeManifest();
  std::filesystem::remove(pack.path("net/net_fp16.onnx"));

  // Development build: presence on disk decides.
  const Suite dev = loadSuiteFor(tmp.path(), build(false, {}));
  // An empty optional, not a false answer: without a policy nothing is recorded, and the files
  // decide.
  EXPECT_FALSE(dev.get("net")->variants[0].inBundle);
  // Four onnx variants less the one whose file was removed leaves three.
  EXPECT_EQ(dev.get("net")->variantsFor("onnx").size(), 3u);

  // Slim build: the bundle decides; an a16w8 model on disk stays unavailable, a missing fp16
  // one is available (it will be downloaded), an unvalidated one is not offered.
  const Suite slim = loadSuiteFor(tmp.path(), build(true, {}));
  std::vector<std::string> offered;
  for (const Variant& v : slim.get("net")->variantsFor("onnx")) offered.push_back(v.id);
  EXPECT_EQ(offered, (std::vector<std::string>{"net.fp16.opt", "net.fp16"}));
  // Comparing with false also demands that an answer exists; an empty optional would fail here.
  EXPECT_EQ(slim.get("legacy")->variants[1].inBundle, false);  // coreml is not a linux format
}

TEST(SlimPolicy, WhatTheLinuxBundleOffersOfTheBuiltInManifest) {
  testing::TempDir pack;
  // Only the manifest is written, with no model files beside it, so whatever is marked as shipped
  // comes from the policy and not from the disk.
  testing::writeBytes(pack.path() + "/manifest.json", std::string(builtinManifestBytes()));
  const Suite suite = loadSuite(pack.path(), slimPolicy("linux-x64"));
  const std::vector<std::string> peak = {"onnx-fp32",     "onnx-tf32",     "onnx-fp16",
                                         "onnx-a8w8",     "cublaslt-fp16", "cublaslt-bf16",
                                         "cublaslt-tf32", "cublaslt-fp8",  "cublaslt-a8w8"};
  std::vector<std::string> peakWithoutFp8 = peak;
  // Index 7 counts from zero: four onnx tags take 0 to 3, then cublaslt fp16, bf16 and tf32 take 4
  // to 6. Reordering the list above would drop a different tag.
  peakWithoutFp8.erase(peakWithoutFp8.begin() + 7);  // the manifest has no fp8 GEMM for it
  const std::map<std::string, std::vector<std::string>> offered = {
      {"peak_2048x2048x4", peak},
      {"peak_512x2048x8", peakWithoutFp8},
      {"peak_8192x4096x4", peak},  // the large tier ships on linux-x64
      {"mobilenet_v3", {"onnx-fp32", "onnx-fp16"}},
      {"resnet50", {"onnx-fp32", "onnx-fp16", "onnx-a8w8"}},
      {"deeplabv3", {"onnx-fp32", "onnx-fp16"}},
      {"granite_30m", {"onnx-fp32", "onnx-fp16", "onnx-a8w8"}},
      {"granite_125m", {}},  // "on-demand" workloads are not in any bundle
      {"llm_prefill", {}},
      {"llm_decode", {}},
      {"bert_base", {}},
  };
  // Guards against a table entry the manifest lacks; the reverse, a workload missing from the
  // table, makes offered.at throw below.
  ASSERT_EQ(suite.workloads.size(), offered.size());
  for (const WorkloadRef& workload : suite.workloads) {
    std::vector<std::string> tags;
    for (const Variant& variant : workload->variants) {
      ASSERT_TRUE(variant.inBundle.has_value());
      if (*variant.inBundle) tags.push_back(variant.tag());
    }
    // Compares order as well as content, so the expected lists must follow the manifest's own
    // variant order.
    EXPECT_EQ(tags, offered.at(workload->id)) << workload->id;
  }

  // The large-batch workload's own manifest entry ships on linux-x64 but would not on macos.
  const Json manifest = Json::parse(builtinManifestBytes());
  for (const Json& workload : manifest.at("workloads")) {
    if (workload.at("id") != "peak_8192x4096x4") continue;
    EXPECT_EQ(workload.at("tier"), "large");
    EXPECT_TRUE(bundleHasWorkload(workload, "linux-x64"));
    EXPECT_FALSE(bundleHasWorkload(workload, "macos"));
  }
}

// Writes the pinned files into the store's NVIDIA folder of `data` and returns that folder.
std::string writeNvidiaFolder(const std::string& data, const NvidiaPins& pins,
                              const std::map<std::string, std::string>& contents) {
  // The folder is named by the first 16 characters of the digest over the pin list. That digest is
  // absent for an empty list, so callers must pass at least one pin. The contents are not compared
  // with the pins, which lets a test leave a file out or alter it.
  const std::string dir = data + "/store/nvidia/" + nvidiaListSha(pins)->substr(0, 16);
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : contents) testing::writeBytes(dir + "/" + name, bytes);
  return dir;
}

// Derives each pin from the bytes given, so files written from the same map match their pins.
NvidiaPins pinsFor(const std::map<std::string, std::string>& contents) {
  NvidiaPins pins;
  for (const auto& [name, bytes] : contents) pins.emplace_back(name, sha256Hex(bytes));
  return pins;
}

TEST(NvidiaFolder, FolderNameIgnoresPinOrder) {
  const NvidiaPins pins = {{"libcudart.so.13", "aa"}, {"libcublasLt.so.13", "bb"}};
  const NvidiaPins reversed = {pins[1], pins[0]};
  EXPECT_EQ(nvidiaListSha(pins), nvidiaListSha(reversed));
  // The hashed text is one "name digest" line per pin, sorted by name and each ended by a newline.
  // libcublasLt comes before libcudart because b sorts before d.
  EXPECT_EQ(nvidiaListSha(pins), sha256Hex("libcublasLt.so.13 bb\nlibcudart.so.13 aa\n"));
  EXPECT_FALSE(nvidiaListSha({}));
}

TEST(NvidiaFolder, AnsweredOncePerDataFolderInASlimBuild) {
  const std::map<std::string, std::string> files = {{"libcublasLt.so.13", "lt"},
                                                    {"libcudart.so.13", "rt"}};
  const NvidiaPins pins = pinsFor(files);
  const BuildConfig slim = build(true, {});

  testing::TempDir dev;
  writeNvidiaFolder(dev.path(), pins, files);
  // The folder is complete and correct, so the refusal comes from the build not being slim.
  EXPECT_FALSE(verifiedNvidiaDirFor(build(false, {}), dev.path(), pins));
  EXPECT_FALSE(nvidiaLoadedAtStart(dev.path()));  // nothing recorded for a development build

  testing::TempDir good;
  const std::string dir = writeNvidiaFolder(good.path(), pins, files);
  EXPECT_EQ(verifiedNvidiaDirFor(slim, good.path(), pins), dir);
  EXPECT_TRUE(nvidiaLoadedAtStart(good.path()));
  // With a library gone a fresh check would fail, so getting the same folder again proves the
  // answer was remembered.
  std::filesystem::remove(dir + "/libcudart.so.13");
  EXPECT_EQ(verifiedNvidiaDirFor(slim, good.path(), pins), dir);  // remembered
  std::optional<std::string> elsewhere;
  // A second thread must see the same answer, which rules out per-thread memory. Joining before
  // the comparison makes reading the result free of a race.
  std::thread([&] { elsewhere = verifiedNvidiaDirFor(slim, good.path(), pins); }).join();
  EXPECT_EQ(elsewhere, dir);  // one answer per process: the libraries were configured with it

  testing::TempDir missing;
  writeNvidiaFolder(missing.path(), pins, {{"libcublasLt.so.13", "lt"}});
  // An absent library means nothing was downloaded yet, so it must not add a note; the count is
  // compared because notes pile up over the process.
  const size_t notes = nvidiaProblems().size();
  EXPECT_FALSE(verifiedNvidiaDirFor(slim, missing.path(), pins));
  EXPECT_EQ(nvidiaProblems().size(), notes);
  // Completes the folder with the right bytes, yet the answer stays none: a negative result is
  // remembered as firmly as a positive one.
  testing::writeBytes(
      missing.path() + "/store/nvidia/" + nvidiaListSha(pins)->substr(0, 16) + "/libcudart.so.13",
      "rt");
  EXPECT_FALSE(verifiedNvidiaDirFor(slim, missing.path(), pins));  // a remembered none
  EXPECT_FALSE(nvidiaLoadedAtStart(missing.path()));

  testing::TempDir altered;
  // "LT" hashes differently from the pinned "lt". The mismatching file is deleted so that a later
  // download can replace it, while the matching one stays.
  const std::string bad = writeNvidiaFolder(
      altered.path(), pins, {{"libcublasLt.so.13", "LT"}, {"libcudart.so.13", "rt"}});
  EXPECT_FALSE(verifiedNvidiaDirFor(slim, altered.path(), pins));
  EXPECT_EQ(nvidiaProblems().back(),
            "NVIDIA library libcublasLt.so.13 did not match its pin; download it again");
  EXPECT_FALSE(std::filesystem::exists(bad + "/libcublasLt.so.13"));
  EXPECT_TRUE(std::filesystem::exists(bad + "/libcudart.so.13"));

  testing::TempDir none;
  // No pins means no list digest, hence no folder name to look for.
  EXPECT_FALSE(verifiedNvidiaDirFor(slim, none.path(), {}));
}

}  // namespace
}  // namespace zentrik
