/*
 * Writes the common members of a target record into an object that the caller has already opened
 * and closes itself. Each function leaves the writer ready for another key, so the caller can add
 * members of its own before or after.
 */
#include "target_record.h"

namespace zk {

void write_target_head(JsonWriter& w, std::string_view key, std::string_view role,
                       std::string_view name, std::string_view vendor,
                       const std::vector<std::string>& precisions) {
  w.key("key");
  w.string(key);
  w.key("role");
  w.string(role);
  w.key("name");
  w.string(name);
  w.key("vendor");
  w.string(vendor);
  w.key("precisions");
  w.begin_array();
  for (const std::string& precision : precisions) w.string(precision);
  w.end_array();
}

void write_target_device(JsonWriter& w, std::string_view kind, std::string_view model,
                         std::string_view id) {
  w.key("device");
  w.begin_object();
  w.key("kind");
  w.string(kind);
  w.key("model");
  w.string(model);
  w.key("id");
  w.string(id);
  w.end_object();
}

}  // namespace zk
