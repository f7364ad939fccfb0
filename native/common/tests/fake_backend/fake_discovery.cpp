// Discovery exports of the fake: version, name, availability, targets, versions and zk_free.
#include <string>

#include "fake_exports.h"
#include "json_value.h"
#include "json_writer.h"

extern "C" {

int32_t zk_abi_version(void) {
  fake::log_call("zk_abi_version");
  return fake::abi_version();
}

const char* zk_backend_name(void) {
  fake::log_call("zk_backend_name");
  return fake::engine_name();
}

int32_t zk_backend_available(char** reason) {
  fake::log_call("zk_backend_available");
  try {
    // An override decides before the targets document is read. A reason is stored when the answer
    // is not 1, the override carries a text and the caller gave somewhere to put it.
    if (auto answer = fake::available_override()) {
      if (answer->first != 1 && answer->second && reason != nullptr)
        *reason = fake::handed_text(*answer->second);
      return answer->first;
    }
    const std::string text = fake::targets_json();
    const zk::JsonValue targets = zk::parse_json(text.c_str());
    // Availability follows the targets document, so replacing it with "[]" turns the answer to 0
    // with a reason and needs no separate override.
    if (!targets.elements.empty()) return 1;
    if (reason != nullptr) {
      zk::JsonWriter w;
      w.begin_object();
      w.key("reason");
      w.string("no fake targets");
      w.end_object();
      *reason = fake::handed_text(w.take());
    }
  } catch (...) {
    // Out of memory: unusable, without a reason.
  }
  return 0;
}

char* zk_backend_targets(void) {
  fake::log_call("zk_backend_targets");
  try {
    return fake::handed_text(fake::targets_json());
  } catch (...) {
    // No exception may cross the C interface, so a failure to build the text becomes a null
    // result.
    return nullptr;
  }
}

char* zk_backend_versions(void) {
  fake::log_call("zk_backend_versions");
  try {
    return fake::handed_text(fake::versions_json());
  } catch (...) {
    return nullptr;
  }
}

void zk_free(void* memory) {
  fake::log_call("zk_free");
  fake::release(memory);
}

}  // extern "C"
