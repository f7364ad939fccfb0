/*
 * Recognises engines whose results must stay on this machine and builds a copy of a record without
 * them. Live targets are matched by execution provider or key, while saved records are matched by
 * target id alone. sharedView first decides whether anything needs hiding, then filters targets
 * and entries and swaps in the scores that were stored for sharing.
 */
#include "run/local_only.h"

namespace zentrik {
namespace {

std::string textForm(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

bool isLocalOnlyMember(const Json& item, const char* key) {
  if (!item.is_object()) return false;
  const Json* id = find(item, key);
  // A missing id is looked up as null, whose text form "null" matches no engine in the table.
  return localOnlyOfId(id != nullptr ? *id : Json(nullptr)) != nullptr;
}

// `list` without the maps whose `key` names a local-only target; other elements stay.
Json withoutLocalOnly(const Json* list, const char* key) {
  Json out = Json::array();
  // A missing or mistyped list becomes an empty one, so the shared view has both lists whatever
  // the record held.
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list)
    if (!isLocalOnlyMember(item, key)) out.push_back(item);
  return out;
}

}  // namespace

// The table is built once and lives until the program ends, so the pointers the lookups return
// into it stay valid.
const std::vector<LocalOnlyEngine>& localOnlyEngines() {
  static const std::vector<LocalOnlyEngine> table = {{
      "trt-rtx",
      "NvTensorRTRTXExecutionProvider",
      "TensorRT for RTX",
      "NVIDIA Software License Agreement for NVIDIA TensorRT for RTX (21 April 2025)",
      "https://developer.download.nvidia.com/licenses/"
      "NVIDIA_TensorRT_RTX_License_(21Apr2025).pdf",
  }};
  return table;
}

const LocalOnlyEngine* localOnlyOf(const Target& target) {
  const Json* ep = find(target.options, "ep");
  for (const LocalOnlyEngine& engine : localOnlyEngines()) {
    if (ep != nullptr && ep->is_string() && ep->get<std::string>() == engine.ep) return &engine;
    // For role "gpu" this gives "trt-rtx-gpu": the keys "trt-rtx-gpu" and "trt-rtx-gpu-1" match,
    // but "trt-rtx-gpus" does not, because a longer key must continue with a dash.
    const std::string own = engine.id + "-" + target.role;
    if (target.key == own || target.key.starts_with(own + "-")) return &engine;
  }
  return nullptr;
}

const LocalOnlyEngine* localOnlyOfId(const Json& id) {
  // Only the part after the first colon is compared, so "onnxruntime:trt-rtx-gpu" is tested as
  // "trt-rtx-gpu"; an id without a colon is tested whole. No role is known here, so any text after
  // the engine's dash is accepted.
  std::string text = textForm(id);
  size_t colon = text.find(':');
  if (colon != std::string::npos) text = text.substr(colon + 1);
  for (const LocalOnlyEngine& engine : localOnlyEngines())
    if (text.starts_with(engine.id + "-")) return &engine;
  return nullptr;
}

bool hasLocalOnly(const Json& record) {
  const Json* targets = find(record, "targets");
  if (targets == nullptr || !targets->is_array()) return false;
  for (const Json& t : *targets)
    if (isLocalOnlyMember(t, "id")) return true;
  return false;
}

Json sharedView(const Json& record) {
  const Json* shared = find(record, "shared_scores");
  // Stored shared scores alone are enough to build the view, even if no target is local-only; a
  // null there counts as absent.
  if (!hasLocalOnly(record) && (shared == nullptr || shared->is_null())) return record;

  Json out = Json::object();
  for (const auto& [key, value] : record.items()) {
    // These members describe the local-only results or are moved to their ordinary names below, so
    // they are not copied under their own keys.
    if (key == "local_only" || key == "shared_scores" || key == "shared_comparable" ||
        key == "shared_not_comparable_because")
      continue;
    out[key] = value;
  }
  out["targets"] = withoutLocalOnly(find(record, "targets"), "id");
  out["entries"] = withoutLocalOnly(find(record, "entries"), "target");
  if (shared != nullptr && shared->is_object()) {
    out["scores"] = *shared;
    const Json* comparable = find(record, "shared_comparable");
    const Json* because = find(record, "shared_not_comparable_because");
    out["comparable"] = comparable != nullptr ? *comparable : Json(nullptr);
    out["not_comparable_because"] = because != nullptr ? *because : Json(nullptr);
  } else {
    // Without a shared score the record's own scores were computed with the local-only results, so
    // they are blanked, not passed on.
    out["scores"] = nullptr;
    out["comparable"] = false;
    out["not_comparable_because"] = Json::array({"local-only results without a shared score"});
  }
  return out;
}

}  // namespace zentrik
