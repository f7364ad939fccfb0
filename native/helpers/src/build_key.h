/* The two tables that make up the build key, generated into the build folder from the key that
 * the build is given: a random mask and the key exclusive-or the mask. Neither table alone
 * shows the key; volatile keeps the compiler from folding them into the plain key. */
#ifndef ZENTRIK_NATIVE_BUILD_KEY_H
#define ZENTRIK_NATIVE_BUILD_KEY_H

#include <stdint.h>

extern const volatile uint8_t zkn_key_mask[32];
extern const volatile uint8_t zkn_key_masked[32];

#endif
