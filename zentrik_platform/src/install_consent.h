// Acceptance of the terms of use: the one test every part of the application uses, and the
// start-up step that records an acceptance the installer already took.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zentrik {

// The version of the terms of use and privacy policy that this build shows.
inline constexpr std::string_view kCurrentTermsVersion = "2026-11-04";

// True exactly when the settings' "terms_accepted" is the current terms version.
bool termsAccepted(const Json& settings);

// The terms version an installer recorded as accepted. Nothing installs this application with
// such a record on Linux, so the answer is always none.
std::optional<std::string> installerAcceptedTerms();

// Whether the terms are accepted after the call. When the settings of `dataDir` do not accept
// them yet and `installerValue` is exactly the current version, records the acceptance
// (acceptTerms); otherwise writes nothing. A failure to write reaches the caller.
bool ensureAccepted(const std::string& dataDir, const std::optional<std::string>& installerValue);

// Records the current terms version as accepted, then turns result sharing on (two writes of
// the settings file, in this order).
void acceptTerms(const std::string& dataDir);

}  // namespace zentrik
