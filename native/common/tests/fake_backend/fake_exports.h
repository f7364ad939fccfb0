// Shared pieces of the fake's export bodies.
#pragma once

#include <exception>
#include <string>

#include "fake_models.h"
#include "fake_state.h"

namespace fake {

// The open session behind a handle, or null for a handle that is not an open session.
inline Session* session_of(void* handle) {
  return handle != nullptr && is_session(handle) ? static_cast<Session*>(handle) : nullptr;
}

// Runs an export body; a failure becomes status 1 with `prefix` and the failure's text.
template <typename Body>
ZkStatus contained(char** err, const std::string& prefix, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    store_error(err, prefix + e.what());
  } catch (...) {
    store_error(err, prefix + "unknown failure");
  }
  return ZK_STATUS_FAILED;
}

}  // namespace fake
