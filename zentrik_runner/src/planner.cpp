/*
 * Turns the configuration into an ordered list of steps. discover runs first and yields the
 * backend and target pairs that plan then crosses with the suite's workloads and their variants.
 * Filters apply from the outside in: workload, pair, ladder, then variant, and whatever passes
 * them all becomes one step with its repeat counts.
 */
#include "planner.h"

#include <algorithm>
#include <exception>

#include "ladder.h"

namespace zentrik {
namespace {

bool holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An empty workloads list counts as no list. A peak workload needs config.peak even when it is
// listed by id, whereas listing any other workload admits it without config.extras.
bool takesPart(const RunConfig& config, const Workload& workload) {
  const bool listed = config.workloads && !config.workloads->empty();
  if (workload.kind == "peak") return config.peak && (!listed || holds(*config.workloads, workload.id));
  if (listed) return holds(*config.workloads, workload.id);
  return workload.scored || config.extras;
}

// Present: the availability the loader recorded, else whether the model file exists.
bool anyPresent(const Workload& workload) {
  return std::any_of(workload.variants.begin(), workload.variants.end(), [](const Variant& v) {
    return v.inBundle ? *v.inBundle : v.exists();
  });
}

// Large workloads go to discrete GPUs whatever the target's role; largePeak adds targets with the
// gpu role on other devices.
bool plannedOn(const RunConfig& config, const Workload& workload, const Target& target) {
  if (workload.tier != "large") return true;
  return target.device.kind == "dgpu" || (config.largePeak && target.role == "gpu");
}

// A plain variant id admits it on every target, "<target id>@<variant id>" on that one alone.
// Unlike the workloads list, a list that is set but empty admits nothing.
bool passesFilter(const RunConfig& config, const Target& target, const Variant& variant) {
  if (!config.variants) return true;
  return holds(*config.variants, variant.id) ||
         holds(*config.variants, target.id() + "@" + variant.id);
}

}  // namespace

Discovery discover(const RunConfig& config, const std::vector<std::shared_ptr<Backend>>& backends) {
  Discovery out;
  for (const std::shared_ptr<Backend>& backend : backends) {
    const std::string name = backend->name();
    if (config.backends && !holds(*config.backends, name)) continue;
    std::vector<Target> targets;
    try {
      if (!backend->available()) {
        out.notes.push_back(name + ": " + backend->reason().value_or("no targets"));
        continue;
      }
      // Inside the try as well, so a backend that fails while listing its targets gets a note and
      // does not reach `available`.
      targets = backend->targets();
    } catch (const std::exception& error) {
      out.notes.push_back(name + ": " + error.what());
      continue;
    }
    out.available.push_back(backend);
    for (const Target& target : targets) {
      // A targets list replaces the role test instead of adding to it. A backend with no admitted
      // target still stays in `available`.
      const bool admitted = config.targets ? holds(*config.targets, target.id())
                                           : holds(config.roles, target.role);
      if (admitted) out.pairs.emplace_back(backend, target);
    }
  }
  return out;
}

std::vector<Step> plan(const RunConfig& config, const Suite& suite,
                       const std::vector<BackendTarget>& pairs) {
  std::vector<WorkloadRef> ordered;
  for (const WorkloadRef& w : suite.workloads)
    if (w->kind == "peak") ordered.push_back(w);
  for (const WorkloadRef& w : suite.workloads)
    if (w->kind != "peak") ordered.push_back(w);

  std::vector<Step> steps;
  for (const WorkloadRef& workload : ordered) {
    if (!takesPart(config, *workload) || !anyPresent(*workload)) continue;
    const bool peak = workload->kind == "peak";
    const bool repeated = (workload->scored || peak) && !config.quick;
    int64_t repeats = 1;
    // Peaks get more attempts: with config.repeats 3 a peak is planned 5 times and a scored
    // workload 3 times; with 5, 9 and 5 times. Quick runs and unscored workloads get one.
    if (repeated) repeats = peak && config.repeats > 1 ? 2 * config.repeats - 1 : config.repeats;
    repeats = std::max<int64_t>(repeats, 1);
    const int64_t floor = !repeated ? 1 : peak ? 5 : 3;
    // Capped by the plan, so the minimum cannot exceed `repeats`: a peak planned 9 times has a
    // minimum of 5, one planned 3 times a minimum of 3.
    const int64_t minRepeats = std::min(repeats, floor);
    for (const auto& [backend, target] : pairs) {
      if (!plannedOn(config, *workload, target)) continue;
      std::vector<Variant> variants = selectVariants(*workload, *backend, target);
      // The ladder comes before the variant filter, so naming a variant in the filter does not
      // bring back one that the ladder has dropped.
      if (config.ladder == "default") variants = onLadder(*workload, *backend, target, variants);
      for (const Variant& variant : variants) {
        if (!passesFilter(config, target, variant)) continue;
        Step step;
        step.workload = workload;
        step.backend = backend;
        step.target = target;
        step.variant = variant;
        step.repeats = repeats;
        step.minRepeats = minRepeats;
        step.attempt = 1;
        steps.push_back(std::move(step));
      }
    }
  }
  return steps;
}

}  // namespace zentrik
