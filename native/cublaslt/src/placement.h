// The placement report of a session: where an inference's work ran, with the tuning's choice.
#pragma once

#include <optional>
#include <string>

#include "session.h"

namespace zk {

// The placement document after one warm-up and two measured chain runs; none when anything
// fails on the way.
std::optional<std::string> session_placement(CublasLtSession& session) noexcept;

}  // namespace zk
