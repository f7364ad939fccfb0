/*
 * Decides what a slim build offers and whether its downloaded NVIDIA libraries can be used.
 * loadSuiteFor hands loadSuite a policy that judges variants by a table parsed once per process,
 * without looking at the disk. Separately, verifiedNvidiaDirFor hashes the pinned files in the
 * store and remembers the answer per data folder behind one mutex. nvidiaLoadedAtStart and
 * nvidiaProblems read that same memory, so they have nothing to report until it has run.
 */
#include "suite/slim_policy.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "suite/hashing.h"
#include "base/atomic_write.h"
#include "base/platform.h"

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
  // Platform name to format name to the list of precisions.
  Json platformFormats = Json::object();
  std::set<std::string> largePeakPlatforms;
};

// The static is built on the first call, and concurrent first callers wait for it. Afterwards it
// is only read, so no lock is needed. A table that does not parse or lacks "platforms" throws to
// the caller.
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

// What the NVIDIA verification found in this process, per data folder, and its notes.
struct NvidiaMemory {
  // Guards both members below.
  std::mutex lock;
  // A missing entry means the folder was not asked about yet; an entry holding none means it was
  // checked and gave no usable folder.
  std::map<std::string, std::optional<std::string>> verified;
  std::vector<std::string> problems;
};

NvidiaMemory& nvidiaMemory() {
  static NvidiaMemory memory;
  return memory;
}

// A null pointer or a value of another type is simply no match, so results of find can be passed
// unchecked.
bool isText(const Json* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

bool isSlimBuild(const BuildConfig& config) {
  // Production answers before the knobs are read, so neither of them can turn slim off there.
  if (config.env() == BuildEnv::prod) return true;
  return config.knob("ZENTRIK_SLIM") == "1" && !config.knob("ZENTRIK_WORKLOADS");
}

bool bundleHasWorkload(const Json& workload, const std::string& platform) {
  const Json* download = find(workload, "download");
  // A null counts as absent; a value of any other kind or text keeps the workload out of the
  // bundle.
  if (download != nullptr && !download->is_null() && !isText(download, "bundled")) return false;
  if (isText(find(workload, "tier"), "large"))
    return bundles().largePeakPlatforms.count(platform) > 0;
  return true;
}

bool bundleHasVariant(const Json& variant, const std::string& platform) {
  const Json* formats = find(bundles().platformFormats, platform);
  const Json* format = find(variant, "format");
  const Json* precision = find(variant, "precision");
  if (formats == nullptr || format == nullptr || !format->is_string() || precision == nullptr ||
      !precision->is_string())
    return false;
  const Json* precisions = find(*formats, format->get<std::string>());
  // An unknown platform, format or precision means "not shipped", not an error. For example "mlx"
  // with "w4" passes on macos but not on ios, whose list has only fp16 and w8.
  if (precisions == nullptr ||
      std::find(precisions->begin(), precisions->end(), *precision) == precisions->end())
    return false;
  return shipsVariant(variant);
}

bool shipsVariant(const Json& variant) {
  const Json* validated = find(variant, "validated");
  if (validated != nullptr && validated->is_boolean() && !validated->get<bool>()) {
    const Json* reportOnly = find(variant, "report_only");
    return reportOnly != nullptr && reportOnly->is_boolean() && reportOnly->get<bool>();
  }
  return true;
}

VariantPolicy slimPolicy(const std::string& platform) {
  // The platform is captured by value because the policy can outlive the argument. It always gives
  // a definite answer, so Workload::variantsFor does not fall back to the disk.
  return [platform](const Json& workload, const Json& variant) -> std::optional<bool> {
    return bundleHasWorkload(workload, platform) && bundleHasVariant(variant, platform);
  };
}

std::optional<std::string> nvidiaListSha(const NvidiaPins& pins) {
  if (pins.empty()) return std::nullopt;
  // Sorting a copy makes the digest independent of the order of the pin table: pins for b then a
  // still hash as the line of a followed by the line of b.
  NvidiaPins sorted = pins;
  std::sort(sorted.begin(), sorted.end());
  std::string lines;
  for (const auto& [name, digest] : sorted) lines += name + " " + digest + "\n";
  return sha256Hex(lines);
}

std::optional<std::string> verifyNvidiaFolder(const std::string& dir, const NvidiaPins& pins,
                                              std::vector<std::string>& problems) {
  namespace fs = std::filesystem;
  if (pins.empty()) return std::nullopt;
  // Presence is checked for the whole set first, so an incomplete download costs no hashing and
  // deletes nothing.
  for (const auto& [name, digest] : pins)
    if (!fs::is_regular_file(fs::path(dir) / name)) return std::nullopt;  // not downloaded yet
  for (const auto& [name, digest] : pins) {
    const std::string file = (fs::path(dir) / name).string();
    // The texts are compared exactly, so pins must use the lowercase digits that sha256File gives.
    if (sha256File(file) == digest) continue;
    problems.push_back("NVIDIA library " + name + " did not match its pin; download it again");
    std::error_code error;
    // remove also returns false when the file is already gone, which is no failure; only a set
    // error throws. The note above is kept even then.
    if (!fs::remove(file, error) && error)
      throwFileSystemError("Cannot delete file", file, error.value());
    return std::nullopt;
  }
  return dir;
}

std::optional<std::string> verifiedNvidiaDirFor(const BuildConfig& config,
                                                const std::string& dataDir,
                                                const NvidiaPins& pins) {
  // This comes before the memory is touched, so nvidiaLoadedAtStart stays false for a build that
  // is not slim.
  if (!isSlimBuild(config)) return std::nullopt;
  NvidiaMemory& memory = nvidiaMemory();
  // Held through the hashing below, so the two readers of this memory wait as well. The mutex is
  // not recursive: nothing called from here may use them.
  std::lock_guard<std::mutex> hold(memory.lock);
  auto found = memory.verified.find(dataDir);
  // The key is the data folder's text alone; a later call with other pins still gets the first
  // answer.
  if (found != memory.verified.end()) return found->second;
  std::optional<std::string> dir;
  if (const std::optional<std::string> listSha = nvidiaListSha(pins)) {
    const std::string folder = (std::filesystem::path(dataDir) / "store" / "nvidia" /
                                listSha->substr(0, 16)).string();
    dir = verifyNvidiaFolder(folder, pins, memory.problems);
  }
  // Remembering a none means that libraries downloaded later are not picked up in this process.
  memory.verified.emplace(dataDir, dir);
  return dir;
}

bool nvidiaLoadedAtStart(const std::string& dataDir) {
  NvidiaMemory& memory = nvidiaMemory();
  std::lock_guard<std::mutex> hold(memory.lock);
  auto found = memory.verified.find(dataDir);
  return found != memory.verified.end() && found->second.has_value();
}

std::vector<std::string> nvidiaProblems() {
  NvidiaMemory& memory = nvidiaMemory();
  std::lock_guard<std::mutex> hold(memory.lock);
  return memory.problems;
}

Suite loadSuiteFor(const std::string& workloadsDir, const BuildConfig& config) {
  if (isSlimBuild(config)) return loadSuite(workloadsDir, slimPolicy(buildPlatform()));
  return loadSuite(workloadsDir);
}

}  // namespace zentrik
