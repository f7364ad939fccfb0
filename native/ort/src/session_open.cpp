#include "session_open.h"

#include <stdexcept>

namespace zk {

// Placeholder until session opening is built: every open fails with this text.
std::unique_ptr<OrtBackendSession> open_session_cached(const EpTarget&, const JsonValue&,
                                                       const JsonValue&) {
  throw std::runtime_error("session opening is not available yet");
}

}  // namespace zk
