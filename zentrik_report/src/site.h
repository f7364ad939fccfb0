// The web site that report pages link to, as this build was configured (ZENTRIK_SITE_HOST).
#pragma once

#include <string>

namespace zentrik {

// The host (and optional ":port") of the web site, without a scheme.
const std::string& siteHost();

}  // namespace zentrik
