#include "display_check.h"

#include <cstddef>

namespace zentrik {

bool displayConfigured(const std::vector<std::string>& args, const EnvironmentLookup& environment) {
  // Qt reads "-platform" and "--platform" alike, and only with a name after it.
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-platform" || args[i] == "--platform") return true;
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = environment(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

}  // namespace zentrik
