// What every backend library exports alike: the interface version, zk_free, zk_tensors_free and
// the function table built from the library's own zk_* exports. A library that links this gets
// those three exports from here and defines the rest itself.
#pragma once

#include "zk_api.h"

namespace zk {

// The library's function table, for its zk_get_api_<engine> getter.
const zk_backend_api* backend_api();

}  // namespace zk
