#include "run/history.h"

#include <cmath>
#include <filesystem>

#include "base/atomic_write.h"
#include "json/json_parse.h"

namespace zentrik {
namespace {

bool isScoreValue(const Json* v) {
  if (v == nullptr || v->is_null()) return true;
  return isNumber(*v) && std::isfinite(asDouble(*v));
}

}  // namespace

std::string historyPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "history_v2.json").string();
}

Json loadHistory(const std::string& dataDir) {
  Json items = Json::array();
  Json decoded;
  try {
    decoded = decodeJson(readFile(historyPath(dataDir)));
  } catch (const std::exception&) {
    return items;
  }
  if (!decoded.is_array()) return items;
  for (Json& item : decoded) {
    if (!item.is_object()) continue;
    if (!isScoreValue(find(item, "npu")) || !isScoreValue(find(item, "gpu")) ||
        !isScoreValue(find(item, "cpu")))
      continue;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace zentrik
