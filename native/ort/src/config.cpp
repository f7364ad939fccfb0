/*
 * Holds the process's single registration state and replaces its configuration under the mutex,
 * with parsing done before locking.
 */
#include "config.h"

namespace zk {

ProviderRegistration& provider_registration() {
  static ProviderRegistration state;
  return state;
}

void store_config(ProviderRegistration& state, const char* text) {
  bool ok = false;
  JsonValue parsed = parse_json(text, &ok);
  std::lock_guard<std::mutex> lock(state.config_mutex);
  state.ort_config = ok ? std::move(parsed) : JsonValue();
}

}  // namespace zk
