/*
 * Keeps the configured host in one static string for callers.
 */
#include "site.h"

namespace zentrik {

const std::string& siteHost() {
  static const std::string host = ZENTRIK_SITE_HOST;
  return host;
}

}  // namespace zentrik
