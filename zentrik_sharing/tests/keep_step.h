// The keep step of a run as the application state performs it, for the tests: build, sign and
// queue the submission, then see to the registration.
#pragma once

#include <optional>
#include <string>

#include "base/build_config.h"
#include "identity.h"
#include "json/json.h"
#include "keystore.h"
#include "run/results.h"
#include "signing.h"
#include "submit.h"

namespace zentrik::testing {

inline std::optional<std::string> keepStep(const Json& record, const std::string& dataDir,
                                           const std::optional<BuildKey>& buildKey) {
  if (notQueuedBecause(record, dataDir)) return std::nullopt;
  const Json identity = machineIdentity(dataDir);
  auto store = platformInstallKeyStore(dataDir);
  const Json signed_ = signSubmission(buildSubmission(record, identity), buildKey, *store);
  auto path = queueSubmission(record, dataDir, [&](const Json&) { return signed_; });
  if (path) ensureRegistration(dataDir, identity, buildKey, *store);
  return path;
}

// A small kept record with a new id.
inline Json keptRecord(double ips = 100.0) {
  Json record = Json::object();
  record["schema"] = "zentrik.result/4";
  record["id"] = uuid4();
  record["app_version"] = "3.3.0";
  record["score_version"] = "3.3";
  record["suite"] = Json{{"id", "zentrik-standard"}, {"version", "3.3.0"}};
  record["created"] = "2026-03-01T10:00:00+0100";
  record["duration_s"] = 3.25;
  record["stopped"] = false;
  record["config"] = Json{{"quick", false}, {"mode", "standard"}};
  record["entries"] = Json::array(
      {Json{{"workload", "w"}, {"target", "onnxruntime:cpu"}, {"stats", Json{{"ips", ips}}}}});
  record["scores"] = Json{{"overall", ips / 10}};
  record["comparable"] = true;
  return record;
}

}  // namespace zentrik::testing
