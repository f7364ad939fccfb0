// Opening a session: through the compiled-model cache, the optimised-model cache or straight
// from the variant's model file, with the input and output metadata read into the record.
#pragma once

#include <memory>

#include "ep_target.h"
#include "json_value.h"
#include "ort_session.h"

namespace zk {

// A new session record on `target` for the parsed variant and options documents. Never returns
// null: a failure throws, and its message becomes the error text of zk_session_open. The caller
// fills variant_json and options_json.
std::unique_ptr<OrtBackendSession> open_session_cached(const EpTarget& target,
                                                       const JsonValue& variant,
                                                       const JsonValue& options);

}  // namespace zk
