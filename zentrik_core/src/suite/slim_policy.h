// Slim builds keep their workload pack and NVIDIA libraries in the component store and download
// what is missing. In a slim build the bundles table, not the presence of files on disk, decides
// which variants of the pack are offered.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "json/json.h"
#include "suite/suite.h"

namespace zentrik {

// True in every production build; a development build is slim only when ZENTRIK_SLIM is "1" and
// ZENTRIK_WORKLOADS is unset.
bool isSlimBuild(const BuildConfig& config);

// Whether a workload ships in the bundle of `platform`: its "download" is absent or "bundled",
// and a large-tier workload only on the large-peak platforms.
bool bundleHasWorkload(const Json& workload, const std::string& platform);
// Whether the platform's formats table lists the variant's format with its precision, and the
// variant ships (shipsVariant).
bool bundleHasVariant(const Json& variant, const std::string& platform);
// A variant whose "validated" is exactly false ships only when its "report_only" is true.
bool shipsVariant(const Json& variant);

// The policy handed to loadSuite in a slim build: the variant ships in the platform's bundle.
VariantPolicy slimPolicy(const std::string& platform);

// The suite of a workload folder: with the slim policy of this build's platform in a slim
// build, without a policy otherwise.
Suite loadSuiteFor(const std::string& workloadsDir, const BuildConfig& config);

// The pinned NVIDIA library files of one platform: (file name, digest text) in the pin table's
// order.
using NvidiaPins = std::vector<std::pair<std::string, std::string>>;

// The SHA-256 of the pins as "<file name> <digest>\n" lines sorted by file name; none without
// pins. Its first 16 digits name the platform's NVIDIA folder in the component store.
std::optional<std::string> nvidiaListSha(const NvidiaPins& pins);

// Checks the NVIDIA folder `dir` against `pins`: the folder when every pinned file is there and
// matches its pin; none when there are no pins or a file is missing (nothing is noted then: it is
// simply not downloaded yet). At the first file that does not match, appends "NVIDIA library
// <name> did not match its pin; download it again" to `problems`, deletes that file, so that the
// next missing set lists it again, and answers none. A failure to hash or delete reaches the
// caller.
std::optional<std::string> verifyNvidiaFolder(const std::string& dir, const NvidiaPins& pins,
                                              std::vector<std::string>& problems);

// The verified NVIDIA folder <data>/store/nvidia/<16 digits> of a slim build, or none. None at
// once when the build is not slim. Otherwise worked out once per data folder and process
// (verifyNvidiaFolder, its notes going to nvidiaProblems()) and remembered, a none included.
// The backend libraries discover their devices once per process, so every thread must get the
// answer they were configured with: the memory is process-wide and a second caller waits for
// the first. A failure to hash or delete reaches the caller and nothing is remembered. Callers
// pass builtinNvidiaPins().
std::optional<std::string> verifiedNvidiaDirFor(const BuildConfig& config,
                                                const std::string& dataDir, const NvidiaPins& pins);

// True when verifiedNvidiaDirFor found a folder for `dataDir` in this process.
bool nvidiaLoadedAtStart(const std::string& dataDir);

// A copy of the notes of the NVIDIA verification made in this process.
std::vector<std::string> nvidiaProblems();

}  // namespace zentrik
