// The input and output document of a session: one input "x" and one output "y" of shape [M, K].
#pragma once

#include <string>

#include "session.h"

namespace zk {

std::string io_document(const CublasLtSession& session);

}  // namespace zk
