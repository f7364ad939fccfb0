/*
 * Turns what the passes left behind into the result record. The entries are derived once and feed
 * the scores, the box stage and the record alike; the executor stays open until the box stage is
 * over and is closed before versions are gathered. A stopped run gets no scores and no box
 * results, yet still yields a record and a done event. When a scored run had local-only targets,
 * the rest is scored a second time for a shared view, and the full record is marked not
 * comparable.
 */
#include "run_completion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "box_stage.h"
#include "entries.h"
#include "run/local_only.h"
#include "run/results.h"
#include "scores.h"

namespace zentrik {
namespace {

std::vector<Target> targetsOf(const Discovery& discovery) {
  std::vector<Target> out;
  for (const auto& pair : discovery.pairs) out.push_back(pair.second);
  return out;
}

// Rounds to whole microseconds, so 0.25 s sleeps for 250000 us.
void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

// Scores, outlier logs and the box stage: the part of completion before the executor closes.
struct Scored {
  // Empty after a stop, which completeRun records as null.
  std::optional<Json> scores;
  std::optional<Json> box;
};

Scored scoreAndBox(const RunConfig& config, const RunContext& ctx, PassesResult& run,
                   const Json& entries, const std::vector<Target>& targets,
                   const EventCallback& onEvent, const StopQuery& shouldStop) {
  Scored out;
  if (run.stopped) return out;
  out.scores = scoreRun(entries, ctx.suite, targets, ctx.npuSpec);
  for (const std::string& item : screenedOutliers(*out.scores))
    onEvent(std::make_shared<LogEvent>(item + kScreenedOutlierText));
  if (config.peak && !config.quick && !config.diagnostics()) {
    // Local-only targets stay out of the box stage, which is why its scores can be reused
    // unchanged in the shared view.
    std::vector<Target> shared;
    for (const Target& t : targets)
      if (localOnlyOf(t) == nullptr) shared.push_back(t);
    out.box = boxStage(
        entries, *out.scores, shared, config, ctx, onEvent, shouldStop,
        [&run] { return run.stopwatch.seconds(); }, sleepSeconds);
    if (out.box) {
      // A group's result is split: its score goes here, and completeRun stores the remainder under
      // the record's own box key. {"score": 5, "n": 2} ends as 5 here and {"n": 2} there.
      Json byGroup = Json::object();
      for (const auto& [group, result] : out.box->items()) byGroup[group] = result.at("score");
      (*out.scores)["box"] = std::move(byGroup);
    }
  }
  return out;
}

void setComparability(Json& record, const char* comparableKey, const char* reasonsKey,
                      const Comparability& c) {
  record[comparableKey] = c.comparable;
  record[reasonsKey] = c.reasons;
}

}  // namespace

Json completeRun(const RunConfig& config, const RunContext& ctx, PassesResult& run,
                 const EventCallback& onEvent, const StopQuery& shouldStop) {
  const Json entries = recordEntries(run.state);
  const std::vector<Target> targets = targetsOf(run.discovery);
  Scored scored;
  try {
    scored = scoreAndBox(config, ctx, run, entries, targets, onEvent, shouldStop);
  } catch (...) {
    try {
      ctx.executor->close();
    } catch (...) {
      // The first failure is the one the caller must see.
    }
    throw;
  }
  // Outside the try block, so a close that throws here is not followed by a second one.
  ctx.executor->close();

  Json versions = Json::object();
  for (const auto& backend : run.discovery.available) {
    try {
      versions[backend->name()] = backend->versions();
    } catch (...) {
      // A backend that throws keeps its key with an empty object and does not cost the run its
      // record.
      versions[backend->name()] = Json::object();
    }
  }
  Json record = buildRecord(
      config.describe(ctx.suite), entries, wallNow(), run.started, ctx.machineId, versions,
      scored.scores ? *scored.scores : Json::object(), run.stopped, ctx.suite, ctx.system, targets);
  if (!scored.scores) record["scores"] = nullptr;
  if (scored.box) {
    Json box = Json::object();
    for (const auto& [group, result] : scored.box->items()) {
      Json copy = result;
      copy.erase("score");
      box[group] = std::move(copy);
    }
    record["box"] = std::move(box);
  }
  if (run.state.idleSeconds > 0) run.timing.runPhases["idle_s"] = run.state.idleSeconds;
  record["timing"] = run.timing.toJson(run.stopwatch.seconds());
  record["verification"] = run.verification;
  record["pack_verified"] = run.verification.value("verified", Json(false));
  // Judged after box, timing and verification are set, because it is given the record as filled so
  // far.
  const Comparability comparable = comparability(record, config, ctx.suite);
  setComparability(record, "comparable", "not_comparable_because", comparable);

  std::vector<std::string> local;
  const LocalOnlyEngine* firstEngine = nullptr;
  for (const Target& t : targets) {
    const LocalOnlyEngine* engine = localOnlyOf(t);
    if (engine == nullptr) continue;
    local.push_back(t.id());
    if (firstEngine == nullptr) firstEngine = engine;
  }
  if (!local.empty() && scored.scores) {
    Json sharedEntries = Json::array();
    for (const Json& e : entries)
      if (std::find(local.begin(), local.end(), e.value("target", std::string())) == local.end())
        sharedEntries.push_back(e);
    std::vector<Target> sharedTargets;
    for (const Target& t : targets)
      if (std::find(local.begin(), local.end(), t.id()) == local.end()) sharedTargets.push_back(t);
    Json sharedScores = scoreRun(sharedEntries, ctx.suite, sharedTargets, ctx.npuSpec);
    const Json* box = find(*scored.scores, "box");
    if (box != nullptr && !box->is_null()) sharedScores["box"] = *box;
    record["local_only"] = local;
    record["shared_scores"] = sharedScores;
    // A copy with the shared scores swapped in, so that the shared verdict is not drawn from
    // scores that include local-only results.
    Json sharedRecord = record;
    sharedRecord["scores"] = sharedScores;
    setComparability(record, "shared_comparable", "shared_not_comparable_because",
                     comparability(sharedRecord, config, ctx.suite));
    std::vector<std::string> reasons = comparable.reasons;
    // The engine named by the first id; a target local-only by its execution provider alone
    // names its engine through the target.
    const LocalOnlyEngine* named = localOnlyOfId(Json(local.front()));
    // Appended to the earlier reasons. firstEngine is non-null here, because local is only filled
    // together with it.
    reasons.push_back("includes local-only results (" + (named ? named : firstEngine)->name + ")");
    record["comparable"] = false;
    record["not_comparable_because"] = reasons;
  }
  onEvent(std::make_shared<DoneEvent>(record));
  return record;
}

Json runBenchmark(const RunConfig& config, const RunContext& ctx, const EventCallback& onEvent,
                  const StopQuery& shouldStop) {
  // No close is needed around this call: runPasses closes the executor itself when its passes
  // throw.
  PassesResult run = runPasses(config, ctx, onEvent, shouldStop);
  return completeRun(config, ctx, run, onEvent, shouldStop);
}

}  // namespace zentrik
