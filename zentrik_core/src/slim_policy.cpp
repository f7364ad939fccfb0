/*
 * Decides which workload variants a slim build offers by looking them up in an embedded table
 * instead of on disk. loadSuiteFor asks isSlimBuild and, when it says yes, passes loadSuite the
 * slimPolicy of the build's platform; that policy requires both bundleHasWorkload and
 * bundleHasVariant, the latter ending in shipsVariant. The table is parsed on first use and only
 * read afterwards.
 */
#include "slim_policy.h"

#include <algorithm>
#include <set>

#include "platform.h"

namespace zentrik {
namespace {

// The bundles table: per platform, the model formats and precisions its application bundle
// ships, and the platforms whose bundle ships the large-batch peak workload.
constexpr const char* kBundlesDocument = R"json({
 "about": "Formats and precisions of the workload pack that each platform's bundle ships.",
 "platforms": {
  "macos": {"coreml": ["fp16", "a8w8", "w8", "w4", "lut4"], "mlx": ["fp16", "bf16", "w8", "w4"]},
  "windows-x64": {"onnx": ["fp32", "tf32", "fp16", "a8w8", "w8", "w4", "xint8", "bfp16"],
                  "cublaslt": ["fp16", "bf16", "tf32", "fp8", "a8w8"]},
  "windows-arm64": {"onnx": ["fp32", "tf32", "fp16", "a8w8", "a16w8", "w8", "w4"]},
  "linux-x64": {"onnx": ["fp32", "tf32", "fp16", "a8w8", "w8", "w4"],
                "cublaslt": ["fp16", "bf16", "tf32", "fp8", "a8w8"]},
  "linux-arm64": {"onnx": ["fp32", "tf32", "fp16", "a8w8", "a16w8", "w8", "w4"]},
  "ios": {"coreml": ["fp16", "a8w8", "w8", "w4", "lut4"], "mlx": ["fp16", "w8"]},
  "android-arm64": {"onnx": ["fp32", "fp16", "a8w8", "a16w8", "w8", "w4"], "tflite": ["fp16", "a8w8"]}
 },
 "large_peak": ["windows-x64", "windows-arm64", "linux-x64", "linux-arm64"],
 "extensions": {"coreml": ".mlpackage", "mlx": ".mlxfn", "onnx": ".onnx", "tflite": ".tflite"}
})json";

struct Bundles {
  Json platformFormats = Json::object();
  std::set<std::string> largePeakPlatforms;
};

const Bundles& bundles() {
  static const Bundles table = [] {
    Bundles b;
    const Json doc = Json::parse(kBundlesDocument);
    b.platformFormats = doc.at("platforms");
    if (const Json* large = find(doc, "large_peak"))
      for (const Json& p : *large) b.largePeakPlatforms.insert(p.get<std::string>());
    return b;
  }();
  return table;
}

// Takes a null pointer so that the result of find can be passed unchecked.
bool isText(const Json* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

bool isSlimBuild(const BuildKnobs& config) {
  // Production wins over both knobs. In a development build the mere presence of
  // ZENTRIK_WORKLOADS, whatever its value, turns slim off.
  if (config.isProduction()) return true;
  return config.knob("ZENTRIK_SLIM") == "1" && !config.knob("ZENTRIK_WORKLOADS");
}

bool bundleHasWorkload(const Json& workload, const std::string& platform) {
  const Json* download = find(workload, "download");
  // Absent, null and "bundled" pass; any other value, text or not, keeps the workload out.
  if (download != nullptr && !download->is_null() && !isText(download, "bundled")) return false;
  if (isText(find(workload, "tier"), "large")) return bundles().largePeakPlatforms.count(platform) > 0;
  return true;
}

// For "macos", a "coreml" variant with "bf16" is refused and an "mlx" one passes on to
// shipsVariant, since only the mlx list has it. An unlisted platform or format, or a format or
// precision that is not text, gives false.
bool bundleHasVariant(const Json& variant, const std::string& platform) {
  const Json* formats = find(bundles().platformFormats, platform);
  const Json* format = find(variant, "format");
  const Json* precision = find(variant, "precision");
  if (formats == nullptr || format == nullptr || !format->is_string() || precision == nullptr ||
      !precision->is_string())
    return false;
  const Json* precisions = find(*formats, format->get<std::string>());
  if (precisions == nullptr ||
      std::find(precisions->begin(), precisions->end(), *precision) == precisions->end())
    return false;
  return shipsVariant(variant);
}

bool shipsVariant(const Json& variant) {
  const Json* validated = find(variant, "validated");
  // Only a real false counts: a variant with a missing, null or non-boolean "validated" ships.
  if (validated != nullptr && validated->is_boolean() && !validated->get<bool>()) {
    const Json* reportOnly = find(variant, "report_only");
    return reportOnly != nullptr && reportOnly->is_boolean() && reportOnly->get<bool>();
  }
  return true;
}

VariantPolicy slimPolicy(const std::string& platform) {
  // Captures platform by value because the policy may outlive the caller's string, and answers
  // true or false for every variant, never none.
  return [platform](const Json& workload, const Json& variant) -> std::optional<bool> {
    return bundleHasWorkload(workload, platform) && bundleHasVariant(variant, platform);
  };
}

Suite loadSuiteFor(const std::string& workloadsDir, const BuildKnobs& config) {
  if (isSlimBuild(config)) return loadSuite(workloadsDir, slimPolicy(buildPlatform()));
  return loadSuite(workloadsDir);
}

}  // namespace zentrik
