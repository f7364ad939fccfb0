/*
 * Combines the stored settings and the build's knobs into one RunConfig. The two parsers return
 * nullopt for a knob that is absent or unusable, so a bad value falls back to the default instead
 * of failing the run. No state is kept between calls.
 */
#include "state/run/run_settings.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "root_files.h"
#include "state/base/json_reads.h"

namespace zentrik {

namespace {

std::optional<std::vector<std::string>> backendNames(const BuildConfig& build) {
  const std::optional<std::string> knob = build.knob("ZENTRIK_BACKENDS");
  if (!knob) return std::nullopt;
  std::vector<std::string> names;
  size_t from = 0;
  // The bound includes size() so that a trailing comma yields one last empty name, which is
  // dropped. For "a, ,b", from goes 0, 2, 4, 6 and the names are a and b.
  while (from <= knob->size()) {
    size_t comma = knob->find(',', from);
    if (comma == std::string::npos) comma = knob->size();
    std::string name = trimBlanks(std::string_view(*knob).substr(from, comma - from));
    if (!name.empty()) names.push_back(std::move(name));
    from = comma + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// The knob ZENTRIK_SECONDS when it is a finite number above 0.
std::optional<double> secondsKnob(const BuildConfig& build) {
  const std::optional<std::string> knob = build.knob("ZENTRIK_SECONDS");
  if (!knob) return std::nullopt;
  const std::string text = trimBlanks(*knob);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "2.5s" is refused. from_chars accepts "inf" and "nan",
  // hence the finite check.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      !(value > 0))
    return std::nullopt;
  return value;
}

}  // namespace

RunConfig runConfigFor(const Json& settings, const BuildConfig& build) {
  const bool quick = isTrueMember(settings, "quick") || build.knobOn("ZENTRIK_QUICK");
  RunConfig config;
  config.backends = backendNames(build);
  config.roles = {"cpu", "gpu", "npu"};
  // The knob replaces only the seconds: a quick run with 3 still has a minimum of 10 iterations.
  config.measure.minSeconds = secondsKnob(build).value_or(quick ? 1.0 : 2.0);
  config.measure.minIters = quick ? 10 : 30;
  config.measure.maxIters = 20000;
  config.measure.warmupIters = quick ? 3 : 10;
  config.measure.probes = "none";
  config.measure.eval = true;
  config.measure.rotateK = 8;
  config.measure.prepareOnly = false;
  config.quick = quick;
  config.isolation = "process";
  config.extras = isTrueMember(settings, "extras") || build.knobOn("ZENTRIK_EXTRAS");
  config.repeats = 5;
  config.repeatSeconds = 2.0;
  config.networkSeconds = 1.0;
  // An absent knob compares unequal to "0", which leaves the peak test on.
  config.peak = build.knob("ZENTRIK_PEAK") != "0";
  config.includeKnownCrashes = false;
  config.mode = "benchmark";
  config.ladder = "all";
  config.largePeak = false;
  return config;
}

}  // namespace zentrik
