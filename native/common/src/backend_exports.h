// What every backend library exports alike: the interface version, zk_free, zk_tensors_free and
// the function table built from the library's own zk_* exports. A library that links this gets
// those three exports from here and defines the rest itself.
#pragma once

#include <array>

#include "zk_api.h"

namespace zk {

// The names of the table's exports, slot by slot.
inline constexpr std::array<const char*, 16> kTableExports = {"zk_abi_version",
                                                              "zk_backend_name",
                                                              "zk_backend_available",
                                                              "zk_backend_targets",
                                                              "zk_backend_versions",
                                                              "zk_session_open",
                                                              "zk_session_io_spec",
                                                              "zk_session_predict",
                                                              "zk_session_predict_batch",
                                                              "zk_session_timed_loop",
                                                              "zk_session_concurrency_probe",
                                                              "zk_session_contention_probe",
                                                              "zk_session_placement",
                                                              "zk_session_close",
                                                              "zk_free",
                                                              "zk_tensors_free"};

// The library's function table, for its zk_get_api_<engine> getter.
const zk_backend_api* backend_api();

}  // namespace zk
