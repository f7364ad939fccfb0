// The workload pack: one manifest.json at the top of a folder describing models, input arrays,
// reference outputs and evaluation sets. loadSuite reads it into an immutable Suite of Workloads,
// each with its model Variants and an optional evaluation set.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "arrays/ndarray.h"
#include "suite/target.h"

namespace zentrik {

// One model of a workload.
struct Variant {
  std::string format;     // "onnx", "cublaslt", "coreml", "mlx", "tflite"
  std::string precision;  // fp32, tf32, fp16, bf16, fp8, a8w8, a16w8, w8, w4, lut4, xint8, bfp16
  std::string path;       // model file or model folder, joined to the pack folder
  std::string id;         // unique across the manifest
  std::optional<std::string> quant;
  std::optional<int64_t> bytes;
  std::optional<std::string> sha256;
  std::string act = "fp32";
  std::string weights = "fp32";
  std::string recipe;
  std::string division = "standard";
  bool validated = true;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::string> dataSha256;
  // The slim-build policy's answer: the variant ships in this build's bundle. None without a
  // policy.
  std::optional<bool> inBundle;

  // Format and precision joined by "-", for example "onnx-fp16".
  std::string tag() const { return format + "-" + precision; }
  // True when anything (file, folder or link) is at `path`.
  bool exists() const;
  // The model's external weight file "<path>.data": only for onnx variants, when its digest is
  // set or, without a digest, when that file exists. None otherwise.
  std::optional<std::string> dataPath() const;
  // "Variant(<id>)".
  std::string toString() const { return "Variant(" + id + ")"; }

  bool operator==(const Variant& other) const { return id == other.id; }
};

// The evaluation set of a workload.
struct EvalSpec {
  std::string inputsPath;
  std::string referencePath;
  int64_t n = 0;
  std::optional<Json> preprocess;                           // "scale", "mean", "std", "layout"
  std::vector<std::pair<std::string, std::string>> sha256;  // "inputs" and "reference" are read

  // The expected digest under `key` of `sha256`, or none.
  std::optional<std::string> digest(const std::string& key) const;
};

// A file a measurement needs, with its expected digest when the manifest gives one.
struct PackFile {
  std::string path;
  std::optional<std::string> sha256;

  bool operator==(const PackFile&) const = default;
};

// A workload's evaluation set: the evaluation input arrays exactly as read, the evaluation
// references, and one input map per sample, shaped and typed like the model's inputs.
struct EvalSet {
  ArrayMap inputs;
  ArrayMap references;
  std::vector<ArrayMap> samples;
};

// One workload of the pack. Workloads compare by identity; a Workload is shared, never copied.
// Its arrays are read on first use and kept for the Workload's life; callers share the kept maps
// and must not change them.
class Workload {
 public:
  std::string id;
  std::string name;
  std::optional<double> flops;
  std::string inputsPath;
  std::optional<std::string> referencePath;
  std::string outputKind = "dense";  // "dense", "logits", "lm_logits", "embedding"
  Json gate;
  bool scored = true;
  std::optional<int64_t> tokensPerInference;
  std::vector<Variant> variants;
  std::optional<Json> gateStrict;
  std::optional<EvalSpec> eval;
  std::optional<std::string> inputsSha256;
  std::optional<std::string> referenceSha256;
  std::string kind = "network";  // "network" or "peak"
  std::optional<std::vector<int64_t>> shape;
  std::string tier = "standard";  // "large" marks the large-batch peak test

  Workload() = default;
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  // The usable variants of `format`, in manifest order: usable is the policy's answer when it
  // gave one, else whether the model exists.
  std::vector<Variant> variantsFor(const std::string& format) const;
  // The files that measuring `variant` needs, in a fixed order: model, external weights, inputs,
  // reference, evaluation inputs and references. Never fails.
  std::vector<PackFile> files(const Variant& variant) const;
  // "Workload(<id>)".
  std::string toString() const { return "Workload(" + id + ")"; }

  // The input arrays from inputsPath. The NPZ reader's errors pass through and nothing is kept,
  // so the next call reads again.
  const ArrayMap& inputs() const;
  // The reference outputs, or null when there is no referencePath or no file there yet (asked
  // again at each call until the file has been read).
  const ArrayMap* reference() const;
  // The evaluation set, or null when the workload has none. 8-bit four-dimensional evaluation
  // inputs are preprocessed when the evaluation set has a preprocess map; a preprocess map whose "mean"
  // and "std" do not give one value per channel fails the build, and nothing is kept.
  const EvalSet* evalSet() const;

 private:
  mutable std::mutex inputsLock_;
  mutable std::optional<ArrayMap> inputs_;
  mutable std::mutex referenceLock_;
  mutable std::optional<ArrayMap> reference_;
  mutable std::mutex evalLock_;
  mutable std::optional<EvalSet> evalSet_;
};

using WorkloadRef = std::shared_ptr<const Workload>;

// The loaded workload pack.
struct Suite {
  std::string name = "unknown";
  std::string version = "0";
  std::string dir;
  std::vector<WorkloadRef> workloads;
  std::string manifestSha256;
  std::optional<std::string> peakVersion;

  // The first workload with this id; StateError "no workload <id>" when there is none.
  const WorkloadRef& get(const std::string& id) const;
  // Peak tests that are not large-batch, the large-batch ones, and the scored workloads; each in
  // manifest order.
  std::vector<WorkloadRef> peak() const;
  std::vector<WorkloadRef> largePeak() const;
  std::vector<WorkloadRef> scored() const;
};

// Asked once per variant with the raw manifest entries of the workload and of the variant;
// answers whether the variant ships in this build's bundle, or none.
using VariantPolicy = std::function<std::optional<bool>(const Json& workload, const Json& variant)>;

// Reads <dir>/manifest.json. A missing or unreadable file throws the read's FileSystemError; a
// manifest that is not valid (malformed UTF-8 or JSON, a wrong type, a missing required key, a
// duplicate variant id, a path that leads outside the folder, a manifest.json that is a link
// leading outside it) throws ManifestError naming the file and the fault.
Suite loadSuite(const std::string& dir, const VariantPolicy& policy = nullptr);

// Throws ManifestError when a file that measuring `variant` of `workload` needs (its external
// weight file included) leads outside the suite's pack folder now. loadSuite checked the paths,
// but a link that was dangling then may lead anywhere by the time a job opens the file: call
// this where the files are opened.
void requireInsidePack(const Suite& suite, const Workload& workload, const Variant& variant);

// The label, activation format, weight format and scale of a variant in the legacy form.
struct LegacyFormat {
  std::string label;
  std::string act;
  std::string weights;
  std::string scale;
};
LegacyFormat legacyFormat(const std::string& format, const std::string& precision,
                          const std::optional<std::string>& quant);

// The released manifest's digest for a suite version, or none when the version is not pinned.
std::optional<std::string> pinnedManifestSha256(const std::string& version);

// The usable variants of `format` that `target` can run, grouped by the target's precisions in
// its order; within a precision the "standard" division first, then by id (code-unit order).
std::vector<Variant> selectVariants(const Workload& workload, const std::string& format,
                                    const Target& target);

}  // namespace zentrik

template <>
struct std::hash<zentrik::Variant> {
  size_t operator()(const zentrik::Variant& variant) const noexcept {
    return std::hash<std::string>()(variant.id);
  }
};
