/* SHA-256 compression with the x86 SHA extensions. The hash words travel in two registers in
 * the order the instructions want (ABEF and CDGH); each sha256rnds2 does two rounds, and
 * sha256msg1/sha256msg2 extend the message schedule four words at a time. */
#include "sha256.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

/* Four rounds with schedule words `w` (already in host order) and constants of group `g`. */
#define FOUR_ROUNDS(w, g)                                                                     \
  do {                                                                                        \
    __m128i kw = _mm_add_epi32(                                                               \
        (w), _mm_loadu_si128((const __m128i*)(const void*)&sha256_round_constants[4 * (g)])); \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);                                             \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0e));                    \
  } while (0)

/* The next four schedule words from the previous sixteen (w0 oldest, w3 newest). */
#define NEXT_WORDS(w0, w1, w2, w3) \
  _mm_sha256msg2_epu32(            \
      _mm_add_epi32(_mm_sha256msg1_epu32((w0), (w1)), _mm_alignr_epi8((w3), (w2), 4)), (w3))

SHA_TARGET void sha256_ni_compress(uint32_t hash[8], const uint8_t* data, size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128((const __m128i*)(const void*)&hash[0]);
  __m128i hgfe = _mm_loadu_si128((const __m128i*)(const void*)&hash[4]);
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i w0 =
        _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(const void*)(data + 0)), byte_swap);
    __m128i w1 =
        _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(const void*)(data + 16)), byte_swap);
    __m128i w2 =
        _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(const void*)(data + 32)), byte_swap);
    __m128i w3 =
        _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(const void*)(data + 48)), byte_swap);
    FOUR_ROUNDS(w0, 0);
    FOUR_ROUNDS(w1, 1);
    FOUR_ROUNDS(w2, 2);
    FOUR_ROUNDS(w3, 3);
    /* Groups 4 to 15: each new group of words replaces the oldest. */
    w0 = NEXT_WORDS(w0, w1, w2, w3);
    FOUR_ROUNDS(w0, 4);
    w1 = NEXT_WORDS(w1, w2, w3, w0);
    FOUR_ROUNDS(w1, 5);
    w2 = NEXT_WORDS(w2, w3, w0, w1);
    FOUR_ROUNDS(w2, 6);
    w3 = NEXT_WORDS(w3, w0, w1, w2);
    FOUR_ROUNDS(w3, 7);
    w0 = NEXT_WORDS(w0, w1, w2, w3);
    FOUR_ROUNDS(w0, 8);
    w1 = NEXT_WORDS(w1, w2, w3, w0);
    FOUR_ROUNDS(w1, 9);
    w2 = NEXT_WORDS(w2, w3, w0, w1);
    FOUR_ROUNDS(w2, 10);
    w3 = NEXT_WORDS(w3, w0, w1, w2);
    FOUR_ROUNDS(w3, 11);
    w0 = NEXT_WORDS(w0, w1, w2, w3);
    FOUR_ROUNDS(w0, 12);
    w1 = NEXT_WORDS(w1, w2, w3, w0);
    FOUR_ROUNDS(w1, 13);
    w2 = NEXT_WORDS(w2, w3, w0, w1);
    FOUR_ROUNDS(w2, 14);
    w3 = NEXT_WORDS(w3, w0, w1, w2);
    FOUR_ROUNDS(w3, 15);
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128((__m128i*)(void*)&hash[0], _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128((__m128i*)(void*)&hash[4], _mm_alignr_epi8(dchg, feba, 8));
}

#else

/* Without the SHA extensions the portable compression is the only one; sha256_best_compress
 * never selects this. */
void sha256_ni_compress(uint32_t hash[8], const uint8_t* data, size_t blocks) {
  sha256_portable_compress(hash, data, blocks);
}

#endif
