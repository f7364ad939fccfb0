/*
 * Combines both tables by exclusive-or into the caller's buffer of 32 bytes.
 */
#include "build_key.h"

#include "zkn_api.h"

int32_t zkn_build_key(uint8_t* key_out) {
  for (int i = 0; i < 32; ++i) key_out[i] = (uint8_t)(zkn_key_masked[i] ^ zkn_key_mask[i]);
  return 32;
}
