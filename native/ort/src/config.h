// The library's configuration document and the process-wide state of the provider-library
// registration that it steers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ep_target.h"
#include "json_value.h"

namespace zk {

struct ProviderRegistration {
  std::mutex config_mutex;            // guards ort_config and the whole registration run
  JsonValue ort_config;               // null until a configuration that parses is stored
  bool providers_registered = false;  // set when the registration starts; it never runs again
  std::vector<std::string> registered_providers;  // registration names, in order
  std::vector<std::string> registration_errors;   // one text per failure, in order
  ExtraProviderOptions extra_provider_options;    // options that go with a registered library
};

// The registration state of the process; lives until the process ends.
ProviderRegistration& provider_registration();

// What zk_ort_configure does: replaces the stored configuration with the parsed `text`, or with
// the null value when it does not parse (null reads as the empty text). Calls after the
// registration change nothing that anyone reads.
void store_config(ProviderRegistration& state, const char* text);

}  // namespace zk
