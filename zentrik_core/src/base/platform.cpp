/*
 * Returns one static string, built from ZENTRIK_PLATFORM on first use.
 */
#include "base/platform.h"

namespace zentrik {

const std::string& buildPlatform() {
  static const std::string platform = ZENTRIK_PLATFORM;
  return platform;
}

}  // namespace zentrik
