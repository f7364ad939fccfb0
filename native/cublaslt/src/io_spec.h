// The io_spec document of a session: one input "x" and one output "y" of shape [M, K].
#pragma once

#include <string>

#include "session.h"

namespace zk {

std::string io_spec_document(const CublasLtSession& session);

}  // namespace zk
