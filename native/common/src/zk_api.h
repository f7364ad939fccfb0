/*
 * The binary interface that every Zentrik backend library offers: plain C exports, plain records,
 * NUL-terminated UTF-8 texts, JSON texts for everything structured and integer status codes.
 * Usable from C11 and C++; the layout of every record is checked at compile time below.
 *
 * Memory: every text and array a library returns (documents, error texts, latency arrays, tensor
 * lists) comes from that library's malloc and goes back through the same library's zk_free or
 * zk_tensors_free. Only the engine name of zk_backend_name is static. Inputs stay the caller's.
 * Out-pointers: the caller sets them to null; a library writes one only when it has something to
 * store and never clears it. Error texts come only with statuses other than 0 and 3.
 */
#ifndef ZENTRIK_ZK_API_H
#define ZENTRIK_ZK_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ZK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Marks a function as exported from a library built with hidden visibility. */
#define ZK_EXPORT __attribute__((visibility("default")))

/* The interface version this header describes; zk_abi_version and the table's first word. */
#define ZK_ABI_VERSION 2

/* Element-type codes (signed 32-bit). No other code is valid. */
typedef int32_t ZkDtype;
enum {
  ZK_DTYPE_FLOAT32 = 0,  /* 4 bytes */
  ZK_DTYPE_FLOAT16 = 1,  /* 2 bytes, IEEE half as its bit pattern */
  ZK_DTYPE_BFLOAT16 = 2, /* 2 bytes; only ever in outputs */
  ZK_DTYPE_INT8 = 3,     /* 1 byte */
  ZK_DTYPE_UINT8 = 4,    /* 1 byte */
  ZK_DTYPE_INT16 = 5,    /* 2 bytes */
  ZK_DTYPE_INT32 = 6,    /* 4 bytes */
  ZK_DTYPE_INT64 = 7,    /* 8 bytes */
  ZK_DTYPE_BOOL = 8      /* 1 byte per element, 0 or 1 */
};

/* Status codes (signed 32-bit) of the session functions. */
typedef int32_t ZkStatus;
enum {
  ZK_STATUS_OK = 0,           /* success; every result out-pointer is written */
  ZK_STATUS_FAILED = 1,       /* failure; error text when the error pointer is not null */
  ZK_STATUS_UNSUPPORTED = 2,  /* not supported by this backend; error text as for 1 */
  ZK_STATUS_STOPPED = 3,      /* the stop word was set or the progress callback said stop */
  ZK_STATUS_BAD_ARGUMENTS = 4 /* bad arguments; error text as for 1 */
};

/* One tensor: 40 bytes, little-endian, 64-bit pointers. */
typedef struct zk_tensor {
  char* name;     /* NUL-terminated UTF-8 tensor name */
  int32_t dtype;  /* ZkDtype */
  int32_t ndim;   /* number of dimensions, 0 for a scalar */
  int64_t* shape; /* ndim dimensions, outermost first */
  void* data;     /* the elements, packed, row-major, little-endian */
  int64_t nbytes; /* length of data in bytes: element count times element width */
} zk_tensor;

/* A list of tensors: 16 bytes (4 bytes of padding after count). */
typedef struct zk_tensors {
  zk_tensor* items; /* count consecutive records */
  int32_t count;
} zk_tensors;

/* Progress of the timed loop: called on the calling thread with fractions in [0, 1] that never
 * decrease; a non-zero answer stops the loop, except on the final call with exactly 1.0. */
typedef int32_t (*zk_progress_fn)(void* user, double fraction);

/* Signatures of the sixteen functions of the table, in slot order. */
typedef int32_t (*zk_abi_version_fn)(void);
typedef const char* (*zk_backend_name_fn)(void);
typedef int32_t (*zk_backend_available_fn)(char** reason);
typedef char* (*zk_backend_targets_fn)(void);
typedef char* (*zk_backend_versions_fn)(void);
typedef void* (*zk_session_open_fn)(const char* target_key, const char* variant_json,
                                    const char* options_json, char** err);
typedef ZkStatus (*zk_session_io_spec_fn)(void* session, char** io_spec);
typedef ZkStatus (*zk_session_predict_fn)(void* session, const zk_tensors* inputs,
                                          zk_tensors* outputs, char** err);
typedef ZkStatus (*zk_session_predict_batch_fn)(void* session, const zk_tensors* inputs,
                                                int32_t batch, zk_tensors* outputs, char** err);
typedef ZkStatus (*zk_session_timed_loop_fn)(void* session, const zk_tensors* sets,
                                             int32_t set_count, const char* config_json,
                                             const int32_t* keep, int32_t keep_count,
                                             const int32_t* stop, zk_progress_fn progress,
                                             void* user, double** latencies, int32_t* latency_count,
                                             char** kept_json, zk_tensors** kept, char** err);
typedef ZkStatus (*zk_session_concurrency_probe_fn)(void* session, const zk_tensors* inputs,
                                                    int32_t streams, int32_t runs,
                                                    const int32_t* stop, double* ips, char** err);
typedef ZkStatus (*zk_session_contention_probe_fn)(void* session, void* rival,
                                                   const zk_tensors* inputs,
                                                   const zk_tensors* rival_inputs, int32_t runs,
                                                   const int32_t* stop, double* ips,
                                                   double* rival_ips, char** err);
typedef char* (*zk_session_placement_fn)(void* session);
typedef void (*zk_session_close_fn)(void* session);
typedef void (*zk_free_fn)(void* memory);
typedef void (*zk_tensors_free_fn)(zk_tensors* list, int32_t free_list);

/* The function table: 136 bytes, a constant of the library that the caller neither changes nor
 * frees. version holds ZK_ABI_VERSION; the sixteen slots hold the library's exports below. */
typedef struct zk_backend_api {
  uint64_t version;
  zk_abi_version_fn abi;
  zk_backend_name_fn backend_name;
  zk_backend_available_fn backend_available;
  zk_backend_targets_fn backend_targets;
  zk_backend_versions_fn backend_versions;
  zk_session_open_fn session_open;
  zk_session_io_spec_fn session_io_spec;
  zk_session_predict_fn session_predict;
  zk_session_predict_batch_fn session_predict_batch;
  zk_session_timed_loop_fn session_timed_loop;
  zk_session_concurrency_probe_fn session_concurrency_probe;
  zk_session_contention_probe_fn session_contention_probe;
  zk_session_placement_fn session_placement;
  zk_session_close_fn session_close;
  zk_free_fn free;
  zk_tensors_free_fn tensors_free;
} zk_backend_api;

/* The table getter of a library: zk_get_api_<engine name>. */
typedef const zk_backend_api* (*zk_get_api_fn)(void);
/* A configuration export: one JSON text (null reads as "{}"), no result. */
typedef void (*zk_configure_fn)(const char* config_json);

/* The sixteen exports, under the same names in every backend library. */
ZK_EXPORT int32_t zk_abi_version(void);
ZK_EXPORT const char* zk_backend_name(void);
ZK_EXPORT int32_t zk_backend_available(char** reason);
ZK_EXPORT char* zk_backend_targets(void);
ZK_EXPORT char* zk_backend_versions(void);
ZK_EXPORT void* zk_session_open(const char* target_key, const char* variant_json,
                                const char* options_json, char** err);
ZK_EXPORT ZkStatus zk_session_io_spec(void* session, char** io_spec);
ZK_EXPORT ZkStatus zk_session_predict(void* session, const zk_tensors* inputs, zk_tensors* outputs,
                                      char** err);
ZK_EXPORT ZkStatus zk_session_predict_batch(void* session, const zk_tensors* inputs, int32_t batch,
                                            zk_tensors* outputs, char** err);
ZK_EXPORT ZkStatus zk_session_timed_loop(void* session, const zk_tensors* sets, int32_t set_count,
                                         const char* config_json, const int32_t* keep,
                                         int32_t keep_count, const int32_t* stop,
                                         zk_progress_fn progress, void* user, double** latencies,
                                         int32_t* latency_count, char** kept_json,
                                         zk_tensors** kept, char** err);
ZK_EXPORT ZkStatus zk_session_concurrency_probe(void* session, const zk_tensors* inputs,
                                                int32_t streams, int32_t runs, const int32_t* stop,
                                                double* ips, char** err);
ZK_EXPORT ZkStatus zk_session_contention_probe(void* session, void* rival, const zk_tensors* inputs,
                                               const zk_tensors* rival_inputs, int32_t runs,
                                               const int32_t* stop, double* ips, double* rival_ips,
                                               char** err);
ZK_EXPORT char* zk_session_placement(void* session);
ZK_EXPORT void zk_session_close(void* session);
ZK_EXPORT void zk_free(void* memory);
ZK_EXPORT void zk_tensors_free(zk_tensors* list, int32_t free_list);

/* Exports outside the table, each offered only by the library it names. */
ZK_EXPORT const zk_backend_api* zk_get_api_onnxruntime(void);
ZK_EXPORT const zk_backend_api* zk_get_api_cublaslt(void);
ZK_EXPORT const zk_backend_api* zk_get_api_litert(void);
ZK_EXPORT void zk_ort_configure(const char* config_json);
ZK_EXPORT char* zk_ort_cache_memo(const char* run_id);
ZK_EXPORT char* zk_ort_number_cards(const char* rows);
ZK_EXPORT void zk_cublaslt_configure(const char* config_json);

/* Width in bytes of an element-type code, 0 for a code that is not valid. */
static inline int32_t zk_dtype_width(int32_t dtype) {
  switch (dtype) {
    case ZK_DTYPE_FLOAT32:
      return 4;
    case ZK_DTYPE_FLOAT16:
      return 2;
    case ZK_DTYPE_BFLOAT16:
      return 2;
    case ZK_DTYPE_INT8:
      return 1;
    case ZK_DTYPE_UINT8:
      return 1;
    case ZK_DTYPE_INT16:
      return 2;
    case ZK_DTYPE_INT32:
      return 4;
    case ZK_DTYPE_INT64:
      return 8;
    case ZK_DTYPE_BOOL:
      return 1;
    default:
      return 0;
  }
}

/* Reads the caller's stop word: an atomic 32-bit load, non-zero asks to stop; null never stops. */
static inline int zk_stop_requested(const int32_t* stop) {
  return stop != NULL && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0;
}

/* The layout is part of the interface: 64-bit pointers, the sizes and offsets below. */
ZK_STATIC_ASSERT(sizeof(void*) == 8, "the interface needs 64-bit pointers");
ZK_STATIC_ASSERT(sizeof(double) == 8, "double must be a 64-bit IEEE float");
ZK_STATIC_ASSERT(sizeof(zk_progress_fn) == 8, "function pointers are 8 bytes");

ZK_STATIC_ASSERT(sizeof(zk_tensor) == 40, "zk_tensor is 40 bytes");
ZK_STATIC_ASSERT(offsetof(zk_tensor, name) == 0, "zk_tensor.name at 0");
ZK_STATIC_ASSERT(offsetof(zk_tensor, dtype) == 8, "zk_tensor.dtype at 8");
ZK_STATIC_ASSERT(offsetof(zk_tensor, ndim) == 12, "zk_tensor.ndim at 12");
ZK_STATIC_ASSERT(offsetof(zk_tensor, shape) == 16, "zk_tensor.shape at 16");
ZK_STATIC_ASSERT(offsetof(zk_tensor, data) == 24, "zk_tensor.data at 24");
ZK_STATIC_ASSERT(offsetof(zk_tensor, nbytes) == 32, "zk_tensor.nbytes at 32");

ZK_STATIC_ASSERT(sizeof(zk_tensors) == 16, "zk_tensors is 16 bytes");
ZK_STATIC_ASSERT(offsetof(zk_tensors, items) == 0, "zk_tensors.items at 0");
ZK_STATIC_ASSERT(offsetof(zk_tensors, count) == 8, "zk_tensors.count at 8");

ZK_STATIC_ASSERT(sizeof(zk_backend_api) == 136, "zk_backend_api is 136 bytes");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, version) == 0, "version at 0");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, abi) == 8, "abi at 8");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, backend_name) == 16, "backend_name at 16");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, backend_available) == 24, "backend_available at 24");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, backend_targets) == 32, "backend_targets at 32");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, backend_versions) == 40, "backend_versions at 40");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_open) == 48, "session_open at 48");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_io_spec) == 56, "session_io_spec at 56");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_predict) == 64, "session_predict at 64");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_predict_batch) == 72,
                 "session_predict_batch at 72");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_timed_loop) == 80, "session_timed_loop at 80");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_concurrency_probe) == 88,
                 "session_concurrency_probe at 88");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_contention_probe) == 96,
                 "session_contention_probe at 96");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_placement) == 104, "session_placement at 104");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, session_close) == 112, "session_close at 112");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, free) == 120, "free at 120");
ZK_STATIC_ASSERT(offsetof(zk_backend_api, tensors_free) == 128, "tensors_free at 128");

ZK_STATIC_ASSERT(sizeof(ZkDtype) == 4 && (ZkDtype)-1 < 0, "ZkDtype is signed 32-bit");
ZK_STATIC_ASSERT(sizeof(ZkStatus) == 4 && (ZkStatus)-1 < 0, "ZkStatus is signed 32-bit");

#ifdef __cplusplus
}
#endif

#endif /* ZENTRIK_ZK_API_H */
