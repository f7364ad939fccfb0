// The placement profile of an open session: where its operators ran.
#pragma once

#include <optional>
#include <string>

#include "ort_session.h"

namespace zk {

// The placement document of `session` (which may be null), or nothing when there is none. A
// failure may also be thrown: the export then answers null.
std::optional<std::string> session_placement(OrtBackendSession* session);

}  // namespace zk
