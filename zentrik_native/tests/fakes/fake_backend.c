/* A stand-in backend library: exports zk_abi_version, and zk_get_api_<FAKE_BACKEND> when
 * FAKE_BACKEND is defined. */
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))
#define JOIN(a, b) a##b
#define TABLE_SYMBOL(backend) JOIN(zk_get_api_, backend)

EXPORT int zk_abi_version(void) {
  return 2;
}

#ifdef FAKE_BACKEND
EXPORT const void* TABLE_SYMBOL(FAKE_BACKEND)(void) {
  return NULL;
}
#endif
