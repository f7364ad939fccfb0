/*
 * Keeps the acceptance of the terms in the settings, where an acceptance of any version but the
 * current one counts as none.
 */
#include "install_consent.h"

#include "json/settings.h"

namespace zentrik {

bool termsAccepted(const Json& settings) {
  const Json* value = find(settings, "terms_accepted");
  return value != nullptr && value->is_string() &&
         value->get_ref<const std::string&>() == kCurrentTermsVersion;
}

std::optional<std::string> installerAcceptedTerms() { return std::nullopt; }

bool ensureAccepted(const std::string& dataDir, const std::optional<std::string>& installerValue) {
  if (termsAccepted(loadSettings(dataDir))) return true;
  // An empty optional equals no string, so a missing installer record stops here too.
  if (installerValue != kCurrentTermsVersion) return false;
  acceptTerms(dataDir);
  return true;
}

void acceptTerms(const std::string& dataDir) {
  // Written first: if this throws, sharing is not turned on.
  setSetting("terms_accepted", std::string(kCurrentTermsVersion), dataDir);
  setSetting("share_results", true, dataDir);
}

}  // namespace zentrik
