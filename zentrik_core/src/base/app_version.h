// The version of this application: what it calls itself towards servers ("Zentrik/<version>"),
// in its records and when it compares itself with an update feed.
#pragma once

#include <string_view>

namespace zentrik {

inline constexpr std::string_view kAppVersion = "3.3.0";

}  // namespace zentrik
