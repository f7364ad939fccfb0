/*
 * A fake backend library for tests: the whole zk_* interface over three tiny "models", with
 * deterministic documents and counters of what it handed out. It is never installed or shipped.
 * README.md in this folder describes its behaviour in full; in short:
 *
 * Builds (all in the build's bin folder, each exporting the sixteen zk_* functions unless noted):
 *   libzentrik_fake.so           engine "fake", table getter zk_get_api_fake
 *   libzentrik_fake_cublaslt.so  engine "cublaslt", zk_get_api_cublaslt, zk_cublaslt_configure
 *   libzentrik_fake_ort.so       engine "onnxruntime", zk_get_api_onnxruntime, zk_ort_configure
 *   libzentrik_fake_symbols.so   engine "fake", no table getter (bound by symbol)
 *   libzentrik_fake_partial.so   engine "fake", only zk_abi_version, zk_backend_name,
 *                                zk_backend_available, zk_backend_targets, zk_backend_versions
 *                                and zk_free, no table getter
 * Every build also exports the test-only functions below.
 *
 * Targets: "cpu", "gpu", "npu" (no device member) and "npu-auto" (options "auto": true).
 * Models, chosen by the file stem of the variant's "path":
 *   identity  input "x" -> output "y", a copy; element type from the variant's "act"
 *   affine    float32 input "x" -> "y" = a*x + b and the float32 scalar "sum" of y
 *             (a, b from the options "affine_a", "affine_b"; defaults 2 and 1)
 *   failing   like identity, but runs fail once "fail_after" runs (default 0) have succeeded
 * Failure on request: options "fail" names an operation ("open", "io_spec", "predict",
 * "predict_batch", "timed_loop", "concurrency_probe", "contention_probe", "placement"), with
 * "fail_status" (default 1) and "fail_text" (default "fake: <operation> failed on request"; ""
 * stores no text).
 */
#ifndef ZENTRIK_FAKE_BACKEND_H
#define ZENTRIK_FAKE_BACKEND_H

#include "zk_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table getter of libzentrik_fake.so. */
ZK_EXPORT const zk_backend_api* zk_get_api_fake(void);

/* Blocks handed to the caller (texts, arrays, tensor lists and their parts) not yet given back. */
ZK_EXPORT int64_t zk_fake_live_allocations(void);
/* Sessions opened and not yet closed. */
ZK_EXPORT int64_t zk_fake_live_sessions(void);
/* Frees of blocks that are not live (never handed out, or freed already) and closes of handles
 * that are not open sessions; such blocks are left alone rather than freed. */
ZK_EXPORT int64_t zk_fake_bad_releases(void);
/* Calls made through the function table, and calls of the table getter. */
ZK_EXPORT int64_t zk_fake_table_calls(void);
ZK_EXPORT int64_t zk_fake_api_fetches(void);
/* The exports called so far (table getter, configuration and the sixteen), one name per line in
 * call order, as a heap text. */
ZK_EXPORT char* zk_fake_call_log(void);
/* The texts of the last zk_session_open as {"key":..,"variant":..,"options":..} (null members for
 * null texts), or null before the first open. A heap text. */
ZK_EXPORT char* zk_fake_last_open(void);
/* The last text given to the configuration export ("{}" for null), or null when none was. */
ZK_EXPORT char* zk_fake_last_configure(void);

/* Overrides for discovery. A null text restores the default document. */
ZK_EXPORT void zk_fake_set_targets(const char* targets_json);
ZK_EXPORT void zk_fake_set_versions(const char* versions_json);
/* What zk_abi_version answers (default 2; the table's version word stays 2). */
ZK_EXPORT void zk_fake_set_abi_version(int32_t version);
/* What zk_backend_available answers; `reason` (may be null: nothing stored) is stored verbatim
 * when the answer is not 1. */
ZK_EXPORT void zk_fake_set_available(int32_t result, const char* reason);
/* Restores every override and clears the call log, the configuration text, the last open and the
 * table, fetch and bad-release counters. Live allocations and sessions are left as they are. */
ZK_EXPORT void zk_fake_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* ZENTRIK_FAKE_BACKEND_H */
