/* The stateless exports: interface version, hashing, the monotonic clock and free disk space. */
#include <stdint.h>
#include <sys/statvfs.h>
#include <time.h>

#include "sha256.h"
#include "zkn_api.h"

int32_t zkn_abi_version(void) {
  return 1;
}

void zkn_sha256_bytes(const uint8_t* data, size_t length, char* hex_out) {
  Sha256State state;
  sha256_start(&state, sha256_best_compress());
  sha256_feed(&state, data, length);
  sha256_finish(&state, hex_out);
}

int32_t zkn_sha256_file(const char* path, char* hex_out) {
  return sha256_file_with(path, sha256_best_compress(), hex_out);
}

int64_t zkn_monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int64_t zkn_free_bytes(const char* path) {
  struct statvfs volume;
  if (statvfs(path, &volume) != 0) return -1;
  /* f_bavail honours the blocks reserved for the superuser, as "free to the caller" asks. */
  const uint64_t block = volume.f_frsize;
  const uint64_t blocks = volume.f_bavail;
  if (block != 0 && blocks > (uint64_t)INT64_MAX / block) return INT64_MAX;
  return (int64_t)(blocks * block);
}
