// The exported interface of the ONNX Runtime backend library; the interface version, zk_free,
// zk_tensors_free and the function table come from native/common. Every export contains its own
// failures: nothing is thrown across this boundary.
#include <exception>
#include <string>

#include "backend_exports.h"
#include "cache_memo.h"
#include "config.h"
#include "discovery.h"
#include "documents.h"
#include "export_frame.h"
#include "heap_text.h"
#include "placement.h"
#include "predict.h"
#include "probes.h"
#include "session_open.h"
#include "timed_loop.h"
#include "zk_api.h"

namespace {

// The cast checks nothing: the handle must come from zk_session_open and not be closed yet. A null
// handle stays null and is passed on as such.
zk::OrtBackendSession* as_session(void* session) {
  return static_cast<zk::OrtBackendSession*>(session);
}

// Status 1 with `prefix` and the failure's text, for a failure that escaped a session operation.
ZkStatus failed(char** err, const char* prefix) noexcept {
  try {
    // Rethrows the exception being handled, so that one function can sort the types for every
    // export that reports `err` this way. It may therefore be called only from inside a catch
    // block; with no exception in flight, `throw;` ends the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    zk::store_error_noexcept(err, std::string(prefix) + e.what());
  } catch (...) {
    zk::store_error_noexcept(err, std::string(prefix) + "unknown error");
  }
  return ZK_STATUS_FAILED;
}

}  // namespace

extern "C" {

// A string literal, which the caller must not free, unlike the heap texts that the char* exports
// return.
const char* zk_backend_name(void) {
  return "onnxruntime";
}

const zk_backend_api* zk_get_api_onnxruntime(void) {
  return zk::backend_api();
}

int32_t zk_backend_available(char** reason) {
  return zk::report_availability(zk::process_discovery(), reason);
}

char* zk_backend_targets(void) {
  return zk::targets_text(zk::process_discovery());
}

char* zk_backend_versions(void) {
  return zk::versions_text();
}

void zk_ort_configure(const char* config_json) {
  try {
    zk::store_config(zk::provider_registration(), config_json);
  } catch (...) {
    // Only memory exhaustion gets here; the stored configuration is then left as it was.
  }
}

// Null `rows` are read as an empty text. A null result means that building the text or copying it
// failed; no error text is given.
char* zk_ort_number_cards(const char* rows) {
  try {
    return zk::heap_copy(zk::number_cards_text(rows != nullptr ? rows : ""));
  } catch (...) {
    return nullptr;
  }
}

// Follows the same contract as zk_ort_number_cards: a null `run_id` is read as "", and null comes
// back on failure.
char* zk_ort_cache_memo(const char* run_id) {
  try {
    return zk::heap_copy(zk::cache_memo_json(run_id != nullptr ? run_id : ""));
  } catch (...) {
    return nullptr;
  }
}

// Binds the process's own discovery and the caching opener to open_session, which does the
// catching. The returned handle has to be given to zk_session_close exactly once.
void* zk_session_open(const char* target_key, const char* variant_json, const char* options_json,
                      char** err) {
  return zk::open_session(zk::process_discovery(), zk::open_session_cached, target_key,
                          variant_json, options_json, err);
}

ZkStatus zk_session_io_spec(void* session, char** io_spec) {
  // Both pointers are dereferenced below, so null is answered here. There is no `err` parameter,
  // so the status is the only sign of failure, and `*io_spec` is then left unwritten.
  if (session == nullptr || io_spec == nullptr) return ZK_STATUS_FAILED;
  try {
    *io_spec = zk::heap_copy(zk::io_spec_document(*as_session(session)));
    return ZK_STATUS_OK;
  } catch (...) {
    return ZK_STATUS_FAILED;  // memory ran out while the document was built
  }
}

ZkStatus zk_session_predict(void* session, const zk_tensors* inputs, zk_tensors* outputs,
                            char** err) {
  try {
    // A status returned by session_predict goes back unchanged, with whatever it stored in `err`;
    // only an exception reaches failed(), here with no prefix before its text.
    return zk::session_predict(as_session(session), inputs, outputs, err);
  } catch (...) {
    return failed(err, "");
  }
}

// The io_spec document states supports_batch as false for every session, yet `batch` is forwarded
// unchecked, so session_predict_batch decides how such a call is answered.
ZkStatus zk_session_predict_batch(void* session, const zk_tensors* inputs, int32_t batch,
                                  zk_tensors* outputs, char** err) {
  try {
    return zk::session_predict_batch(as_session(session), inputs, batch, outputs, err);
  } catch (...) {
    return failed(err, "");
  }
}

// Pointers and counts are passed on unchecked. `stop` travels as a pointer, not as a value, so
// what it points to must stay valid until the call returns.
ZkStatus zk_session_timed_loop(void* session, const zk_tensors* sets, int32_t set_count,
                               const char* config_json, const int32_t* keep, int32_t keep_count,
                               const int32_t* stop, zk_progress_fn progress, void* user,
                               double** latencies, int32_t* latency_count, char** kept_json,
                               zk_tensors** kept, char** err) {
  try {
    return zk::session_timed_loop(as_session(session), sets, set_count, config_json, keep,
                                  keep_count, stop, progress, user, latencies, latency_count,
                                  kept_json, kept, err);
  } catch (...) {
    // The prefix tells the caller which operation failed: an exception saying "out of memory" is
    // stored as "timed loop: out of memory".
    return failed(err, "timed loop: ");
  }
}

ZkStatus zk_session_concurrency_probe(void* session, const zk_tensors* inputs, int32_t streams,
                                      int32_t runs, const int32_t* stop, double* ips, char** err) {
  try {
    return zk::session_concurrency_probe(as_session(session), inputs, streams, runs, stop, ips,
                                         err);
  } catch (...) {
    return failed(err, "concurrency probe: ");
  }
}

// Both handles are cast in the same unchecked way, so `rival` must also be an open session of this
// library, and neither may be closed while the probe runs.
ZkStatus zk_session_contention_probe(void* session, void* rival, const zk_tensors* inputs,
                                     const zk_tensors* rival_inputs, int32_t runs,
                                     const int32_t* stop, double* ips, double* rival_ips,
                                     char** err) {
  try {
    return zk::session_contention_probe(as_session(session), as_session(rival), inputs,
                                        rival_inputs, runs, stop, ips, rival_ips, err);
  } catch (...) {
    return failed(err, "contention probe: ");
  }
}

char* zk_session_placement(void* session) {
  try {
    std::optional<std::string> document = zk::session_placement(as_session(session));
    // Tests whether a document is present, not whether it has text. Null stands for "no placement"
    // as well as for a failure caught below, and the caller cannot tell them apart.
    return document ? zk::heap_copy(*document) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void zk_session_close(void* session) {
  // The cast back to the real type is needed for the destructor to run and release the ONNX
  // Runtime session. Closing null does nothing; any other handle is dangling afterwards.
  delete as_session(session);
}

}  // extern "C"
