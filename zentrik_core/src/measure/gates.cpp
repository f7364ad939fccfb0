/*
 * Decides whether measured figures satisfy the bounds of a gate map. checkGate walks the gate's
 * own keys over evaluation metrics and also reports the bound with the least relative slack, while
 * passesGate walks a fixed table over one inference's fidelity and adds the top-1 rule. Both look
 * names up in constant tables, give no verdict when there is nothing to judge, and throw
 * ArgumentError for a bound or compared figure that is not a number.
 */
#include "measure/gates.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "json/pyjson.h"

namespace zentrik {

namespace {

struct EvalBound {
  std::string_view key;
  std::string_view metric;
  // True when the metric must be at least the bound, false when at most. It sets the direction of
  // the subtraction, so slack is never negative while the bound holds.
  bool isMin;
};

constexpr EvalBound kEvalBounds[] = {
    {"min_snr_db", "snr_db", true},
    {"max_mean_kl", "mean_kl", false},
    {"max_flips", "flips", false},
    {"max_top5_miss", "top5_miss", false},
    {"min_miou", "miou", true},
    {"min_token_cosine", "token_cosine", true},
    {"min_mean_cosine", "mean_cosine", true},
    {"min_p10_cosine", "p10_cosine", true},
};

struct FidelityBound {
  std::string_view key;
  std::string_view value;
};

// All of these are minimums, so no direction is stored.
constexpr FidelityBound kFidelityBounds[] = {
    {"min_snr_db", "snr_db"},
    {"min_cosine", "cosine"},
    {"min_argmax_agree", "argmax_agree"},
    {"min_token_cosine", "token_cosine"},
};

const EvalBound* evalBound(std::string_view key) {
  for (const EvalBound& b : kEvalBounds)
    if (b.key == key) return &b;
  return nullptr;
}

// A present, non-null member, or nullptr.
const Json* valueOf(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Hands back the same reference, so the check can wrap a value in place.
const Json& requireNumber(const Json& value, std::string_view name) {
  if (!isNumber(value))
    throw ArgumentError(
        std::string(name), "not a number",
        value.is_string() ? quoteValue(value.get<std::string>()) : pyJsonDumps(value));
  return value;
}

// a − b, exact for two integers that do not overflow, a real otherwise.
Json difference(const Json& a, const Json& b) {
  // Integer slack stays a JSON integer: a bound of 3 flips with 1 flip gives 2, not 2.0.
  if (isInteger(a) && isInteger(b)) {
    const auto x = truncToInt64(a), y = truncToInt64(b);
    int64_t d;
    if (x && y && !__builtin_sub_overflow(*x, *y, &d)) return d;
  }
  return asDouble(a) - asDouble(b);
}

bool isEmptyMap(const Json& v) {
  return !v.is_object() || v.empty();
}

}  // namespace

// A gate that is not empty but has no known, non-null bound gives true with a null tightest entry.
GateCheck checkGate(const Json& metrics, const Json& gate) {
  if (isEmptyMap(metrics) || isEmptyMap(gate)) return {std::nullopt, nullptr};
  bool pass = true;
  Json tightest = nullptr;
  double tightestRelative = 0.0;
  for (auto it = gate.begin(); it != gate.end(); ++it) {
    const EvalBound* known = evalBound(it.key());
    if (known == nullptr || it.value().is_null()) continue;
    const Json& bound = requireNumber(it.value(), it.key());
    const Json* metric = valueOf(metrics, known->metric);
    if (metric != nullptr) requireNumber(*metric, known->metric);
    const Json slack = metric == nullptr ? Json()
                       : known->isMin    ? difference(*metric, bound)
                                         : difference(bound, *metric);
    // A metric that could not be computed (missing, or NaN from broken outputs) cannot show
    // that the bound holds.
    if (slack.is_null() || std::isnan(asDouble(slack)))
      return {false, {{"bound", it.key()}, {"slack", nullptr}}};
    const double s = asDouble(slack);
    // The loop goes on after a failure, so the tightest bound reported is the worst one and not
    // merely the first to fail.
    if (s < 0) pass = false;
    const double b = asDouble(bound);
    const double scale = std::fabs(b) < 1e-9 ? 1e-9 : std::fabs(b);
    // Dividing by the bound makes different units comparable: 42 dB against a minimum of 40 gives
    // 0.05, a divergence of 0.009 against a maximum of 0.01 gives about 0.1, so the first is
    // tighter. A zero bound uses the slack itself, since dividing by the 1e-9 floor would inflate
    // it.
    const double relative = b == 0 ? s : s / scale;
    if (tightest.is_null() || relative < tightestRelative) {
      tightest = {{"bound", it.key()}, {"slack", slack}};
      tightestRelative = relative;
    }
  }
  return {pass, tightest};
}

std::optional<bool> passesGate(const Json& fidelity, const Json& gate) {
  if (!fidelity.is_object() || valueOf(fidelity, "snr_db") == nullptr) return std::nullopt;
  // A named object, because `bounds` is a reference and needs something that outlives the
  // conditional.
  const Json noGate = Json::object();
  const Json& bounds = gate.is_object() ? gate : noGate;
  for (const FidelityBound& b : kFidelityBounds) {
    const Json* bound = valueOf(bounds, b.key);
    if (bound == nullptr) continue;
    requireNumber(*bound, b.key);
    const Json* value = valueOf(fidelity, b.value);
    // A bound that is set but has no figure to compare with fails.
    if (value == nullptr) return false;
    // Negating >= makes a NaN figure fail, which a plain < would let through.
    if (!(asDouble(requireNumber(*value, b.value)) >= asDouble(*bound))) return false;
  }
  const Json* top1 = find(fidelity, "top1");
  // A null top1, as given for outputs with a single value, skips this rule.
  if (truthyMember(bounds, "require_top1") && top1 != nullptr && top1->is_boolean() &&
      !top1->get<bool>()) {
    const Json* margin = valueOf(fidelity, "top1_margin");
    // A top-1 disagreement is accepted when the reference was nearly tied, for instance with a
    // margin of 0.03, and the produced winner is among its five largest. Without a margin it
    // fails.
    return margin != nullptr && asDouble(requireNumber(*margin, "top1_margin")) < 0.1 &&
           truthyMember(fidelity, "top5");
  }
  return true;
}

}  // namespace zentrik
