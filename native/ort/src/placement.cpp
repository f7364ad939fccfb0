#include "placement.h"

namespace zk {

// Placeholder until the placement profile is built: no session has a placement document.
std::optional<std::string> session_placement(OrtBackendSession*) {
  return std::nullopt;
}

}  // namespace zk
