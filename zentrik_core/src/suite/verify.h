// Verification of a workload pack before a run: are the files the planned steps need present
// and unchanged, and is the manifest one of the released manifests.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "suite/suite.h"

namespace zentrik {

// The verification map of the files that the (workload, variant) pairs need: "verified",
// "manifest" ("pinned", "modified" or "not pinned"), "manifest_sha256", "files_checked",
// "mismatched" (one {"path", "why"} per missing or changed file) and "unhashed" (files without an
// expected digest, relative to the pack folder). Each distinct path is looked at once. A file
// that exists but cannot be read throws the FileSystemError of its hashing. Reads only the
// pack's files, so it may run on any thread.
// `pins` gives the released manifest digest of a suite version; the built-in pin table by default.
using ManifestPins = std::function<std::optional<std::string>(const std::string& version)>;
Json verifyFiles(const Suite& suite, const std::vector<std::pair<WorkloadRef, Variant>>& pairs,
                 const ManifestPins& pins = pinnedManifestSha256);

// verifyFiles on a short-lived thread of its own, over copies of the suite and the pairs; the
// future gives the map or the verification's failure.
std::future<Json> verifyFilesInBackground(Suite suite,
                                          std::vector<std::pair<WorkloadRef, Variant>> pairs,
                                          ManifestPins pins = pinnedManifestSha256);

}  // namespace zentrik
