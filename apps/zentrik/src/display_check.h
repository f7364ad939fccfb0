// Whether Qt has a display to open. Without one, making the QApplication would abort the
// process, so the host says so and ends first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentrik {

// Reads an environment variable; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// True when the arguments name a platform ("-platform <name>", also with two dashes) or one of
// QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY is set and not empty.
bool displayConfigured(const std::vector<std::string>& args, const EnvironmentLookup& environment);

}  // namespace zentrik
