/*
 * Computes SHA-256 digests piece by piece, over memory or over a file, with the block compression
 * passed in as a function pointer. A hash runs as one start, then feeds of whatever sizes, then
 * one finish. Between calls the state carries the hash words, the total byte count and at most 63
 * bytes that do not yet fill a block. The file function wraps the same sequence around a read
 * loop. Finish overwrites the pending block and the hash words, so a state needs a new start
 * before it is used again.
 */
#include "sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

/* Files are read in pieces of this size, so that large model files never sit in memory whole. */
enum { READ_PIECE = 4 * 1024 * 1024 };

static const uint32_t initial_hash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

const uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* Here n must lie between 1 and 31: with 0 the left shift would be by 32, which C leaves
   undefined. */
static inline uint32_t rotr(uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

/* Bytes 61 62 63 80 (hex) give 0x61626380 on a host of either byte order, and the bytewise read
   needs no alignment. The casts come before the shifts because a byte of 0x80 or more would
   overflow a signed int. */
static inline uint32_t load_be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void sha256_portable_compress(uint32_t hash[8], const uint8_t* data, size_t blocks) {
  const uint32_t* k = sha256_round_constants;
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    /* Each word needs the ones 2, 7, 15 and 16 places back, so the schedule must be filled in
       ascending order. */
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      /* The moves run from h down so that each variable receives its neighbour's old value; e must
         take d + t1 before d is overwritten. */
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    /* Adding to the old words, modulo 2^32, chains this block to those before it. */
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
  }
}

int sha256_cpu_has_sha_ni(void) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  const int ssse3 = (ecx >> 9) & 1, sse41 = (ecx >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return 0;
  const int sha = (ebx >> 29) & 1;
  /* SSSE3 and SSE4.1 are required too, because sha256_ni_compress also uses their byte shuffle,
     align and blend instructions. */
  return ssse3 && sse41 && sha;
#else
  return 0;
#endif
}

Sha256Compress sha256_best_compress(void) {
  /* 0 not yet probed, 1 portable, 2 SHA extensions. Two threads may probe at once; both store
   * the same answer. */
  static atomic_int choice;
  /* Relaxed order is enough: the integer is the whole message, and no other data is published with
     it. */
  int seen = atomic_load_explicit(&choice, memory_order_relaxed);
  if (seen == 0) {
    seen = sha256_cpu_has_sha_ni() ? 2 : 1;
    atomic_store_explicit(&choice, seen, memory_order_relaxed);
  }
  return seen == 2 ? sha256_ni_compress : sha256_portable_compress;
}

void sha256_start(Sha256State* state, Sha256Compress compress) {
  memcpy(state->hash, initial_hash, sizeof initial_hash);
  state->count = 0;
  state->used = 0;
  state->compress = compress;
}

void sha256_feed(Sha256State* state, const uint8_t* data, size_t length) {
  state->count += length;
  if (state->used > 0) {
    size_t take = 64 - state->used;
    /* With 60 bytes pending and 10 fed, 4 complete the block and the other 6 start the next one. */
    if (take > length) take = length;
    memcpy(state->block + state->used, data, take);
    state->used += take;
    data += take;
    length -= take;
    if (state->used < 64) return;
    state->compress(state->hash, state->block, 1);
    state->used = 0;
  }
  size_t whole = length / 64;
  if (whole > 0) {
    state->compress(state->hash, data, whole);
    data += whole * 64;
    length -= whole * 64;
  }
  /* Fewer than 64 bytes remain and the block is empty here, so used stays below 64 and finish has
     room for its 0x80 byte. */
  if (length > 0) {
    memcpy(state->block, data, length);
    state->used = length;
  }
}

void sha256_finish(Sha256State* state, char hex_out[65]) {
  static const char digits[] = "0123456789abcdef";
  const uint64_t bits = state->count * 8;
  state->block[state->used++] = 0x80;
  /* The length needs the last 8 bytes. A 55-byte tail plus 0x80 makes 56 and still fits; a 56-byte
     tail makes 57, so this block is zero-filled and a further one carries the length. */
  if (state->used > 56) {
    memset(state->block + state->used, 0, 64 - state->used);
    state->compress(state->hash, state->block, 1);
    state->used = 0;
  }
  memset(state->block + state->used, 0, 56 - state->used);
  /* The length goes in big-endian: a 3-byte message has 24 bits, so byte 63 is 24 and bytes 56 to
     62 are 0. */
  for (int i = 0; i < 8; ++i) state->block[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
  state->compress(state->hash, state->block, 1);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) hex_out[8 * i + j] = digits[(state->hash[i] >> (28 - 4 * j)) & 0xf];
  }
  hex_out[64] = '\0';
}

int32_t sha256_file_with(const char* path, Sha256Compress compress, char hex_out[65]) {
  /* Only regular files: a pipe or a device such as /dev/zero would block or never end. The
   * open does not wait for a writer of a pipe; reads of a regular file ignore O_NONBLOCK. */
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info;
  /* The check uses the open descriptor, so it describes the very file that is read, even if the
     path is replaced meanwhile. */
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  uint8_t* buffer = malloc(READ_PIECE);
  if (buffer == NULL) {
    close(fd);
    return -1;
  }
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256State state;
  sha256_start(&state, compress);
  int failed = 0;
  for (;;) {
    ssize_t got = read(fd, buffer, READ_PIECE);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = 1;
      break;
    }
    if (got == 0) break;
    /* A short read needs no special handling, since feed accepts pieces of uneven length. */
    sha256_feed(&state, buffer, (size_t)got);
  }
  free(buffer);
  close(fd);
  if (failed) return -1;
  /* Finish runs only after a complete read, which keeps hex_out untouched on failure. */
  sha256_finish(&state, hex_out);
  return 0;
}
