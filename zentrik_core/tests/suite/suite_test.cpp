/*
 * Loads manifests from temporary folders and checks what comes out: values and defaults, the
 * choice of variants, error texts and the list of files a measurement reads. Most tests write a
 * small manifest or the shared fixture pack, call loadSuite, and then query the suite through its
 * workloads. An optional policy passed to loadSuite is asked about each variant, and its answer
 * takes precedence over the file being on disk. References such as net point into the suite, so
 * the suite must stay alive while they are used. Malformed manifests give a ManifestError, whereas
 * an absent or unreadable one gives a FileSystemError.
 */
#include "suite/suite.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "suite/hashing.h"
#include "pack_fixture.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::TempDir;
using testing::writeBytes;

// Keeps the order of the input, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids(const std::vector<Variant>& variants) {
  std::vector<std::string> out;
  for (const Variant& v : variants) out.push_back(v.id);
  return out;
}

// The three fixture workloads cover different shapes of entry: net is filled in fully, legacy uses
// the older variant form and relies on defaults, and peak_mm carries a shape. Changing the shared
// fixture changes the numbers expected here.
TEST(LoadSuite, FixturePackLoadsWithItsValuesAndDefaults) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());

  EXPECT_EQ(suite.name, "fixture");
  EXPECT_EQ(suite.version, "9.9.9");
  EXPECT_EQ(suite.peakVersion, "p1");
  EXPECT_EQ(suite.dir, tmp.path());
  // The digest is taken over the file as it lies on disk, not over the parsed JSON.
  EXPECT_EQ(suite.manifestSha256, sha256File(pack.path("manifest.json")));
  ASSERT_EQ(suite.workloads.size(), 3u);

  const Workload& net = *suite.get("net");
  EXPECT_EQ(net.name, "Net");
  EXPECT_EQ(net.flops, 2e9);
  // Manifest paths are relative to the pack; the loaded workload holds them already joined to its
  // folder.
  EXPECT_EQ(net.inputsPath, pack.path("net/inputs.npz"));
  EXPECT_EQ(net.referencePath, pack.path("net/reference.npz"));
  EXPECT_EQ(net.outputKind, "logits");
  EXPECT_EQ(net.gate, Json::parse(R"({"min_snr_db": 20.0})"));
  EXPECT_EQ(net.gateStrict, Json::parse(R"({"min_snr_db": 30.0})"));
  EXPECT_TRUE(net.scored);
  EXPECT_EQ(net.kind, "network");
  EXPECT_EQ(net.tier, "standard");
  // Fatal, since the lines after it dereference the optional.
  ASSERT_TRUE(net.eval);
  EXPECT_EQ(net.eval->n, 3);
  EXPECT_EQ(net.eval->digest("inputs"), pack.digest("net/eval_inputs.npz"));
  // Variants keep manifest order, which the indices below rely on: 0 is fp32, 1 the optimized
  // fp16, 2 the standard fp16, 3 a8w8.
  EXPECT_EQ(ids(net.variants),
            (std::vector<std::string>{"net.fp32", "net.fp16.opt", "net.fp16", "net.a8w8"}));
  EXPECT_EQ(net.variants[0].bytes, 10);
  EXPECT_EQ(net.variants[0].act, "fp32");
  EXPECT_EQ(net.variants[0].tag(), "onnx-fp32");
  EXPECT_EQ(net.variants[0].toString(), "Variant(net.fp32)");
  EXPECT_EQ(net.variants[2].act, "fp16");
  EXPECT_EQ(net.variants[1].division, "optimized");
  // Loading keeps an unvalidated variant and merely marks it, leaving the decision to whoever
  // selects.
  EXPECT_FALSE(net.variants[3].validated);
  EXPECT_EQ(net.variants[3].quant, "qdq");
  EXPECT_FALSE(net.variants[0].inBundle);  // no policy

  const Workload& legacy = *suite.get("legacy");
  EXPECT_EQ(legacy.name, "legacy");
  EXPECT_FALSE(legacy.scored);
  // These are the default thresholds, the same ones a workload gets when its gate is empty or not
  // an object.
  EXPECT_EQ(legacy.gate, Json::parse(R"({"min_snr_db": 12.0, "require_top1": false})"));
  EXPECT_FALSE(legacy.referencePath);
  ASSERT_EQ(legacy.variants.size(), 2u);
  // The id is derived as workload, format and precision label joined by dots. The label is the
  // modern one, so an old onnx int8 entry reads a8w8, with int8 for both activations and weights.
  EXPECT_EQ(legacy.variants[0].id, "legacy.onnx.a8w8");
  EXPECT_EQ(legacy.variants[0].act, "int8");
  EXPECT_EQ(legacy.variants[0].weights, "int8");
  EXPECT_EQ(legacy.variants[1].id, "legacy.coreml.w8");
  // For coreml, weights-only quantisation leaves the activations at fp16, so w8 here goes with act
  // fp16.
  EXPECT_EQ(legacy.variants[1].act, "fp16");

  const Workload& peak = *suite.get("peak_mm");
  EXPECT_EQ(peak.shape, (std::vector<int64_t>{512, 2048, 8}));
  EXPECT_EQ(suite.peak().size(), 1u);
  EXPECT_TRUE(suite.largePeak().empty());
  // net and peak_mm; legacy is the one left out.
  EXPECT_EQ(suite.scored().size(), 2u);
  EXPECT_EQ(peak.toString(), "Workload(peak_mm)");
  // An unknown id throws instead of returning null, so callers may dereference the result of get
  // directly.
  EXPECT_THROW(suite.get("nope"), StateError);
  try {
    suite.get("nope");
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Bad state: no workload nope");
  }
}

// Two sort keys apply: first the position of the precision in the target's list, then standard
// before optimized.
TEST(LoadSuite, SelectsVariantsInTheTargetsPrecisionOrder) {
  TempDir tmp;
  testing::writeFixturePack(tmp.path());
  // A standard variant whose id sorts after the optimized one still comes first.
  const Suite suite = loadSuite(tmp.path());
  const Workload& net = *suite.get("net");
  Target gpu = testing::makeTarget("onnxruntime", "dml-gpu", "gpu", {"fp16", "fp32", "bf16"});
  // fp16 leads the target's list, so both fp16 variants precede fp32, the standard one first. bf16
  // matches nothing and adds nothing, and a8w8 is dropped because the target does not list it.
  EXPECT_EQ(ids(selectVariants(net, "onnx", gpu)),
            (std::vector<std::string>{"net.fp16", "net.fp16.opt", "net.fp32"}));
  EXPECT_TRUE(selectVariants(net, "cublaslt", gpu).empty());
  Target npu = testing::makeTarget("onnxruntime", "qnn-npu", "npu", {"a8w8"});
  // net.a8w8 is marked unvalidated and is still selected, so selection does not filter on that
  // flag.
  EXPECT_EQ(ids(selectVariants(net, "onnx", npu)), (std::vector<std::string>{"net.a8w8"}));
}

TEST(LoadSuite, VariantsAreUsableByPolicyAnswerElseByPresence) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  std::filesystem::remove(pack.path("net/net_fp16.onnx"));
  // Without a policy the variant whose file was just removed disappears from the list. The
  // temporary suite lives until the end of the full expression, long enough for ids to copy the
  // names out.
  EXPECT_EQ(ids(loadSuite(tmp.path()).get("net")->variantsFor("onnx")),
            (std::vector<std::string>{"net.fp32", "net.fp16.opt", "net.a8w8"}));

  // The policy sees the raw entries; its answer decides, whatever is on disk.
  std::vector<std::string> asked;
  // Gives all three possible answers: none for the fp32 model, which falls back to its presence on
  // disk, yes for fp16 and no for the rest.
  auto policy = [&](const Json& w, const Json& v) -> std::optional<bool> {
    asked.push_back(w.at("id").get<std::string>() + "/" + v.at("path").get<std::string>());
    if (v.at("path") == "net/net_fp32.onnx") return std::nullopt;
    return v.at("precision") == "fp16";
  };
  const Suite suite = loadSuite(tmp.path(), policy);
  // One question per variant across the pack: four for net, two for legacy and one for peak_mm.
  EXPECT_EQ(asked.size(), 7u);
  // The workload id comes first, then the path as written in the manifest, still relative to the
  // pack; hence "net" twice.
  EXPECT_EQ(asked.front(), "net/net/net_fp32.onnx");
  const Workload& net = *suite.get("net");
  EXPECT_FALSE(net.variants[0].inBundle.has_value());
  EXPECT_EQ(net.variants[2].inBundle, true);
  // fp32 stays because its file exists, net.fp16 because the policy said yes although its file is
  // gone, and a8w8 goes because of the no, although its file is there.
  EXPECT_EQ(ids(net.variantsFor("onnx")),
            (std::vector<std::string>{"net.fp32", "net.fp16.opt", "net.fp16"}));
}

// The second manifest has one trailing space, so it parses to the same JSON but must give another
// digest.
TEST(LoadSuite, DigestCoversEveryByte) {
  TempDir a, b;
  writeBytes(a.file("manifest.json"), R"({"suite": "s"})");
  writeBytes(b.file("manifest.json"), R"({"suite": "s"} )");
  EXPECT_NE(loadSuite(a.path()).manifestSha256, loadSuite(b.path()).manifestSha256);
  EXPECT_EQ(loadSuite(a.path()).manifestSha256, sha256Hex(R"({"suite": "s"})"));
}

// One row of the table below, where a null error doubles as the flag for a manifest that must
// load.
struct ManifestCase {
  const char* name;
  const char* manifest;
  // Text the ManifestError must contain, or nullptr when the manifest loads.
  const char* error;
};

// Covers the type and presence checks, from the encoding of the file down to nested members. Null
// is accepted where a member is optional, and an empty eval object counts as no eval, whereas one
// that names its files but lacks "n" is an error.
TEST(LoadSuite, ManifestChecks) {
  const ManifestCase cases[] = {
      {"empty object", "{}", nullptr},
      {"null workloads", R"({"workloads": null, "suite": null})", nullptr},
      {"top level list", "[]", "the top level must be an object"},
      {"bad json", R"({"workloads": [)", "not valid UTF-8 JSON"},
      {"bad utf8", "{\"suite\": \"\xff\"}", "not valid UTF-8 JSON"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "begins with a byte-order mark"},
      {"workloads not list", R"({"workloads": {}})", "\"workloads\" must be a list or null"},
      {"workload not object", R"({"workloads": [3]})", "\"workloads\" element 0 must be an object"},
      {"id missing", R"({"workloads": [{"inputs": "i.npz"}]})", "workloads[0]: \"id\" is missing"},
      {"id not text", R"({"workloads": [{"id": 5, "inputs": "i.npz"}]})", "\"id\" must be a text"},
      {"inputs missing", R"({"workloads": [{"id": "w"}]})",
       "workloads[0] (w): \"inputs\" is missing"},
      {"inputs empty", R"({"workloads": [{"id": "w", "inputs": ""}]})",
       "\"inputs\" must not be empty"},
      {"path empty", R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"id": "v", "format": "onnx", "precision": "fp32", "path": ""}]}]})",
       "variants[0]: \"path\" must not be empty"},
      {"format missing", R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"id": "v", "precision": "fp32", "path": "m"}]}]})",
       "\"format\" is missing"},
      {"legacy quant wrong", R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"format": "onnx", "precision": "int8", "quant": 8, "path": "m"}]}]})",
       "\"quant\" must be a text or null"},
      {"bytes not number", R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"id": "v", "format": "onnx", "precision": "fp32", "path": "m", "bytes": "1"}]}]})",
       "\"bytes\" must be a number or null"},
      {"outputs not texts", R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"id": "v", "format": "onnx", "precision": "fp32", "path": "m", "outputs": [1]}]}]})",
       "\"outputs\" must be a list of texts or null"},
      {"huge bytes", R"({"workloads": [{"id": "w", "inputs": "i", "variants": [
          {"id": "v", "format": "onnx", "precision": "fp32", "path": "m", "bytes": 1e300}]}]})",
       "\"bytes\" must be a finite number"},
      {"eval n missing", R"({"workloads": [{"id": "w", "inputs": "i",
          "eval": {"inputs": "a", "reference": "b"}}]})",
       "\"eval\": \"n\" is missing"},
      {"eval digests not texts", R"({"workloads": [{"id": "w", "inputs": "i",
          "eval": {"inputs": "a", "reference": "b", "n": 1, "sha256": {"inputs": 1}}}]})",
       "\"sha256\" must be an object of texts or null"},
      {"empty eval ignored", R"({"workloads": [{"id": "w", "inputs": "i", "eval": {}}]})", nullptr},
      {"shape not numbers", R"({"workloads": [{"id": "w", "inputs": "i", "shape": ["a"]}]})",
       "\"shape\" must be a list of numbers or null"},
      {"gate_strict not object", R"({"workloads": [{"id": "w", "inputs": "i", "gate_strict": 1}]})",
       "\"gate_strict\" must be an object or null"},
      {"exporters not texts", R"({"exporters": {"onnx": 1}})",
       "\"exporters\" must be an object of texts"},
      {"suite_version not text", R"({"suite_version": 3})",
       "\"suite_version\" must be a text or null"},
  };
  for (const ManifestCase& c : cases) {
    // A new folder per row, so no manifest of an earlier row can be read by mistake.
    TempDir tmp;
    writeBytes(tmp.file("manifest.json"), c.manifest);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(loadSuite(tmp.path())) << c.name;
      continue;
    }
    try {
      loadSuite(tmp.path());
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const ManifestError& e) {
      const std::string text = e.what();
      // Whatever the fault, the message must also say which manifest it was found in. Both checks
      // look for a substring, so the wording around them may change.
      EXPECT_NE(text.find(tmp.file("manifest.json")), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
    }
  }
}

// In the first case the variant of w without an id gets "w.onnx.fp32" derived for it, which
// collides with the explicit id after it. Derived ids therefore have to be in place before
// uniqueness is checked.
TEST(LoadSuite, DuplicateVariantIdsFail) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* id;
  };
  const Case cases[] = {
      // An explicit id equal to the id derived for another variant of the same workload.
      {"in one workload", R"({"workloads": [
      {"id": "a", "inputs": "i", "variants": [{"id": "v", "format": "onnx", "precision": "fp32", "path": "m"}]},
      {"id": "w", "inputs": "i", "variants": [{"format": "onnx", "precision": "fp32", "path": "m"},
                                              {"id": "w.onnx.fp32", "format": "onnx", "precision": "fp32", "path": "m"}]}]})",
       "w.onnx.fp32"},
      // Variant ids are unique across the whole pack, not only within a workload.
      {"across two workloads", R"({"workloads": [
      {"id": "a", "inputs": "i", "variants": [{"id": "shared", "format": "onnx", "precision": "fp32", "path": "m"}]},
      {"id": "b", "inputs": "i", "variants": [{"id": "own", "format": "onnx", "precision": "fp32", "path": "m"},
                                              {"id": "shared", "format": "onnx", "precision": "w8", "path": "n"}]}]})",
       "shared"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    writeBytes(tmp.file("manifest.json"), c.manifest);
    try {
      loadSuite(tmp.path());
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const ManifestError& e) {
      // Compares the full text, so the quotes, the id and the manifest path are all part of what
      // is fixed.
      EXPECT_EQ(std::string(e.what()), std::string("duplicate variant id '") + c.id + "' in " +
                                           tmp.file("manifest.json"))
          << c.name;
      EXPECT_STREQ(e.className(), "ManifestError");
    }
  }
}

// Tells apart two failures: no manifest at all, reported as a folder without a pack, and a
// manifest that is present but unreadable.
TEST(LoadSuite, AFolderWithoutAManifestHoldsNoPack) {
  TempDir tmp;
  try {
    loadSuite(tmp.path());
    FAIL() << "an empty folder loaded";
  } catch (const FileSystemError& error) {
    // The path given is the folder the user chose, not the manifest inside it; the missing file
    // name appears in the reason.
    EXPECT_EQ(std::string(error.what()), "Cannot open the workload pack, path = '" + tmp.path() +
                                             "' (OS Error: the folder holds no workload pack (no "
                                             "manifest.json), errno = 2)");
    EXPECT_EQ(error.osError(), ENOENT);
  }
  // A manifest that is there but cannot be read keeps the read's own failure.
  std::filesystem::create_directory(tmp.file("manifest.json"));
  try {
    loadSuite(tmp.path());
    FAIL() << "a folder named manifest.json loaded";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.osError(), EISDIR) << error.what();
  }
}

// The six variants differ in "validated" alone, and each odd value elsewhere stands in for one
// that is usually well formed, so the test fixes how loosely typed members are read.
TEST(LoadSuite, ManifestValuesFollowPythonTruthinessAndPathRules) {
  TempDir tmp;
  writeBytes(tmp.file("manifest.json"), R"({"workloads": [
      {"id": "w", "inputs": "in.npz", "reference": 5, "gate": {}, "scored": null, "variants": [
        {"id": "v0", "format": "onnx", "precision": "fp32", "path": "m"},
        {"id": "v1", "format": "onnx", "precision": "fp32", "path": "m", "validated": null},
        {"id": "v2", "format": "onnx", "precision": "fp32", "path": "m", "validated": 0},
        {"id": "v3", "format": "onnx", "precision": "fp32", "path": "m", "validated": ""},
        {"id": "v4", "format": "onnx", "precision": "fp32", "path": "m", "validated": []},
        {"id": "v5", "format": "onnx", "precision": "fp32", "path": "m", "validated": "no"}]},
      {"id": "x", "inputs": "i", "gate": "strict", "scored": []}]})");
  const Suite suite = loadSuite(tmp.path());
  const Workload& w = *suite.get("w");
  EXPECT_EQ(w.inputsPath, tmp.file("in.npz"));
  // A reference of 5 is not a text, so it is treated as absent instead of failing the load.
  EXPECT_FALSE(w.referencePath);
  // Null means unset and gives the default of true; the empty list in workload x is a set value
  // that counts as false.
  EXPECT_TRUE(w.scored);
  EXPECT_EQ(w.gate, Json::parse(R"({"min_snr_db": 12.0, "require_top1": false})"));
  std::vector<bool> validated;
  for (const Variant& v : w.variants) validated.push_back(v.validated);
  // In order: absent and null take the default true; 0, the empty string and the empty list are
  // false; "no" is a non-empty string and therefore true.
  EXPECT_EQ(validated, (std::vector<bool>{true, true, false, false, false, true}));
  const Workload& x = *suite.get("x");
  EXPECT_FALSE(x.scored);
  // Both an empty gate object and the text "strict" fall back to the same default gate.
  EXPECT_EQ(x.gate, w.gate);
}

// Expected values are listed as label, act, weights, scale. A floating-point precision ignores
// quant. int8 with "w8" quantises the weights alone, leaving activations at fp16 for coreml but
// fp32 for onnx; int8 with no quant or with "qdq" becomes a8w8 with a float scale.
TEST(LegacyFormat, MapsOldPrecisionsAndQuantisation) {
  struct Case {
    const char* format;
    const char* precision;
    std::optional<std::string> quant;
    LegacyFormat expected;
  } cases[] = {
      {"onnx", "fp32", std::nullopt, {"fp32", "fp32", "fp32", "none"}},
      {"coreml", "fp16", "w8", {"fp16", "fp16", "fp16", "none"}},
      {"coreml", "int8", "w8", {"w8", "fp16", "int8", "none"}},
      {"onnx", "int8", "w8", {"w8", "fp32", "int8", "none"}},
      {"onnx", "int8", std::nullopt, {"a8w8", "int8", "int8", "float"}},
      {"onnx", "int8", "qdq", {"a8w8", "int8", "int8", "float"}},
  };
  // The messages name format and precision but not quant, so the onnx int8 rows look alike in a
  // failure.
  for (const Case& c : cases) {
    LegacyFormat got = legacyFormat(c.format, c.precision, c.quant);
    EXPECT_EQ(got.label, c.expected.label) << c.format << " " << c.precision;
    EXPECT_EQ(got.act, c.expected.act) << c.format << " " << c.precision;
    EXPECT_EQ(got.weights, c.expected.weights) << c.format << " " << c.precision;
    EXPECT_EQ(got.scale, c.expected.scale) << c.format << " " << c.precision;
  }
}

// The order is part of the contract: model, its external weights, inputs, reference, then the two
// eval files, each paired with the digest the manifest gives for it.
TEST(WorkloadFiles, ListsWhatAStepReadsInOrder) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  const Workload& net = *suite.get("net");
  const Json& raw = pack.manifest["workloads"][0];
  // Wraps the text in an optional because a file may be listed without a digest.
  auto sha = [&](const Json& v) { return std::optional<std::string>(v.get<std::string>()); };
  EXPECT_EQ(net.files(net.variants[3]),
            (std::vector<PackFile>{
                {pack.path("net/net_a8w8.onnx"), sha(raw["variants"][3]["sha256"])},
                {pack.path("net/net_a8w8.onnx.data"), sha(raw["variants"][3]["data_sha256"])},
                {pack.path("net/inputs.npz"), sha(raw["inputs_sha256"])},
                {pack.path("net/reference.npz"), sha(raw["reference_sha256"])},
                {pack.path("net/eval_inputs.npz"), sha(raw["eval"]["sha256"]["inputs"])},
                {pack.path("net/eval_ref.npz"), sha(raw["eval"]["sha256"]["reference"])},
            }));
  // No weights entry without a digest and without the file; no reference entry without one.
  const Workload& legacy = *suite.get("legacy");
  // What remains is the model and its inputs.
  EXPECT_EQ(legacy.files(legacy.variants[0]).size(), 2u);
}

// The same variant is changed step by step, and dataPath is asked again each time. It must look at
// the current format, path and disk on each call, so its result cannot be cached.
TEST(WorkloadFiles, ExternalWeightsOfOnnxVariantsOnly) {
  TempDir tmp;
  Variant v;
  v.format = "onnx";
  v.path = tmp.file("m.onnx");
  // Neither a digest nor a file announces external weights, so there are none.
  EXPECT_FALSE(v.dataPath());
  writeBytes(tmp.file("m.onnx.data"), "w");
  EXPECT_EQ(v.dataPath(), tmp.file("m.onnx.data"));
  v.format = "tflite";
  // The .data file is still on disk; the format alone rules it out.
  EXPECT_FALSE(v.dataPath());
  v.format = "onnx";
  v.path = tmp.file("other.onnx");
  v.dataSha256 = "ab";
  // A digest in the manifest promises the weights, so their path is returned to let a later step
  // notice that they are missing.
  EXPECT_EQ(v.dataPath(), tmp.file("other.onnx.data"));  // listed even though it is missing
  EXPECT_FALSE(v.exists());
  std::filesystem::create_directory(tmp.file("pkg.mlpackage"));
  v.path = tmp.file("pkg.mlpackage");
  // A Core ML package is a folder, so exists must accept directories as well as regular files.
  EXPECT_TRUE(v.exists());
}

}  // namespace
}  // namespace zentrik
