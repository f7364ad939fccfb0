// Slim builds keep their workload pack and NVIDIA libraries in the component store and download
// what is missing. In a slim build the bundles table, not the presence of files on disk, decides
// which variants of the pack are offered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "suite.h"

namespace zentrik {

// The two facts about the running build that the slim-build test needs.
class BuildKnobs {
 public:
  virtual ~BuildKnobs() = default;
  virtual bool isProduction() const = 0;
  // The value of an environment knob honoured by this build, or none.
  virtual std::optional<std::string> knob(std::string_view name) const = 0;
};

// True in every production build; a development build is slim only when ZENTRIK_SLIM is "1" and
// ZENTRIK_WORKLOADS is unset.
bool isSlimBuild(const BuildKnobs& config);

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
Suite loadSuiteFor(const std::string& workloadsDir, const BuildKnobs& config);

}  // namespace zentrik
