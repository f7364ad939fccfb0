/* The C interface of libzentrik_native.so: the helper functions that the application and the
 * measuring worker call for file hashing, the monotonic clock, free disk space, tying a child
 * process to the caller's lifetime and the build key. Every function may be called from any
 * thread; none checks its pointers for null, and none allocates anything the caller frees. */
#ifndef ZENTRIK_NATIVE_ZKN_API_H
#define ZENTRIK_NATIVE_ZKN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZKN_EXPORT __attribute__((visibility("default")))

/* The interface version of this library: 1. */
ZKN_EXPORT int32_t zkn_abi_version(void);

/* Writes the SHA-256 of `length` bytes at `data` to `hex_out` as 64 lowercase hexadecimal
 * digits and a NUL (65 bytes). */
ZKN_EXPORT void zkn_sha256_bytes(const uint8_t* data, size_t length, char* hex_out);

/* Hashes the file at the UTF-8 `path` in 4 MiB reads. 0 and the 65-byte digest text in
 * `hex_out`; -1 on any failure, with `hex_out` untouched. */
ZKN_EXPORT int32_t zkn_sha256_file(const char* path, char* hex_out);

/* Nanoseconds of the monotonic clock (CLOCK_MONOTONIC). */
ZKN_EXPORT int64_t zkn_monotonic_ns(void);

/* Bytes available to the calling user on the volume that holds `path`; -1 on failure. */
ZKN_EXPORT int64_t zkn_free_bytes(const char* path);

/* Ties the running process `process_id` to the caller's lifetime: when the calling process
 * ends, however it ends, that process is killed. 0 on success, -1 on failure. */
ZKN_EXPORT int32_t zkn_kill_with_parent(int32_t process_id);

/* Writes the 32-byte build key to `key_out` and returns 32. Present only in libraries built
 * with a build key. */
ZKN_EXPORT int32_t zkn_build_key(uint8_t* key_out);

#ifdef __cplusplus
}
#endif

#endif
