// The exported interface of the cuBLASLt backend library; the interface version, zk_free,
// zk_tensors_free and the function table come from native/common. Every export contains its own
// failures: nothing is thrown across this boundary.
#include <exception>
#include <optional>
#include <string>

#include "backend_exports.h"
#include "discovery_documents.h"
#include "heap_text.h"
#include "inference.h"
#include "io_document.h"
#include "nvidia_api.h"
#include "placement.h"
#include "session.h"
#include "session_open.h"
#include "zk_api.h"

namespace {

// The cast checks nothing: the handle must be one that zk_session_open returned and that has not
// been closed.
zk::CublasLtSession* as_session(void* session) {
  return static_cast<zk::CublasLtSession*>(session);
}

// Lets an export store its message and return its status in one statement.
ZkStatus refuse(char** err, ZkStatus status, const char* text) noexcept {
  zk::store_error_noexcept(err, text);
  return status;
}

}  // namespace

extern "C" {

const char* zk_backend_name(void) {
  return "cublaslt";
}

const zk_backend_api* zk_get_api_cublaslt(void) {
  return zk::backend_api();
}

void zk_cublaslt_configure(const char* config_json) {
  try {
    zk::configure_libraries(config_json);
  } catch (...) {
    // Only memory exhaustion gets here; the settings are then left as they were.
  }
}

int32_t zk_backend_available(char** reason) {
  return zk::backend_available(reason);
}

// Any failure while listing the GPUs is answered as an empty array, so the caller sees no targets
// and gets no error text.
char* zk_backend_targets(void) {
  try {
    return zk::heap_copy(zk::targets_document(zk::enumerate_gpu_targets()));
  } catch (...) {
    return zk::heap_copy_or_null("[]");
  }
}

// A missing library or driver is already handled inside versions_document; the empty object stands
// for failures that escape it, such as exhausted memory.
char* zk_backend_versions(void) {
  try {
    return zk::heap_copy(zk::versions_document());
  } catch (...) {
    return zk::heap_copy_or_null("{}");
  }
}

void* zk_session_open(const char* target_key, const char* variant_json, const char* options_json,
                      char** err) {
  return zk::open_session(target_key, variant_json, options_json, err);
}

ZkStatus zk_session_io_spec(void* session, char** io_text) {
  // This export has no error text, so a null argument and a failure to build the document give the
  // same status. `io_text` is written only after the copy succeeds.
  if (session == nullptr || io_text == nullptr) return ZK_STATUS_FAILED;
  try {
    *io_text = zk::heap_copy(zk::io_document(*as_session(session)));
    return ZK_STATUS_OK;
  } catch (...) {
    return ZK_STATUS_FAILED;
  }
}

// There is no try block here: session_predict has to contain its own failures and report them
// through `err`.
ZkStatus zk_session_predict(void* session, const zk_tensors* inputs, zk_tensors* outputs,
                            char** err) {
  return zk::session_predict(as_session(session), inputs, outputs, err);
}

// Refuses without looking at the session or the tensors, and leaves the outputs as the caller
// passed them.
ZkStatus zk_session_predict_batch(void*, const zk_tensors*, int32_t, zk_tensors*, char** err) {
  return refuse(err, ZK_STATUS_UNSUPPORTED, "cuBLASLt sessions have no batched path");
}

// Only converts the handle; as with zk_session_predict, session_timed_loop must keep its
// exceptions from crossing this boundary.
ZkStatus zk_session_timed_loop(void* session, const zk_tensors* sets, int32_t set_count,
                               const char* config_json, const int32_t* keep, int32_t keep_count,
                               const int32_t* stop, zk_progress_fn progress, void* user,
                               double** latencies, int32_t* latency_count, char** kept_json,
                               zk_tensors** kept, char** err) {
  return zk::session_timed_loop(as_session(session), sets, set_count, config_json, keep, keep_count,
                                stop, progress, user, latencies, latency_count, kept_json, kept,
                                err);
}

// Touches neither the session nor the result pointer; the caller must look at the status before
// reading a result.
ZkStatus zk_session_concurrency_probe(void*, const zk_tensors*, int32_t, int32_t, const int32_t*,
                                      double*, char** err) {
  return refuse(err, ZK_STATUS_UNSUPPORTED, "cuBLASLt: no concurrency probe");
}

// Refused in the same way, with both result pointers left unwritten.
ZkStatus zk_session_contention_probe(void*, void*, const zk_tensors*, const zk_tensors*, int32_t,
                                     const int32_t*, double*, double*, char** err) {
  return refuse(err, ZK_STATUS_UNSUPPORTED, "cuBLASLt: no contention probe");
}

// Null has more than one meaning here: no session was given, or the session has no placement
// document.
char* zk_session_placement(void* session) {
  if (session == nullptr) return nullptr;
  const std::optional<std::string> document = zk::session_placement(*as_session(session));
  return document ? zk::heap_copy_or_null(*document) : nullptr;
}

// Closing a null handle does nothing. Any other handle must be closed exactly once and not used
// afterwards, as the session object is destroyed here.
void zk_session_close(void* session) {
  delete as_session(session);
}

}  // extern "C"
