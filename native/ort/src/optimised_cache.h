// The optimised-model cache: the model as ONNX Runtime leaves it after graph optimisation,
// written while a session is created and later opened with optimisation switched off.
#pragma once

#include <memory>
#include <string>

#include "ep_target.h"
#include "json_value.h"
#include "ort_session.h"
#include "session_open.h"

namespace zk {

// The sidecar's runtime line: the cache runtime text and " optimized extended" on the CPU
// provider, " optimized all" on every other (the levels the file is written at).
std::string optimized_runtime_text(const EpTarget& target);

// A session through the optimised-model cache: on the verified cache file (prebuilt), else on
// the variant's model while the cache file is written. Null sends the open on to the plain
// session.
std::unique_ptr<OrtBackendSession> open_via_optimized_cache(const OpeningServices& services,
                                                            const EpTarget& target,
                                                            const JsonValue& variant,
                                                            const JsonValue& options);

}  // namespace zk
