/* SHA-256 (FIPS 180-4) with a compression function chosen at run time: the x86 SHA extensions
 * where the processor has them, portable C everywhere else. */
#ifndef ZENTRIK_NATIVE_SHA256_H
#define ZENTRIK_NATIVE_SHA256_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compresses `blocks` consecutive 64-byte blocks at `data` into the eight hash words. */
typedef void (*Sha256Compress)(uint32_t hash[8], const uint8_t* data, size_t blocks);

/* One running hash: hash words, bytes fed so far, and the partly filled block. */
typedef struct Sha256State {
  uint32_t hash[8];
  uint64_t count;
  uint8_t block[64];
  size_t used;
  Sha256Compress compress;
} Sha256State;

/* The 64 round constants of FIPS 180-4. */
extern const uint32_t sha256_round_constants[64];

void sha256_portable_compress(uint32_t hash[8], const uint8_t* data, size_t blocks);

/* The SHA-extension compression; call it only when sha256_cpu_has_sha_ni() says so. */
void sha256_ni_compress(uint32_t hash[8], const uint8_t* data, size_t blocks);

/* True when this processor offers the SHA extensions (with SSSE3 and SSE4.1). */
int sha256_cpu_has_sha_ni(void);

/* The fastest compression this processor runs. */
Sha256Compress sha256_best_compress(void);

void sha256_start(Sha256State* state, Sha256Compress compress);

/* Feeds bytes: completes a partly filled block first, compresses whole blocks straight from
 * `data`, and keeps the rest for the next call. */
void sha256_feed(Sha256State* state, const uint8_t* data, size_t length);

/* Pads, compresses the last blocks and writes the digest as 64 lowercase hex digits and a NUL. */
void sha256_finish(Sha256State* state, char hex_out[65]);

/* Hashes a file with the given compression; 0 on success, -1 (hex_out untouched) on failure. */
int32_t sha256_file_with(const char* path, Sha256Compress compress, char hex_out[65]);

#ifdef __cplusplus
}
#endif

#endif
