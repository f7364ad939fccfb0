// Opening a session: through the compiled-model cache, the optimised-model cache or straight
// from the variant's model file, with the input and output metadata read into the record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cache_failures.h"
#include "cache_memo.h"
#include "ep_target.h"
#include "json_value.h"
#include "ort_session.h"

namespace zk {

// Creates one session from one file (create_backend_session for the process).
using SessionCreator = std::function<std::unique_ptr<OrtBackendSession>(
    const EpTarget& target, const std::string& model_path, const JsonValue& variant,
    const JsonValue& options, bool prebuilt, const std::string& optimized_output)>;

// What an open works with: the providers given up for the caches, the digest memo and the
// session creator. The process's own are shared by every open of the process.
struct OpeningServices {
  CacheFailures& failures;
  DigestMemo& memo;
  SessionCreator create_session;
};

OpeningServices process_opening_services();

// Whether a provider takes the compiled-model cache without being asked: QNN, OpenVINO and
// Vitis AI.
bool compiled_cache_by_default(const std::string& ep);

// Whether a provider takes the optimised-model cache without being asked (none does).
bool optimized_cache_by_default(const std::string& ep);

// A new session record on `target` for the parsed variant and options documents. Every cache
// problem falls through to the plain session; only the plain session's failure, a refused cache
// path, or memory exhaustion is thrown, and its message becomes the error text of
// zk_session_open. The caller fills variant_json and options_json.
std::unique_ptr<OrtBackendSession> open_session_with(const OpeningServices& services,
                                                     const EpTarget& target,
                                                     const JsonValue& variant,
                                                     const JsonValue& options);

// open_session_with the process's services.
std::unique_ptr<OrtBackendSession> open_session_cached(const EpTarget& target,
                                                       const JsonValue& variant,
                                                       const JsonValue& options);

}  // namespace zk
