/*
 * Checks when an application environment opens the report by itself, by building one for each kind
 * of build and each value of the browser knob.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "state/host/app_env.h"

namespace zentrik {
namespace {

// The variables come from a map and not from the process, so the machine's own settings cannot
// change the result. No value means that the knob is left out of the map altogether.
AppEnv envWith(BuildEnv kind, const std::optional<std::string>& noBrowser) {
  std::map<std::string, std::string> environment{{"ZENTRIK_QUICK", "1"}};
  if (noBrowser) environment["ZENTRIK_NO_BROWSER"] = *noBrowser;
  return AppEnv{"/data", std::nullopt, std::nullopt,
                BuildConfig(kind, "https://results.invalid/v1/submissions", environment)};
}

TEST(AppEnvTest, AutoOpenReportFollowsTheNoBrowserKnobInEveryKindOfBuild) {
  struct Case {
    BuildEnv kind;
    std::optional<std::string> noBrowser;
    bool opens;
  };
  // Any non-empty value turns opening off, even "0"; an empty one counts the same as unset.
  const Case cases[] = {
      {BuildEnv::dev, std::nullopt, true},  {BuildEnv::dev, "", true},
      {BuildEnv::dev, "0", false},          {BuildEnv::dev, "1", false},
      {BuildEnv::prod, std::nullopt, true}, {BuildEnv::prod, "", true},
      {BuildEnv::prod, "0", false},         {BuildEnv::prod, "yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.kind) + " ZENTRIK_NO_BROWSER=" + c.noBrowser.value_or("<unset>"));
    EXPECT_EQ(envWith(c.kind, c.noBrowser).autoOpenReport(), c.opens);
  }
}

}  // namespace
}  // namespace zentrik
