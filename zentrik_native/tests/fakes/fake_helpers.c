/* Stand-ins for the helper library, built in several variants by compile definitions:
 *   FAKE_VERSION        what zkn_abi_version answers; 0 leaves the export out
 *   FAKE_KILL           1 exports zkn_kill_with_parent (a required export)
 *   FAKE_OPTIONAL       1 exports zkn_free_bytes and zkn_build_key
 * Tests steer the answers with zkfake_set_answers and read what was asked through the other
 * zkfake_* functions. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static int32_t version_calls;
static int32_t last_pid;
static int64_t free_answer = 4096;
static int32_t key_answer = 32;
static int32_t hash_answer;

EXPORT void zkfake_set_answers(int64_t free_bytes, int32_t key_result, int32_t hash_result) {
  free_answer = free_bytes;
  key_answer = key_result;
  hash_answer = hash_result;
}

EXPORT int32_t zkfake_version_calls(void) {
  return version_calls;
}

EXPORT int32_t zkfake_last_pid(void) {
  return last_pid;
}

#if FAKE_VERSION
EXPORT int32_t zkn_abi_version(void) {
  ++version_calls;
  return FAKE_VERSION;
}
#endif

EXPORT void zkn_sha256_bytes(const uint8_t* data, size_t length, char* hex_out) {
  (void)data;
  (void)length;
  memset(hex_out, '0', 64);
  hex_out[64] = '\0';
}

EXPORT int32_t zkn_sha256_file(const char* path, char* hex_out) {
  (void)path;
  if (hash_answer != 0) return hash_answer;
  for (int i = 0; i < 64; ++i) hex_out[i] = "0123456789abcdef"[i % 16];
  hex_out[64] = 'X'; /* the binding reads the first 64 bytes only */
  return 0;
}

EXPORT int64_t zkn_monotonic_ns(void) {
  return 1;
}

#if FAKE_KILL
EXPORT int32_t zkn_kill_with_parent(int32_t process_id) {
  last_pid = process_id;
  return 0;
}
#endif

#if FAKE_OPTIONAL
EXPORT int64_t zkn_free_bytes(const char* path) {
  (void)path;
  return free_answer;
}

EXPORT int32_t zkn_build_key(uint8_t* key_out) {
  for (int i = 0; i < 32; ++i) key_out[i] = (uint8_t)(0xc0 + i);
  return key_answer;
}
#endif
