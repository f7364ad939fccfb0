/*
 * Looks up unit colours by kind and computes colour blends and easing. The three unit functions
 * share one table search and differ in the column they read and in their answer to a miss.
 */
#include "state/home/palette.h"

#include <algorithm>
#include <cmath>

namespace zentrik {

namespace {

struct UnitEntry {
  std::string_view kind;
  Argb color;
  Argb fill;
};

constexpr UnitEntry kUnits[] = {
    {"cpu", 0xFF4FC3F7, 0xFF1D6AAE},  {"gpu", 0xFFB388FF, 0xFFB473DE},
    {"npu", 0xFF69F0AE, 0xFF1FA05A},  {"dgpu", 0xFFB388FF, 0xFFB473DE},
    {"igpu", 0xFFFFB74D, 0xFFD47A1E},
};

const UnitEntry* unitEntry(std::optional<std::string_view> kind) {
  if (!kind) return nullptr;
  for (const auto& entry : kUnits) {
    if (entry.kind == *kind) return &entry;
  }
  return nullptr;
}

}  // namespace

const Palette& palette() {
  // Built on the first call and kept until the program exits, so callers may hold the reference.
  static const Palette built;
  return built;
}

Argb unitColor(std::optional<std::string_view> kind) {
  const auto* entry = unitEntry(kind);
  return entry ? entry->color : palette().idleUnit;
}

std::optional<Argb> knownUnitColor(std::optional<std::string_view> kind) {
  const auto* entry = unitEntry(kind);
  if (entry == nullptr) return std::nullopt;
  return entry->color;
}

Argb unitFill(std::optional<std::string_view> kind) {
  const auto* entry = unitEntry(kind);
  return entry ? entry->fill : palette().muted;
}

Argb lerpColor(Argb a, Argb b, double t) {
  if (!(t >= 0.0)) t = 0.0;  // NaN blends to the first colour
  t = std::min(t, 1.0);
  // Starts opaque, since the loop blends just red, green and blue; the alpha of a and b is
  // ignored.
  Argb out = 0xFF000000;
  for (int shift : {16, 8, 0}) {
    const double ca = static_cast<double>((a >> shift) & 0xFF);
    const double cb = static_cast<double>((b >> shift) & 0xFF);
    // From 0 to 255 at t 0.5 a channel is 127.5, which rounds to 128.
    const double mixed = std::clamp(std::round(ca + (cb - ca) * t), 0.0, 255.0);
    out |= static_cast<Argb>(mixed) << shift;
  }
  return out;
}

double easeOutCubic(double t) {
  // The negated test also turns NaN into 0.
  if (!(t >= 0.0)) t = 0.0;
  t = std::min(t, 1.0);
  const double u = 1.0 - t;
  // At t 0.5 this is 1 - 0.125 = 0.875.
  return 1.0 - u * u * u;
}

}  // namespace zentrik
