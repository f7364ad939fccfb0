/*
 * Narrows the variants of scored networks to the precisions that an embedded table lists for a
 * backend and target role. onLadder gets the labels from ladderLabels, which tries the provider's
 * row before the backend's own. The table is parsed on first use and shared from then on. Where it
 * has no answer, the variants come back unchanged.
 */
#include "ladder.h"

#include <algorithm>

namespace zentrik {
namespace {

constexpr const char* kLadderDocument = R"json({
  "version": 1,
  "about": "Precisions that a default run keeps for scored networks, per backend (or backend/execution provider) and target role; a backend/provider row overrides the backend row for the roles it lists.",
  "ladders": {
    "coreml": {"cpu": ["fp16", "a8w8"], "gpu": ["fp16", "a8w8"], "npu": ["fp16", "a8w8"]},
    "mlx": {"gpu": ["fp16"]},
    "onnxruntime": {"cpu": ["fp32", "a8w8"], "gpu": ["fp16"], "npu": ["fp16", "a8w8"]},
    "onnxruntime/CoreMLExecutionProvider": {"gpu": ["fp16"], "npu": ["fp16"]},
    "onnxruntime/QNNExecutionProvider": {"npu": ["a8w8", "a16w8"]},
    "litert": {"cpu": ["fp32", "a8w8"], "gpu": ["fp16"], "npu": ["a8w8"]}
  }
})json";

// None and an empty list differ: none lets ladderLabels go on to the backend row, while an empty
// list counts as an answer and stops there.
std::optional<std::vector<std::string>> rowLabels(const std::string& key, const std::string& role) {
  const Json* ladders = find(ladderDocument(), "ladders");
  const Json* row = ladders != nullptr ? find(*ladders, key) : nullptr;
  const Json* labels = row != nullptr ? find(*row, role) : nullptr;
  if (labels == nullptr || !labels->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& label : *labels)
    if (label.is_string()) out.push_back(label.get<std::string>());
  return out;
}

}  // namespace

const Json& ladderDocument() {
  static const Json document = Json::parse(kLadderDocument);
  return document;
}

// Fallback works per role: onnxruntime with the QNNExecutionProvider gets a8w8 and a16w8 on npu,
// but on cpu, which that row lacks, fp32 and a8w8 from the plain onnxruntime row.
std::optional<std::vector<std::string>> ladderLabels(const Backend& backend, const Target& target) {
  const Json* ep = find(target.options, "ep");
  if (ep != nullptr && ep->is_string())
    if (auto labels = rowLabels(backend.name() + "/" + ep->get<std::string>(), target.role))
      return labels;
  return rowLabels(backend.name(), target.role);
}

std::vector<Variant> onLadder(const Workload& workload, const Backend& backend,
                              const Target& target, const std::vector<Variant>& variants) {
  if (workload.kind == "peak" || !workload.scored) return variants;
  const std::optional<std::vector<std::string>> labels = ladderLabels(backend, target);
  if (!labels) return variants;
  std::vector<Variant> kept;
  for (const Variant& v : variants)
    if (std::find(labels->begin(), labels->end(), v.precision) != labels->end()) kept.push_back(v);
  // The ladder never leaves a workload without variants: labels fp16 and a8w8 cut fp32, fp16 to
  // fp16, but a lone fp32 is kept.
  return kept.empty() ? variants : kept;
}

}  // namespace zentrik
