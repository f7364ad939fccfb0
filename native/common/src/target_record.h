// The members of a target record that every backend library's targets document writes alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_writer.h"

namespace zk {

// The record's first members, inside its open object: "key", "role", "name", "vendor" and the
// "precisions" list.
void write_target_head(JsonWriter& w, std::string_view key, std::string_view role,
                       std::string_view name, std::string_view vendor,
                       const std::vector<std::string>& precisions);

// The record's "device" member: {"kind", "model", "id"}.
void write_target_device(JsonWriter& w, std::string_view kind, std::string_view model,
                         std::string_view id);

}  // namespace zk
