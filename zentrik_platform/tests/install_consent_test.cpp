/*
 * Checks when the terms of use count as accepted and what accepting them writes to the settings.
 * Acceptance is a version string in the settings file; an installer may supply the same string,
 * which is then recorded there together with the sharing switch. The tests run on temporary data
 * folders and compare the files afterwards, so needless writes show up too.
 */
#include "install_consent.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "json/settings.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::TempDir;

TEST(TermsAccepted, OnlyTheCurrentVersion) {
  EXPECT_TRUE(termsAccepted(Json::parse(R"({"terms_accepted": "2026-11-04"})")));
  // The value must be the exact string: an older version, a trailing blank, a number or settings
  // that are not even an object all count as not accepted.
  for (const char* settings : {R"({"terms_accepted": "2025-01-01"})", R"({"terms_accepted": null})",
                               R"({"terms_accepted": 20261104})", R"({"terms_accepted": "2026-11-04 "})",
                               "{}", "null"})
    EXPECT_FALSE(termsAccepted(Json::parse(settings))) << settings;
}

TEST(InstallerAcceptedTerms, IsNoneOnLinux) { EXPECT_EQ(installerAcceptedTerms(), std::nullopt); }

TEST(EnsureAccepted, RecordsTheInstallersAcceptanceOnlyWhenNeeded) {
  const std::string current = "2026-11-04";
  // The field accepted is the expected return value; writes tells whether the settings file may
  // change.
  struct Case {
    const char* what;
    std::optional<std::string> settingsFile;
    std::optional<std::string> installer;
    bool accepted;
    bool writes;
  };
  // Damaged settings do not stop a current installer value from being recorded. An acceptance
  // already on file is left alone, even with sharing off, and an older installer value counts for
  // nothing.
  const std::vector<Case> cases = {
      {"no settings, installer current", std::nullopt, current, true, true},
      {"sharing off, installer current", R"({"share_results": false})", current, true, true},
      {"damaged settings, installer current", "{not json", current, true, true},
      {"already accepted", R"({"share_results": false, "terms_accepted": "2026-11-04"})", current,
       true, false},
      {"already accepted, no installer", R"({"terms_accepted": "2026-11-04"})", std::nullopt, true,
       false},
      {"older installer value", R"({"share_results": false})", "2025-06-01", false, false},
      {"no installer value", std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    TempDir data;
    const std::string file = data.file("settings.json");
    if (c.settingsFile) testing::writeBytes(file, *c.settingsFile);
    EXPECT_EQ(ensureAccepted(data.path(), c.installer), c.accepted) << c.what;
    if (c.writes) {
      Json settings = loadSettings(data.path());
      EXPECT_EQ(settings["terms_accepted"], current) << c.what;
      EXPECT_EQ(settings["share_results"], true) << c.what;
    } else if (c.settingsFile) {
      // Compared as raw text, so even a rewrite with the same meaning would fail.
      EXPECT_EQ(readFile(file), *c.settingsFile) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
    }
  }
}

TEST(AcceptTerms, TurnsSharingOnAndKeepsTheOtherSettings) {
  TempDir data;
  // Starts with sharing off, so the true below must come from acceptTerms, while "quick" shows
  // that the rest of the file survives.
  setSetting("share_results", false, data.path());
  setSetting("quick", true, data.path());
  acceptTerms(data.path());
  Json settings = loadSettings(data.path());
  EXPECT_TRUE(termsAccepted(settings));
  EXPECT_EQ(settings["share_results"], true);
  EXPECT_EQ(settings["quick"], true);
}

}  // namespace
}  // namespace zentrik
