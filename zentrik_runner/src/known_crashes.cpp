/*
 * Decides whether a planned step must be skipped because an embedded JSON list says its
 * combination aborts the measuring process. The run asks through crashReason, which hands the
 * step's parts to knownCrash; that reads the list anew and returns the reason of the first match
 * in document order. The shape of the whole list is checked before anything is matched, so the
 * matching can read fields without testing their types again. No state is kept between calls.
 */
#include "known_crashes.h"

#include <algorithm>


namespace zentrik {
namespace {

constexpr const char* kKnownCrashes = R"json({
  "about": "Runtime, device and model combinations that abort the measuring process. A matching step is skipped unless the run re-tests known crashes, so that a fixed runtime gets noticed.",
  "entries": [
    {
      "backend": "coreml",
      "role": "gpu",
      "os": "macOS",
      "os_version_prefix": ["26."],
      "weights": ["int8"],
      "workloads": ["granite_125m", "granite_30m", "llm_prefill", "llm_decode"],
      "recipe_contains": ["linear_symmetric"],
      "reason": "known Core ML GPU abort on transformers with symmetric int8 weights (MPSGraph 'MLIR pass manager failed'), macOS 26; asymmetric int8 is unaffected",
      "seen": "macOS 26 beta, Apple M-series GPU"
    },
    {
      "backend": "coreml",
      "role": "gpu",
      "os": "macOS",
      "os_version_prefix": ["26."],
      "act": ["int8"],
      "workloads": ["granite_125m", "granite_30m"],
      "recipe_contains": ["linear_quantize_activations int8 symmetric"],
      "reason": "known Core ML GPU crash (SIGSEGV) on transformers with coremltools' default int8 activation placement (residual adds and linear outputs quantized), macOS 26",
      "seen": "macOS 26 beta, Apple M-series GPU"
    }
  ]
})json";

// A field counts as present when it is a non-empty list or any other value that is neither null
// nor the empty text.
const Json* has(const Json& entry, const char* key) {
  // An entry can therefore drop a condition by leaving it out or by giving null, "" or []. Values
  // such as 0 or false still count as present, so that wellFormed rejects them instead of letting
  // them pass as no condition.
  const Json* value = find(entry, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (value->is_array() && value->empty()) return nullptr;
  if (value->is_string() && value->get_ref<const std::string&>().empty()) return nullptr;
  return value;
}

constexpr const char* kListFields[] = {"os_version_prefix", "weights", "act", "workloads",
                                      "recipe_contains"};

bool isText(const Json* value) { return value != nullptr && value->is_string(); }

// An empty list passes as well, but callers get their lists from has, which has already turned an
// empty one into null.
bool isTextList(const Json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
}

// Whether an entry has the types the matching reads.
bool wellFormed(const Json& entry) {
  // These two are looked up with find instead of has because they are mandatory: matches reads
  // them with at(), which throws on a missing key.
  if (!entry.is_object() || !isText(find(entry, "backend")) || !isText(find(entry, "role")))
    return false;
  if (const Json* os = has(entry, "os"); os != nullptr && !os->is_string()) return false;
  // Only present fields are checked: "weights": null is accepted as no condition, while "weights":
  // "int8" makes the entry malformed.
  for (const char* key : kListFields)
    if (const Json* list = has(entry, key); list != nullptr && !isTextList(*list)) return false;
  return true;
}

// Needs a list that isTextList has accepted, since get<std::string> throws on an item of another
// type.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Conditions are joined by "and", the values inside one list by "or", and the first condition that
// fails ends the test. The first embedded entry, for example, matches coreml on gpu under macOS
// 26.1 with int8 weights and llm_decode if the recipe contains "linear_symmetric"; with fp16
// weights it does not.
bool matches(const Json& entry, const Json& system, const std::string& backend,
             const std::string& role, const Variant& variant, const Workload& workload) {
  if (entry.at("backend") != backend || entry.at("role") != role) return false;
  if (const Json* os = has(entry, "os")) {
    // A system whose "os" fact is missing or not a text cannot meet an "os" condition, so the step
    // is run rather than skipped on a guess.
    const Json* facts = find(system, "os");
    if (facts == nullptr || !facts->is_string() || *os != *facts) return false;
  }
  if (const Json* prefixes = has(entry, "os_version_prefix")) {
    const Json* facts = find(system, "os_version");
    // A missing version becomes the empty text, which starts with no non-empty prefix. The final
    // dot in "26." matters: 26.1 passes, while 260.1 does not.
    const std::string version = facts != nullptr && facts->is_string() ? facts->get<std::string>() : "";
    const std::vector<std::string> list = texts(*prefixes);
    if (std::none_of(list.begin(), list.end(),
                     [&](const std::string& p) { return version.starts_with(p); }))
      return false;
  }
  if (const Json* weights = has(entry, "weights"))
    if (!contains(texts(*weights), variant.weights)) return false;
  if (const Json* act = has(entry, "act"))
    if (!contains(texts(*act), variant.act)) return false;
  if (const Json* ids = has(entry, "workloads"))
    if (!contains(texts(*ids), workload.id)) return false;
  // A variant without recipe text is not held to this condition: it matches when all the others
  // hold. A variant with a recipe needs at least one of the parts as a substring, compared
  // case-sensitively.
  if (const Json* recipes = has(entry, "recipe_contains"); recipes != nullptr && !variant.recipe.empty()) {
    const std::vector<std::string> list = texts(*recipes);
    if (std::none_of(list.begin(), list.end(), [&](const std::string& part) {
          return variant.recipe.find(part) != std::string::npos;
        }))
      return false;
  }
  return true;
}

}  // namespace

std::vector<Json> knownCrashesFrom(const std::string& document) {
  // The last argument turns parse exceptions off, so broken text yields a discarded value and ends
  // in the empty list below instead of a throw.
  const Json parsed = Json::parse(document, nullptr, false);
  const Json* entries = find(parsed, "entries");
  if (entries == nullptr || !entries->is_array()) return {};
  std::vector<Json> out;
  for (const Json& entry : *entries) {
    // One malformed entry voids the list, including the entries already collected: with a bad
    // second entry of three, the result is empty and no step is skipped.
    if (!wellFormed(entry)) return {};
    out.push_back(entry);
  }
  return out;
}

std::vector<Json> loadKnownCrashes() { return knownCrashesFrom(kKnownCrashes); }

std::optional<std::string> knownCrash(const Json& system, const std::string& backend,
                                      const std::string& role, const Variant& variant,
                                      const Workload& workload) {
  // Order decides which reason is reported. A granite_30m variant with int8 weights, int8
  // activations and no recipe text matches both embedded entries on a macOS 26.1 GPU and gets the
  // reason of the first. The loop keeps the temporary list alive, and the reason is copied out
  // before the list goes.
  for (const Json& entry : loadKnownCrashes()) {
    if (!matches(entry, system, backend, role, variant, workload)) continue;
    const Json* reason = find(entry, "reason");
    return reason != nullptr && reason->is_string() ? reason->get<std::string>()
                                                    : std::string("known runtime abort");
  }
  return std::nullopt;
}

std::optional<std::string> crashReason(const RunConfig& config, const Json& system,
                                       const Step& step) {
  // Tested first, so a run that re-tests crashes does not even parse the list. Past this point the
  // step's backend and workload pointers are dereferenced and must be set.
  if (config.includeKnownCrashes) return std::nullopt;
  return knownCrash(system, step.backend->name(), step.target.role, step.variant, *step.workload);
}

}  // namespace zentrik
