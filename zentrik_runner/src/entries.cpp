/*
 * Builds the entries of a result record from steps and their outcomes, and judges whether a
 * finished record may be compared with others. Each entry goes through buildEntry, which fixes the
 * common members; the other builders add markers for skipped, provisional or single-attempt steps.
 * recordEntries walks the run state in step order and consults the journal to choose between them.
 * comparability reads the assembled record, so its scores and flags must be in place before the
 * call.
 */
#include "entries.h"

#include <cctype>

#include "combine.h"

namespace zentrik {
namespace {

Json orNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Strictly the boolean true: a missing member, 1 or "true" all count as false.
bool isTrue(const Json& map, const char* key) {
  const Json* value = find(map, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

const Json& mapAt(const Json& record, const char* key) {
  static const Json empty = Json::object();
  const Json* value = find(record, key);
  return value != nullptr && value->is_object() ? *value : empty;
}

}  // namespace

// A skip reason comes first, then stats, then the error. With stats present the `error` argument
// is not used, since the stats carry their own.
Json buildEntry(const Step& step, const std::optional<Json>& stats,
                const std::optional<std::string>& error, const std::optional<std::string>& reason) {
  const Variant& v = step.variant;
  Json entry = {{"workload", step.workload->id},
                {"kind", step.workload->kind},
                {"target", step.target.id()},
                {"backend", step.backend->name()},
                {"role", step.target.role},
                {"precision", v.precision},
                {"variant", v.tag()},
                {"variant_id", v.id},
                {"division", v.division},
                {"act", v.act},
                {"weights", v.weights},
                {"sha256", orNull(v.sha256)},
                {"validated", v.validated},
                {"quant", orNull(v.quant)},
                {"stats", stats ? *stats : Json(nullptr)}};
  if (reason) {
    entry["skipped"] = *reason;
  } else if (stats) {
    // A null or empty text means no error and leaves the member out; any other value is copied as
    // it is, whatever its type.
    const Json* own = find(*stats, "error");
    if (own != nullptr && !own->is_null() && !(own->is_string() && own->get_ref<const std::string&>().empty()))
      entry["error"] = *own;
  } else {
    // An entry with neither stats nor a reason always carries an error, a general one if the
    // caller gave none.
    entry["error"] = error.value_or(kFailedToLoadOrRun);
  }
  return entry;
}

// A step without measured attempts has no combined stats, so its entry has null stats and an
// error. Crashed attempts are listed even when others succeeded.
Json entryOf(const RunState& state, int64_t index, const std::optional<std::string>& error) {
  Json entry = buildEntry(state.steps.at(index), combined(state, index), error);
  const Json& crashed = state.crashedOf(index);
  if (!crashed.empty()) entry["crashed_attempts"] = crashed;
  return entry;
}

Json skippedEntry(const Step& step, const std::string& reason) {
  return buildEntry(step, std::nullopt, std::nullopt, reason);
}

Json provisionalEntry(const RunState& state, int64_t index) {
  Json entry = buildEntry(state.steps.at(index), combined(state, index));
  entry["provisional"] = true;
  return entry;
}

Json attemptEntry(const Step& step, const Json& stats, int64_t attempt) {
  const std::optional<int64_t> count =
      step.workload->kind == "peak" ? std::optional<int64_t>(1) : std::nullopt;
  // A single attempt still goes through combineAttempts, so that it gets its summary list and
  // loses the raw output and timing keys just like a finished step.
  Json entry = buildEntry(step, combineAttempts(Json::array({stats}), count));
  entry["provisional"] = true;
  entry["attempt"] = attempt;
  entry["attempts_planned"] = step.repeats;
  return entry;
}

Json singleAttemptEntry(const RunState& state, int64_t index, const std::string& reason) {
  Json entry = buildEntry(state.steps.at(index), combined(state, index));
  entry["single_attempt"] = reason;
  return entry;
}

Json recordEntries(const RunState& state) {
  Json entries = Json::array();
  const RunJournal& journal = state.journal;
  for (size_t j = 0; j < state.steps.size(); ++j) {
    const int64_t index = static_cast<int64_t>(j);
    // A skip overrides anything else known about the step.
    if (const auto skipped = journal.skipped.find(index); skipped != journal.skipped.end()) {
      entries.push_back(skippedEntry(state.steps[j], skipped->second));
      continue;
    }
    const auto error = journal.errors.find(index);
    // Neither measured nor failed: the step leaves no entry, so the array can be shorter than the
    // step list and its positions are not step indexes.
    if (state.attemptsOf(index).empty() && error == journal.errors.end()) continue;
    Json entry = entryOf(state, index,
                         error != journal.errors.end() ? std::optional<std::string>(error->second)
                                                       : std::nullopt);
    // The journal's settled text says why one attempt was enough; it goes under the same key that
    // singleAttemptEntry uses.
    if (const auto settled = journal.settled.find(index); settled != journal.settled.end())
      entry["single_attempt"] = settled->second;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Gathers all the reasons instead of stopping at the first, in a fixed order. The record is
// comparable only if none was found.
Comparability comparability(const Json& record, const RunConfig& config, const Suite& suite) {
  Comparability out;
  auto add = [&](std::string reason) { out.reasons.push_back(std::move(reason)); };
  if (isTrue(record, "stopped")) add("stopped");
  if (config.quick) add("quick run");
  if (config.largePeak) add("large-batch peak on every GPU");
  if (isTrue(mapAt(record, "system"), "emulated")) add("x64 build under emulation");
  // A missing flag counts as not verified.
  if (!isTrue(record, "pack_verified")) add("workload pack not verified");
  for (const WorkloadRef& w : suite.scored()) {
    if (!w->eval) {
      add("workload pack has no eval sets");
      // One such workload is enough; the reason is given once.
      break;
    }
  }
  const Json* zentrik = find(mapAt(record, "scores"), "zentrik");
  if (zentrik == nullptr || zentrik->is_null()) {
    add("no peak result with verified math");
  } else if (const Json* stable = find(*zentrik, "stable");
             stable != nullptr && stable->is_boolean() && !stable->get<bool>()) {
    const Json* role = find(*zentrik, "role");
    std::string upper = role != nullptr && role->is_string() ? role->get<std::string>() : "";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    add(upper + " peak unstable between attempts");
  }
  out.comparable = out.reasons.empty();
  return out;
}

}  // namespace zentrik
