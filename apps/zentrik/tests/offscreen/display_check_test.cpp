/*
 * Runs displayConfigured over a table of argument lists and made-up environments, comparing each
 * answer with the expected one. The lookup is passed in, so the result doesn't depend on the
 * machine's real display variables.
 */
#include "display_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zentrik {
namespace {

TEST(DisplayCheckTest, ADisplayIsNamedByAPlatformArgumentOrTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    bool expected;
  };
  // Two rows pin the loop's bounds: with {"zentrik", "-platform"} no name follows, so index 1 is
  // never examined, and {"-platform", "x"} has the flag at index 0, which is skipped.
  const std::vector<Case> cases = {
      {"nothing", {"zentrik"}, {}, false},
      {"DISPLAY", {"zentrik"}, {{"DISPLAY", ":1"}}, true},
      {"WAYLAND_DISPLAY", {"zentrik"}, {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {"QT_QPA_PLATFORM", {"zentrik"}, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {"empty values", {"zentrik"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
      {"other variables", {"zentrik"}, {{"XDG_RUNTIME_DIR", "/run/user/1"}}, false},
      {"-platform", {"zentrik", "-platform", "offscreen"}, {}, true},
      {"--platform", {"zentrik", "--platform", "xcb"}, {}, true},
      {"-platform without a name", {"zentrik", "-platform"}, {}, false},
      {"the program's own name", {"-platform", "x"}, {}, false},
      {"a platform value only", {"zentrik", "offscreen"}, {}, false},
      {"-platform=name is not Qt's form", {"zentrik", "-platform=offscreen"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps unset (nullopt) apart from set but empty, which the "empty values" row needs.
    const auto lookup = [&c](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(displayConfigured(c.args, lookup), c.expected);
  }
}

}  // namespace
}  // namespace zentrik
