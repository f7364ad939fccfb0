/*
 * Turns a run's entries into one JSON score map, in layers. scoreRun first builds a map per
 * target, then picks each role's winners from those finished maps, then takes the headline from
 * the winners, so the order of these stages matters. Utilization comes after the peaks because it
 * needs the target id of the NPU winner. The other public functions read the entries directly,
 * except screenedOutliers, which reads a score map that is already built. Comparisons made here
 * replace a choice only on a strictly higher figure, and nothing is kept between calls.
 */
#include "scores.h"

#include <algorithm>
#include <utility>

#include "run/scoring.h"

namespace zentrik {
namespace {

constexpr const char* kRoles[] = {"cpu", "gpu", "npu"};

// An absent member or one that is not a string never matches, so an entry with a null precision is
// not taken for "fp16".
bool memberIs(const Json& map, std::string_view key, std::string_view text) {
  const Json* v = find(map, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

// Returns a copy and gives null for an absent key, so callers treat "absent" and "null" alike.
Json member(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  return v != nullptr ? *v : Json(nullptr);
}

Json orNull(std::optional<Json> value) {
  return value ? std::move(*value) : Json(nullptr);
}

Json optionalNumber(std::optional<double> value) {
  return value ? Json(*value) : Json(nullptr);
}

// Any value but null marks the entry, even false or 0; the content of the member is not looked at.
bool hasSingleAttempt(const Json& entry) {
  const Json* single = find(entry, "single_attempt");
  return single != nullptr && !single->is_null();
}

// Whether `candidate` is strictly above `current`; a number is above anything that is not one.
bool above(const Json& candidate, const Json& current) {
  // So 5 beats null, 5 does not beat 5, and null beats nothing. This is what leaves the earlier
  // candidate in place on a tie.
  if (!isNumber(candidate)) return false;
  return !isNumber(current) || asDouble(candidate) > asDouble(current);
}

std::vector<std::string> idsOf(const std::vector<WorkloadRef>& workloads) {
  std::vector<std::string> ids;
  for (const WorkloadRef& w : workloads) ids.push_back(w->id);
  return ids;
}

bool onWorkloads(const Json& entry, const std::vector<std::string>& ids) {
  const Json* w = find(entry, "workload");
  return w != nullptr && w->is_string() &&
         std::find(ids.begin(), ids.end(), w->get_ref<const std::string&>()) != ids.end();
}

// The target map of the role's target with the highest `score` member "tops" for which `take`
// holds, or nullptr.
template <class Take>
const Json* chooseTarget(const Json& targets, const std::string& role, const char* score, Take take,
                         std::string* chosenId) {
  // `chosenId` is written only together with a choice. scoreRun reuses one string for several
  // calls, so the id means something only when the result is not nullptr.
  const Json* chosen = nullptr;
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    if (!memberIs(*it, "role", role)) continue;
    const Json* s = find(*it, score);
    if (s == nullptr || !s->is_object() || !take(*s)) continue;
    // The inner find can be dereferenced because a target becomes `chosen` only after its `score`
    // member was found to be an object.
    if (chosen == nullptr || above(member(*s, "tops"), member(*find(*chosen, score), "tops"))) {
      chosen = &*it;
      *chosenId = it.key();
    }
  }
  return chosen;
}

// Needs both "overall" and "high_accuracy" in the target map, since at() throws on a missing key;
// scoreRun writes both for each target it keeps. "complete" is a plain true because the caller
// selects only targets whose overall score is complete.
Json deliveredMap(const std::string& id, const Json& target) {
  const Json& overall = target.at("overall");
  const Json& strict = target.at("high_accuracy");
  // A strict score over only some of the workloads is reported as null, so that a partial figure
  // is not read as the full high-accuracy result.
  const bool strictComplete = member(strict, "complete") == Json(true);
  return Json{{"target", id},
              {"name", member(target, "name")},
              {"tops", member(overall, "tops")},
              {"complete", true},
              {"verified", member(overall, "verified")},
              {"stable", member(overall, "stable")},
              {"high_accuracy", strictComplete ? member(strict, "tops") : Json(nullptr)}};
}

Json llmScores(const Json& entries, const Suite& suite) {
  Json llm = Json::object();
  for (const WorkloadRef& w : suite.workloads) {
    // Only workloads that state a nonzero token count take part; the others get no key at all in
    // the result.
    if (!w->tokensPerInference || *w->tokensPerInference == 0) continue;
    Json roles = Json::object();
    for (const char* role : kRoles) {
      std::vector<const Json*> candidates;
      for (const Json& e : entries) {
        if (!memberIs(e, "workload", w->id) || !memberIs(e, "role", role)) continue;
        if (truthyMember(e, "skipped") || !truthyMember(statsOf(e), "ips")) continue;
        const Json* pass = find(statsOf(e), "gate_pass");
        // Only an explicit false shuts an entry out. A missing or null "gate_pass" means no
        // verdict, and the entry stays a candidate.
        if (pass != nullptr && pass->is_boolean() && !pass->get<bool>()) continue;
        candidates.push_back(&e);
      }
      const Json* chosen = best(candidates);
      if (chosen == nullptr) continue;
      const std::optional<double> share = residency(*chosen);
      // The CPU role counts as on its device without a residency figure. For the others 50 is
      // enough and 49.9 is not, and an unknown share gives false beside a null "residency_pct".
      const bool onAccel = std::string_view(role) == "cpu" || (share && *share >= 50);
      roles[role] = {{"tokens_per_s", member(statsOf(*chosen), "tokens_per_s")},
                     {"target", member(*chosen, "target")},
                     {"precision", member(*chosen, "precision")},
                     {"residency_pct", optionalNumber(share)},
                     {"on_accel", onAccel}};
    }
    // A workload that no role could run is left out, so a reader must expect missing ids rather
    // than empty maps.
    if (!roles.empty()) llm[w->id] = std::move(roles);
  }
  return llm;
}

}  // namespace

Json scoreRun(const Json& entries, const Suite& suite, const std::vector<Target>& targets,
              const Json& marketed) {
  // These keys are created up front so that they exist even when nothing was measured.
  // "large_peak" is not among them and appears only once a role has one.
  Json scores = {
      {"zentrik", nullptr},        {"peak", Json::object()},        {"delivered", Json::object()},
      {"targets", Json::object()}, {"best_engine", Json::object()}, {"utilization", nullptr},
      {"llm", Json::object()}};
  Json& byTarget = scores["targets"];
  for (const Target& t : targets) {
    const std::string id = t.id();
    std::optional<Json> overall = targetScore(entries, suite, id);
    std::optional<Json> peak = targetPeak(entries, suite, id);
    std::optional<Json> large = targetPeak(entries, suite, id, true);
    // A target with only a large peak is still kept. One with none of the three gets no map and so
    // cannot win any role below.
    if (!overall && !peak && !large) continue;
    Json map = {{"role", t.role},
                {"name", t.name},
                {"overall", orNull(std::move(overall))},
                {"peak", orNull(std::move(peak))}};
    // A missing large peak leaves the key out, while a missing overall score or peak is stored as
    // null; chooseTarget passes over both forms.
    if (large) map["large_peak"] = std::move(*large);
    map["high_accuracy"] = orNull(targetScore(entries, suite, id, true));
    map["profile"] = precisionProfile(entries, suite, id);
    map["optimized"] = orNull(optimizedScore(entries, suite, id));
    byTarget[id] = std::move(map);
  }

  const auto hasTops = [](const Json& s) { return truthyMember(s, "tops"); };
  // Compares with a JSON true, so a missing or null "complete" fails. A target with a higher but
  // partial overall score therefore cannot be the delivered one.
  const auto complete = [](const Json& s) { return member(s, "complete") == Json(true); };
  for (const char* role : kRoles) {
    std::string id;
    if (const Json* t = chooseTarget(byTarget, role, "overall", complete, &id))
      scores["delivered"][role] = deliveredMap(id, *t);
    if (const Json* t = chooseTarget(byTarget, role, "peak", hasTops, &id)) {
      const Json& p = t->at("peak");
      scores["peak"][role] = {{"tops", member(p, "tops")},
                              {"role", role},
                              {"target", id},
                              {"name", member(*t, "name")},
                              {"precision", member(p, "precision")},
                              {"act", member(p, "act")},
                              {"workload", member(p, "workload")},
                              {"stable", member(p, "stable")}};
    }
    if (const Json* t = chooseTarget(byTarget, role, "large_peak", hasTops, &id)) {
      const Json& p = t->at("large_peak");
      if (find(scores, "large_peak") == nullptr) scores["large_peak"] = Json::object();
      scores["large_peak"][role] = {
          {"tops", member(p, "tops")},    {"target", id},
          {"name", member(*t, "name")},   {"precision", member(p, "precision")},
          {"act", member(p, "act")},      {"workload", member(p, "workload")},
          {"stable", member(p, "stable")}};
    }
  }

  // Ordinary peaks go first, and a large-tier peak must then be strictly higher to take over. With
  // an ordinary peak of 40, a large one of 40 changes nothing, while 41 becomes the headline and
  // is marked with the tier "large".
  Json headline = nullptr;
  for (const Json& p : scores["peak"])
    if (headline.is_null() || above(member(p, "tops"), member(headline, "tops"))) headline = p;
  if (const Json* large = find(scores, "large_peak")) {
    for (auto it = large->begin(); it != large->end(); ++it) {
      if (!headline.is_null() && !above(member(*it, "tops"), member(headline, "tops"))) continue;
      // The large-peak role maps hold no "role" member, so it is taken from the map key here; the
      // remaining members are copied as they are.
      Json h = {{"tops", member(*it, "tops")}, {"role", it.key()}};
      for (auto m = it->begin(); m != it->end(); ++m)
        if (m.key() != "tops") h[m.key()] = m.value();
      h["tier"] = "large";
      headline = std::move(h);
    }
  }
  scores["zentrik"] = std::move(headline);
  scores["best_engine"] = bestEngine(entries, suite);
  // Without an NPU peak there is no target to measure against the marketed figure, and
  // "utilization" keeps its initial null.
  if (const Json* npu = find(scores["peak"], "npu"))
    scores["utilization"] =
        utilization(entries, suite, member(*npu, "target").get<std::string>(), marketed);
  scores["llm"] = llmScores(entries, suite);
  return scores;
}

Json precisionProfile(const Json& entries, const Suite& suite, const std::string& target) {
  const std::vector<std::string> peakIds = idsOf(suite.peak());
  std::vector<const Json*> measured;
  for (const Json& e : entries)
    if (memberIs(e, "target", target) && onWorkloads(e, peakIds) && truthyMember(statsOf(e), "ips"))
      measured.push_back(&e);

  // Decides what may enter a speed-up, on either side of the ratio. Entries that fail it still get
  // a row in the profile, so the measurement stays visible.
  const auto counts = [](const Json& e) { return eligible(e) && !hasSingleAttempt(e); };
  // All baselines are gathered before any ratio is formed, because an fp16 entry may come after
  // the other precisions of its workload.
  Json baseline = Json::object();
  for (const Json* e : measured)
    if (memberIs(*e, "precision", "fp16") && counts(*e))
      baseline[e->at("workload").get<std::string>()] = ipsOf(*e);

  Json profile = Json::object();
  // The separate list keeps the precisions in order of first occurrence, and keyText gives a null
  // precision a text that can serve as a key.
  std::vector<std::string> order;
  for (const Json* e : measured) {
    const std::string key = keyText(member(*e, "precision"));
    if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
  }
  for (const std::string& precision : order) {
    Json rows = Json::object();
    std::vector<Json> ratios;
    for (const Json* e : measured) {
      if (keyText(member(*e, "precision")) != precision) continue;
      const std::string workload = e->at("workload").get<std::string>();
      const Json& stats = statsOf(*e);
      const Json* validated = find(*e, "validated");
      rows[workload] = {{"variant_id", member(*e, "variant_id")},
                        {"ips", member(stats, "ips")},
                        {"tops", member(stats, "tops")},
                        {"gate_pass", member(stats, "gate_pass")},
                        {"gate_pass_strict", member(stats, "gate_pass_strict")},
                        {"residency_pct", optionalNumber(residency(*e))},
                        {"eligible", eligible(*e)},
                        {"validated", validated != nullptr ? *validated : Json(true)}};
      const Json* base = find(baseline, workload);
      // With a baseline of 100 inferences per second, an entry at 150 adds the ratio 1.5. A
      // workload without a counting fp16 entry adds nothing, and fp16 itself is not compared with
      // itself.
      if (!memberIs(*e, "precision", "fp16") && counts(*e) && base != nullptr)
        ratios.push_back(ipsOf(*e) / base->get<double>());
    }
    profile[precision] = {{"workloads", std::move(rows)},
                          {"speedup_vs_fp16", optionalNumber(geomean(ratios))}};
  }
  return profile;
}

std::optional<Json> optimizedScore(const Json& entries, const Suite& suite,
                                   const std::string& target) {
  // The target needs at least one optimized entry, measured or not; otherwise the result would
  // only repeat the standard choice under another name.
  if (std::none_of(entries.begin(), entries.end(), [&](const Json& e) {
        return memberIs(e, "division", "optimized") && memberIs(e, "target", target);
      }))
    return std::nullopt;
  const std::vector<std::string> ids = scoredIds(suite);
  std::vector<Json> kept;
  for (const std::string& id : ids) {
    std::vector<const Json*> candidates;
    for (const Json& e : entries)
      if (memberIs(e, "target", target) && memberIs(e, "workload", id) && !hasSingleAttempt(e) &&
          (eligible(e, {"standard"}) || eligible(e, {"optimized"})))
        candidates.push_back(&e);
    if (const Json* chosen = best(candidates)) kept.push_back(member(statsOf(*chosen), "tops"));
  }
  // The mean covers only the workloads that gave a candidate. With figures for 7 of 8 scored ids,
  // "tops" is the mean over those 7 and "complete" is false.
  return Json{{"tops", optionalNumber(geomean(kept))}, {"complete", kept.size() == ids.size()}};
}

Json bestEngine(const Json& entries, const Suite& suite) {
  Json out = Json::object();
  for (const std::string& id : scoredIds(suite)) {
    // Candidates come from all targets together, so one workload can be won by the CPU and the
    // next by another role's target.
    std::vector<const Json*> candidates;
    for (const Json& e : entries)
      if (memberIs(e, "workload", id) && eligible(e) && !hasSingleAttempt(e))
        candidates.push_back(&e);
    const Json* chosen = best(candidates);
    if (chosen == nullptr) continue;
    out[id] = {{"target", member(*chosen, "target")},
               {"role", member(*chosen, "role")},
               {"precision", member(*chosen, "precision")},
               {"tops", member(statsOf(*chosen), "tops")},
               {"residency_pct", optionalNumber(residency(*chosen))}};
  }
  return out;
}

Json utilization(const Json& entries, const Suite& suite, const std::string& npuTarget,
                 const Json& marketed) {
  if (!marketed.is_object() || !truthyMember(marketed, "tops"))
    return Json{{"status", "no marketed figure"}};
  const Json tops = member(marketed, "tops");
  const Json source = member(marketed, "source");
  // Without a stated activation precision there is nothing to match entries against, so this
  // returns before the search, yet still passes on the marketed figure and its source.
  if (!truthyMember(marketed, "act"))
    return Json{{"status", "precision not stated"}, {"marketed_tops", tops}, {"source", source}};
  const Json act = member(marketed, "act");
  const std::vector<std::string> peakIds = idsOf(suite.peak());
  Json peak = nullptr;
  for (const Json& e : entries) {
    if (!memberIs(e, "target", npuTarget) || !onWorkloads(e, peakIds)) continue;
    // The precision must equal the marketed one exactly. A faster peak at another precision is
    // ignored, because the two figures would not be comparable.
    if (member(e, "act") != act || !peakEligible(e)) continue;
    const Json entryTops = member(statsOf(e), "tops");
    if (peak.is_null() || above(entryTops, peak)) peak = entryTops;
  }
  Json out = {{"marketed_tops", tops}, {"act", act}, {"source", source}};
  if (peak.is_null()) {
    out["status"] = "no result at the marketed precision";
    return out;
  }
  out["status"] = "ok";
  out["peak_tops"] = peak;
  // A peak of 30 against a marketed 40 gives 0.75. The ratio is not capped, so a result above the
  // marketed figure gives more than 1.
  out["ratio"] = asDouble(peak) / asDouble(tops);
  return out;
}

// Takes a map of the shape scoreRun returns. A missing or null part ends only its own branch, and
// a flag counts only when it is exactly true.
std::vector<std::string> screenedOutliers(const Json& scores) {
  std::vector<std::string> out;
  const Json* targets = find(scores, "targets");
  if (targets == nullptr || !targets->is_object()) return out;
  for (auto t = targets->begin(); t != targets->end(); ++t) {
    const Json* overall = find(*t, "overall");
    const Json* workloads = overall != nullptr ? find(*overall, "workloads") : nullptr;
    if (workloads == nullptr || !workloads->is_object()) continue;
    for (auto w = workloads->begin(); w != workloads->end(); ++w) {
      const Json* flag = find(*w, "screened_outlier");
      if (flag != nullptr && *flag == Json(true)) out.push_back(t.key() + " " + w.key());
    }
  }
  return out;
}

}  // namespace zentrik
