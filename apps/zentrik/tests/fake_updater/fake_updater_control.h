// The controls of the updater test library, looked up by the tests in the same loaded copy the
// bridge uses (a second load of one path gives the same library).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every recorded call and registered callback and accepts keys again.
void zkfake_updater_reset(void);
// Every call of the updater's interface since the last reset, one line each, in order:
// "<export without win_sparkle_>(<arguments joined with ", ">)". The text stays valid until the
// next control call.
const char* zkfake_updater_log(void);
// Makes win_sparkle_set_eddsa_public_key refuse (answer 0) from now on when `refuse` is not 0.
void zkfake_updater_refuse_key(int refuse);
// Calls the callback registered through win_sparkle_set_<name>_callback on a thread of the
// library's own and waits for it; the callback's answer (1 for those without one), or -1 when
// none is registered.
int zkfake_updater_fire(const char* name);

#ifdef __cplusplus
}
#endif
