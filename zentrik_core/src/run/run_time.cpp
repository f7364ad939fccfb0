/*
 * Adds up the seconds of attempts per engine, turns the sums into a rounded timing map, and reads
 * such a map back as labelled rows. Each attempt call adds to its engine's bucket, and toJson sums
 * the buckets by phase and books the unexplained wall time as set-up. The run-level phases must be
 * in runPhases before toJson is called, or their time ends up in "setup_s".
 */
#include "run/run_time.h"

#include "arrays/stats.h"

namespace zentrik {

namespace {

// The phases of one attempt, in their fixed order, then the remainder of the attempt.
constexpr const char* kAttemptPhases[] = {"load_s", "warmup_s",    "loop_s", "check_s",
                                          "eval_s", "placement_s", "probe_s"};
// Stands right after the seven attempt phases in toJson's totals, which makes eight leading
// positions.
constexpr const char* kOtherPhase = "other_s";

// Phase labels in display order.
constexpr std::pair<const char*, const char*> kPhaseLabels[] = {
    {"verify_s", "pack check"},
    {"prepare_s", "preparing engines"},
    {"load_s", "load"},
    {"warmup_s", "warm-up"},
    {"loop_s", "timed loop"},
    {"check_s", "timed-output check"},
    {"eval_s", "accuracy (eval set)"},
    {"placement_s", "placement"},
    {"probe_s", "probes"},
    {"other_s", "worker and input prep"},
    {"idle_s", "attempt spacing"},
    {"setup_s", "set-up and scoring"},
};

double round3(double x) {
  return pyRound(3, x);
}

// Every phase starts at 0.0, even if no attempt reports it, because attempt and toJson read all of
// these keys without checking that they exist.
Json emptyBucket() {
  Json bucket = Json::object();
  bucket["attempts"] = 0;
  for (const char* key : kAttemptPhases) bucket[key] = 0.0;
  bucket[kOtherPhase] = 0.0;
  return bucket;
}

}  // namespace

void RunTiming::attempt(const std::string& engine, const Json& stats, double seconds) {
  if (!engines_.contains(engine)) engines_[engine] = emptyBucket();
  Json& bucket = engines_[engine];
  bucket["attempts"] = bucket["attempts"].get<int64_t>() + 1;
  double sum = 0;
  for (const char* key : kAttemptPhases) {
    const Json* v = find(stats, key);
    if (v == nullptr || !isNumber(*v)) continue;
    bucket[key] = bucket[key].get<double>() + asDouble(*v);
    sum += asDouble(*v);
  }
  // With 10 seconds in total, 2 of load and 5 of timed loop, 3 go to "other_s". If the phases add
  // up to more than the attempt's own time, the rest counts as 0 and the phase times stay as
  // reported.
  const double rest = seconds - sum;
  bucket[kOtherPhase] = bucket[kOtherPhase].get<double>() + (rest > 0 ? rest : 0.0);
}

Json RunTiming::toJson(double wallSeconds) const {
  // The order matters: the attempt phases and "other_s" fill positions 0 to 7, which the engine
  // loop below addresses by index, and the run-level phases follow.
  std::vector<std::pair<std::string, double>> totals;
  for (const char* key : kAttemptPhases) totals.emplace_back(key, 0.0);
  totals.emplace_back(kOtherPhase, 0.0);
  double runLevel = 0;
  for (const auto& [key, value] : runPhases.items()) {
    totals.emplace_back(key, asDouble(value));
    runLevel += asDouble(value);
  }

  double grand = 0;
  Json byEngine = Json::object();
  for (const auto& [engine, bucket] : engines_.items()) {
    Json rounded = Json::object();
    rounded["attempts"] = bucket.at("attempts");
    for (size_t k = 0; k < 8; ++k) {
      const std::string& key = totals[k].first;
      const double v = bucket.at(key).get<double>();
      // Totals take the unrounded value, so they can differ from the sum of the rounded engine
      // figures: two engines with 0.0004 each show 0.0, while their phase total of 0.0008 shows as
      // 0.001.
      totals[k].second += v;
      grand += v;
      rounded[key] = round3(v);
    }
    byEngine[engine] = std::move(rounded);
  }
  // With 100 seconds of wall time, 80 in attempts and 15 in run-level phases, 5 remain for set-up.
  // A negative remainder is written as 0.0.
  const double setup = wallSeconds - grand - runLevel;

  Json byPhase = Json::object();
  for (const auto& [key, value] : totals) byPhase[key] = round3(value);
  byPhase["setup_s"] = setup > 0 ? round3(setup) : 0.0;

  const Json* verify = find(runPhases, "verify_s");
  Json out = Json::object();
  out["wall_s"] = round3(wallSeconds);
  out["verify_s"] = round3(verify != nullptr ? asDouble(*verify) : 0.0);
  out["by_engine"] = std::move(byEngine);
  out["by_phase"] = std::move(byPhase);
  return out;
}

// Reads leniently: a part with the wrong type yields zeros or no rows instead of an error, and an
// engine whose bucket is not a map is still listed, with zeros.
std::optional<RunTimeView> runTimeView(const Json& record) {
  const Json* timing = find(record, "timing");
  if (timing == nullptr || !timing->is_object() || timing->empty()) return std::nullopt;
  auto numberOr0 = [](const Json& map, const char* key) {
    const Json* v = find(map, key);
    return v != nullptr && isNumber(*v) ? asDouble(*v) : 0.0;
  };

  RunTimeView view;
  if (const Json* byEngine = find(*timing, "by_engine");
      byEngine != nullptr && byEngine->is_object()) {
    for (const auto& [engine, bucket] : byEngine->items()) {
      EngineTime e;
      e.engine = engine;
      if (bucket.is_object()) {
        const Json* attempts = find(bucket, "attempts");
        e.attempts = attempts != nullptr ? truncToInt64(*attempts).value_or(0) : 0;
        // Selecting by suffix leaves out "attempts" and takes in phases that this code has no name
        // for. The sum is made of figures already rounded in the record.
        for (const auto& [key, value] : bucket.items())
          if (key.ends_with("_s") && isNumber(value)) e.seconds += asDouble(value);
        e.loadSeconds = numberOr0(bucket, "load_s");
      }
      view.engines.push_back(std::move(e));
    }
  }
  view.wallSeconds = numberOr0(*timing, "wall_s");
  view.verifySeconds = numberOr0(*timing, "verify_s");

  if (const Json* byPhase = find(*timing, "by_phase"); byPhase != nullptr && byPhase->is_object()) {
    auto labelled = [](const std::string& key) {
      for (const auto& [k, label] : kPhaseLabels)
        if (key == k) return true;
      return false;
    };
    // A phase missing from the record gets no row, while one recorded as 0 does.
    for (const auto& [key, label] : kPhaseLabels) {
      const Json* v = find(*byPhase, key);
      if (v != nullptr && isNumber(*v)) view.phases.emplace_back(label, asDouble(*v));
    }
    for (const auto& [key, value] : byPhase->items())
      if (!labelled(key) && isNumber(value)) view.phases.emplace_back(key, asDouble(value));
  }
  return view;
}

}  // namespace zentrik
