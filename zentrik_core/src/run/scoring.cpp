#include "run/scoring.h"

namespace zentrik {
namespace {

const Json& statsOf(const Json& entry) {
  static const Json empty = Json::object();
  const Json* stats = find(entry, "stats");
  return stats != nullptr && stats->is_object() ? *stats : empty;
}

}  // namespace

std::optional<double> residency(const Json& entry) {
  const Json* placement = find(statsOf(entry), "placement");
  if (placement == nullptr) return std::nullopt;
  const Json* pct = find(*placement, "accel_pct");
  if (pct == nullptr) return std::nullopt;
  if (isNumber(*pct)) return asDouble(*pct);
  if (pct->is_boolean()) return pct->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

bool eligible(const Json& entry, const EligibleOptions& options) {
  if (truthyMember(entry, "skipped")) return false;
  if (options.division != "any") {
    const Json* division = find(entry, "division");
    if (division == nullptr || division->is_null()) {
      if (options.division != "standard") return false;
    } else if (!division->is_string() || division->get<std::string>() != options.division) {
      return false;
    }
  }
  const Json* validated = find(entry, "validated");
  if (validated != nullptr && !truthy(*validated)) return false;
  const Json& stats = statsOf(entry);
  if (!truthyMember(stats, "ips")) return false;
  if (options.strict) {
    const Json* strictPass = find(stats, "gate_pass_strict");
    if (strictPass == nullptr || !strictPass->is_boolean() || !strictPass->get<bool>())
      return false;
  } else {
    const Json* pass = find(stats, "gate_pass");
    if (pass != nullptr && pass->is_boolean() && !pass->get<bool>()) return false;
  }
  const Json* role = find(entry, "role");
  if (role != nullptr && role->is_string() &&
      (role->get<std::string>() == "npu" || role->get<std::string>() == "gpu")) {
    std::optional<double> share = residency(entry);
    if (!share || !(*share >= 50)) return false;
  }
  return true;
}

}  // namespace zentrik
