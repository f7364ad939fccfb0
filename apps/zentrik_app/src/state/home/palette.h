// The application's one palette as ARGB integers (0xAARRGGBB): the colours of every screen and
// the colour of each kind of processing unit. The run session uses it for its beat colours and
// the screens draw from it, so one unit kind has one colour everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zentrik {

using Argb = std::uint32_t;

struct Palette {
  Argb bg = 0xFF0A0B10;
  Argb surface = 0xFF14161E;
  Argb raised = 0xFF1C1F2A;
  Argb line = 0xFF262A36;
  Argb text = 0xFFF4F5F7;
  Argb muted = 0xFF9A9AA3;
  Argb dim = 0xFF7C808C;
  Argb accent = 0xFF0A84FF;
  Argb accentHi = 0xFF3B9BFF;
  Argb idleUnit = 0xFF3E7A4E;
  Argb buttonIdle = 0xFF0A6BD6;
  Argb buttonHover = 0xFF1272DB;
  Argb buttonDown = 0xFF0668CC;
};

// The built-in palette.
const Palette& palette();

// The bright colour of a unit kind (cpu, gpu, npu, dgpu, igpu); `idleUnit` for any other kind
// or none.
Argb unitColor(std::optional<std::string_view> kind);
// The bright colour of one of the five unit kinds; none for any other kind or none.
std::optional<Argb> knownUnitColor(std::optional<std::string_view> kind);
// The deeper colour of a unit kind, for chart bars and legend squares; `muted` for any other.
Argb unitFill(std::optional<std::string_view> kind);

// An opaque blend of a and b at t (clamped to [0, 1]), per channel rounded half away from zero.
Argb lerpColor(Argb a, Argb b, double t);
// 1 - (1 - t)^3 with t clamped to [0, 1].
double easeOutCubic(double t);

}  // namespace zentrik
