/*
 * Writes the JSON leaves whose spelling is the same for every writer and throws for other kinds.
 */
#include "json/json_text.h"

#include "base/errors.h"

namespace zentrik::detail {

void appendJsonLiteral(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      appendInteger(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInteger(out, value.get<uint64_t>());
      return;
    // Reals and texts end here too; appendJsonLeaf hands those to its callbacks before it calls
    // this function.
    default:
      throw ArgumentError(std::string("not JSON-serializable: ") + value.type_name());
  }
}

}  // namespace zentrik::detail
