/*
 * Carries a run from discovery to the end of its measuring passes and hands the collected state
 * back. runPasses plans the steps, checks their files and gives them to Driver, which first makes
 * compile-only attempts and then walks the step list once per pass. Each executor result is
 * reduced to stats, an error or a stop, and the journal in the run state keeps it so that later
 * passes know which steps to leave out. Progress is done_ over total_, so attempts that are
 * dropped must still be added to done_. A stop travels as run_.stopped and early returns, not as
 * an exception.
 */
#include "run_driver.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "attempt_rules.h"
#include "base/errors.h"
#include "combine.h"
#include "component_store.h"
#include "entries.h"
#include "known_crashes.h"
#include "run/results.h"
#include "suite/verify.h"

namespace zentrik {
namespace {

constexpr const char* kNothingToRun = "nothing to run: no workload variant matches any target";

// An error counts as a failure only when no ips was measured: {"error": "x"} gives "x", while
// {"ips": 10, "error": "x"} gives none and stays a usable result.
std::optional<std::string> errorText(const Json& stats) {
  if (find(stats, "ips") != nullptr) return std::nullopt;
  const Json* error = find(stats, "error");
  if (error == nullptr || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

// A pack loaded with the slim policy may lack component files that have not been downloaded:
// the run refuses to start then, counting each missing path once.
void throwWhenFilesMissing(const std::vector<Step>& steps) {
  std::set<std::string> missing;
  for (const Step& step : steps) {
    if (!step.variant.inBundle) continue;
    for (const PackFile& file : step.workload->files(step.variant)) {
      // This overload reports through ec instead of throwing, and a path that cannot be examined
      // counts as missing.
      std::error_code ec;
      if (!std::filesystem::exists(file.path, ec)) missing.insert(file.path);
    }
  }
  if (!missing.empty()) throw MissingComponents(static_cast<int64_t>(missing.size()));
}

double secondsSinceEpoch(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The passes of one run: the state the rules read, the counters of the progress fraction and the
// reference outputs the CPU's attempts supply.
class Driver {
 public:
  Driver(const RunConfig& config, const RunContext& ctx, const EventCallback& onEvent,
         const StopQuery& shouldStop, PassesResult& run)
      : config_(config), ctx_(ctx), onEvent_(onEvent), shouldStop_(shouldStop), run_(run) {}

  // The step with the most repeats sets the number of passes; steps with fewer sit out the later
  // ones. With two steps of 3 and 5 repeats, both compiled first, there are 5 passes and total_ is
  // 2 + 3 + 5 = 10.
  void prepareAndPasses() {
    std::vector<Step>& steps = run_.state.steps;
    int64_t passes = 1;
    for (const Step& s : steps) passes = std::max(passes, s.repeats);
    std::vector<size_t> prepare;
    // Steps with a known crash are not compiled, since the first pass skips them anyway.
    for (size_t j = 0; j < steps.size(); ++j)
      if (steps[j].backend->compiles(steps[j].target) &&
          !crashReason(config_, ctx_.system, steps[j]))
        prepare.push_back(j);
    total_ = static_cast<int64_t>(prepare.size());
    for (const Step& s : steps) total_ += s.repeats;
    // Keeps progress() from dividing by zero when there are no steps.
    if (total_ == 0) total_ = 1;

    if (!prepare.empty()) preparePass(prepare);
    for (int64_t i = 0; i < passes && !run_.stopped; ++i) pass(i);
  }

 private:
  void emit(EngineEventPtr event) { onEvent_(event); }
  void log(std::string message) { emit(std::make_shared<LogEvent>(std::move(message))); }
  // f is the finished share of the attempt in flight: with done_ 3, total_ 10 and f 0.5 the event
  // carries 0.35.
  void progress(double f = 0) {
    emit(std::make_shared<ProgressEvent>(
        std::min((static_cast<double>(done_) + f) / static_cast<double>(total_), 1.0)));
  }
  void entry(Json entry) { emit(std::make_shared<EntryEvent>(std::move(entry))); }
  bool stopAsked() const { return shouldStop_ && shouldStop_(); }

  void preparePass(const std::vector<size_t>& prepare) {
    const double began = run_.stopwatch.seconds();
    log("preparing engines: compiling " + std::to_string(prepare.size()) +
        " variants once before pass 1");
    const MeasureConfig cfg = config_.measure.copyWith({.prepareOnly = true});
    for (size_t j : prepare) {
      if (stopAsked()) {
        run_.stopped = true;
        break;
      }
      const Step& step = run_.state.steps[j];
      Json map = step.toJson();
      map["label"] = "Preparing engines · " + step.label();
      map["phase"] = "prepare";
      emit(std::make_shared<StepEvent>(static_cast<int64_t>(j), std::move(map)));
      const MeasureOutcome outcome = measure(step, cfg);
      if (outcome.stopped) {
        run_.stopped = true;
        break;
      }
      // A failed compile is only logged and counted; the step still gets its attempts in the
      // passes.
      if (outcome.error) log(step.label() + ": prepare failed (" + *outcome.error + ")");
      ++done_;
      progress();
    }
    // Reached after a stop too, because the loop breaks instead of returning.
    run_.timing.runPhases["prepare_s"] = run_.stopwatch.seconds() - began;
  }

  // i counts passes from 0 and p from 1; the journal's pass uses i, attempt numbers use p.
  void pass(int64_t i) {
    RunState& state = run_.state;
    RunJournal& journal = state.journal;
    const int64_t p = i + 1;
    journal.pass = i;
    // Runs once all first attempts are in, before any second one. A settled step of 5 repeats will
    // not run again, so its other 4 are counted as done.
    if (i == 1) {
      for (const auto& [j, why] : settles(state.steps, journal.attempts, journal.settled)) {
        journal.settled[j] = why;
        done_ += state.steps[j].repeats - 1;
        entry(singleAttemptEntry(state, j, why));
      }
      progress();
    }
    for (size_t index = 0; index < state.steps.size(); ++index) {
      const int64_t j = static_cast<int64_t>(index);
      Step& step = state.steps[index];
      // The last condition drops steps whose first attempt failed; attempt() has already counted
      // their remaining repeats.
      if (i >= step.repeats || journal.skipped.count(j) || journal.settled.count(j) ||
          early(state, j) || (i > 0 && state.attemptsOf(j).empty()))
        continue;
      if (stopAsked()) {
        run_.stopped = true;
        return;
      }
      if (i == 0) {
        // A known crash costs no attempt: the step is journaled as skipped, all its repeats count
        // as done and its entry goes out at once.
        if (const auto why = crashReason(config_, ctx_.system, step)) {
          journal.skipped[j] = *why;
          done_ += step.repeats;
          entry(skippedEntry(step, *why));
          continue;
        }
      } else if (!spaced(
                     state, j, ctx_.spacingSeconds, [this] { return run_.stopwatch.seconds(); },
                     shouldStop_)) {
        run_.stopped = true;
        return;
      }
      attempt(j, i, p);
      if (run_.stopped) return;
    }
  }

  void attempt(int64_t j, int64_t i, int64_t p) {
    RunState& state = run_.state;
    RunJournal& journal = state.journal;
    Step& step = state.steps[static_cast<size_t>(j)];
    state.starts[j] = run_.stopwatch.seconds();
    step.attempt = p;
    emit(std::make_shared<StepEvent>(j, step.toJson()));
    // Set only while the worker has the attempt. It is cleared before the stop check, but stays
    // set when measure throws.
    journal.inFlight = std::make_pair(j, p);
    const MeasureConfig cfg = attemptConfig(config_, step, i);
    const double began = run_.stopwatch.seconds();
    MeasureOutcome outcome = measure(step, cfg);
    journal.inFlight.reset();
    // A stopped attempt leaves no timing, no journal result and no progress.
    if (outcome.stopped) {
      run_.stopped = true;
      return;
    }
    run_.timing.attempt(step.target.id(), outcome.stats ? *outcome.stats : Json(nullptr),
                        run_.stopwatch.seconds() - began);
    journal.tried[j] = p;
    // The raw output is dropped from the stats before they reach the journal. A CPU step's output
    // becomes the workload's reference for steps measured later, and try_emplace keeps the first
    // one.
    if (i == 0 && outcome.stats) {
      outcome.stats->erase("_raw_output");
      if (step.target.role == "cpu" && outcome.rawOutput)
        references_.try_emplace(step.workload->id, std::move(*outcome.rawOutput));
    }
    const std::string why = outcome.error.value_or(kFailedToLoadOrRun);
    // A failed first attempt goes to errors and ends the step, whereas a later failure is listed
    // beside the attempts that worked.
    if (!outcome.stats) {
      if (i == 0)
        journal.errors[j] = why;
      else
        appendTo(journal.crashed, j, Json{{"attempt", p}, {"why", why}});
    } else {
      appendTo(journal.attempts, j, *outcome.stats);
    }
    ++done_;
    // Closes the gap to the full repeats: of 5, a failed first attempt counts 1 + 4. A step with
    // minRepeats 3 that ends early at its third attempt adds 1 and then 2.
    if (i == 0 && !outcome.stats) done_ += step.repeats - 1;
    const bool settledEarly = early(state, j);
    if (settledEarly) done_ += step.repeats - step.minRepeats;
    progress();

    // No more attempts will follow, so this entry is the step's final one.
    if (p == step.repeats || (i == 0 && !outcome.stats) || settledEarly) {
      const auto error = journal.errors.find(j);
      entry(entryOf(state, j,
                    error == journal.errors.end() ? std::nullopt
                                                  : std::optional<std::string>(error->second)));
    } else if (i > 0) {
      // Between the first and the last attempt only successes are announced; a failure waits for
      // the final entry.
      if (outcome.stats) entry(attemptEntry(step, *outcome.stats, p));
    } else {
      // First attempt done with more planned. If it can never count toward a score, repeating it
      // is pointless, so the step is settled here and its other repeats count as done; otherwise
      // the entry is marked provisional.
      Json first = buildEntry(step, combined(state, j));
      if (countsTowardNoScore(first)) {
        journal.settled[j] = kCannotCountWhy;
        first["single_attempt"] = kCannotCountWhy;
        done_ += step.repeats - 1;
        progress();
      } else {
        first["provisional"] = true;
      }
      entry(std::move(first));
    }
  }

  MeasureOutcome measure(const Step& step, const MeasureConfig& cfg) {
    Job job;
    job.backend = step.backend->name();
    job.target = step.target.id();
    job.workload = step.workload->id;
    job.variantId = step.variant.id;
    job.cfg = cfg;
    const auto& refPath = step.workload->referencePath;
    // A reference file that exists on disk takes precedence over the CPU's output from this run.
    const bool ownReference = refPath && std::filesystem::exists(*refPath);
    if (!ownReference) {
      const auto ref = references_.find(step.workload->id);
      if (ref != references_.end()) job.reference = ref->second;
    }
    // Deep probes also name the first variant the rival target would run, if there is one.
    if (cfg.probes == "deep") {
      if (const auto rival = step.backend->rivalTarget(step.target)) {
        const std::vector<Variant> variants = selectVariants(*step.workload, *step.backend, *rival);
        if (!variants.empty()) job.rivalVariantId = variants.front().id;
      }
    }
    return measureOutcome(ctx_.executor->run(
        job, [this](double f) { progress(f); }, shouldStop_));
  }

  // Creates the array on first use and leaves an existing one in place.
  static void appendTo(std::map<int64_t, Json>& lists, int64_t j, Json item) {
    Json& list = lists.try_emplace(j, Json::array()).first->second;
    list.push_back(std::move(item));
  }

  const RunConfig& config_;
  const RunContext& ctx_;
  const EventCallback& onEvent_;
  const StopQuery& shouldStop_;
  PassesResult& run_;
  // Keyed by workload id.
  std::map<std::string, ArrayMap> references_;
  // Planned attempts dealt with, including those skipped or settled without being run.
  int64_t done_ = 0;
  int64_t total_ = 1;
};

}  // namespace

// Sets exactly one of stats, error and stopped, which lets callers test stopped first and then
// stats.
MeasureOutcome measureOutcome(const AttemptResult& result) {
  MeasureOutcome out;
  if (const auto* done = std::get_if<AttemptDone>(&result)) {
    if (!done->stats) {
      out.error = kFailedToLoadOrRun;
    } else if (auto error = errorText(*done->stats)) {
      out.error = std::move(error);
    } else {
      out.stats = *done->stats;
      out.rawOutput = done->rawOutput;
    }
  } else if (const auto* partial = std::get_if<AttemptCrashedAfterPartial>(&result)) {
    // The measurement survives a crash in the accuracy check: the stats are kept with the reason
    // attached and still count as a result, not as a failure.
    out.stats = partial->stats;
    (*out.stats)["error"] = "accuracy check " + partial->reason;
  } else if (const auto* crashed = std::get_if<AttemptCrashed>(&result)) {
    out.error = crashed->reason;
  } else if (const auto* error = std::get_if<AttemptError>(&result)) {
    out.error = error->message;
  } else {
    out.stopped = true;
  }
  return out;
}

PassesResult runPasses(const RunConfig& config, const RunContext& ctx, const EventCallback& onEvent,
                       const StopQuery& shouldStop) {
  if (!ctx.executor) throw ArgumentError("ctx.executor", "a run needs a process executor", "null");
  const WallTime started = wallNow();
  Discovery found = discover(config, ctx.backends);
  for (const auto& backend : found.available) backend->setRun(uuid4());
  for (const std::string& note : found.notes)
    onEvent(std::make_shared<LogEvent>("skipped " + note));
  std::vector<Step> steps = plan(config, ctx.suite, found.pairs);
  // Comes before the plan event, so a refused run announces no plan.
  throwWhenFilesMissing(steps);

  Json maps = Json::array();
  for (const Step& s : steps) maps.push_back(s.toJson());
  onEvent(std::make_shared<PlanEvent>(std::move(maps)));
  if (steps.empty()) onEvent(std::make_shared<LogEvent>(kNothingToRun));

  // Copied out now because steps is moved into the run state below.
  std::vector<std::pair<WorkloadRef, Variant>> pairs;
  for (const Step& s : steps) pairs.emplace_back(s.workload, s.variant);
  PassesResult run{std::move(found),
                   RunState(config, std::move(steps), secondsSinceEpoch(started)),
                   RunTiming{},
                   started,
                   Stopwatch{},
                   Json(),
                   false};
  // Waits for the verification, so no attempt runs beside it. Its result is only stored; the
  // passes go ahead whatever it says.
  run.verification = verifyFilesInBackground(ctx.suite, std::move(pairs)).get();
  run.timing.runPhases["verify_s"] = run.stopwatch.seconds();

  try {
    // The executor is closed here only on a throw; after a normal or stopped end it stays open for
    // the caller.
    Driver(config, ctx, onEvent, shouldStop, run).prepareAndPasses();
  } catch (...) {
    try {
      ctx.executor->close();
    } catch (...) {
      // The first failure is the one the caller must see.
    }
    throw;
  }
  return run;
}

}  // namespace zentrik
