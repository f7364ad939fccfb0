/*
 * Turns the target maps of a plan or result record into processing units and derives the text and
 * scores shown for them. Each target with a known role gets a key from unitOf; unitsOf gathers
 * equal keys into named units, unitByTarget ties target ids to those units, and unitViews joins
 * them with the record's scores. Everything is recomputed from the record on each call, and the
 * only shared state is a few constant tables and one empty map. Missing or mistyped sections are
 * read as empty maps, so a sparse record gives shorter results.
 */
#include "suite/engines.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "suite/target.h"

namespace zentrik {
namespace {

struct KindInfo {
  const char* kind;
  const char* label;
};
constexpr KindInfo kKinds[] = {
    {"cpu", "CPU"}, {"igpu", "iGPU"}, {"gpu", "GPU"}, {"dgpu", "dGPU"}, {"npu", "NPU"}};

// The index in kKinds is also the display rank: "cpu" sorts first, "npu" is 4, and an unknown kind
// gets 5 and sorts last. The 5 here and in kindLabel is the length of the table, so a new row
// means changing all of them.
int kindPosition(const std::string& kind) {
  for (int i = 0; i < 5; ++i)
    if (kind == kKinds[i].kind) return i;
  return 5;
}

std::string kindLabel(const std::string& kind) {
  int i = kindPosition(kind);
  return i < 5 ? kKinds[i].label : kind;
}

// A role is coarser than a kind: "igpu" and "dgpu" are refused here, as they come from the device
// map. Code that reads the role without a null check relies on this test having passed.
bool isRole(const Json* role) {
  if (role == nullptr || !role->is_string()) return false;
  const std::string& r = role->get_ref<const std::string&>();
  return r == "cpu" || r == "gpu" || r == "npu";
}

// Returns a reference either into the caller's map or to one shared empty map, so the record must
// outlive the result.
const Json& mapOr(const Json* value) {
  static const Json empty = Json::object();
  return value != nullptr && value->is_object() ? *value : empty;
}

const Json& mapMember(const Json& map, const char* key) {
  return mapOr(find(map, key));
}

// The pointers lead into the record and hold only while it is alive and unchanged. Entries that
// are no maps are dropped.
std::vector<const Json*> targetMaps(const Json& record) {
  std::vector<const Json*> out;
  const Json* targets = find(record, "targets");
  if (targets == nullptr || !targets->is_array()) return out;
  for (const Json& t : *targets)
    if (t.is_object()) out.push_back(&t);
  return out;
}

std::optional<TargetDevice> deviceOf(const Json& target) {
  const Json* device = find(target, "device");
  return device != nullptr ? TargetDevice::fromJson(*device) : std::nullopt;
}

// Call only after isRole has accepted the target's role, because the result of find is
// dereferenced unchecked.
std::string unitKeyOf(const Json& target) {
  return unitOf(find(target, "role")->get<std::string>(), deviceOf(target));
}

// The integer after the last "#" of a unit id; 0 without one or when it is not an integer.
int64_t cardNumber(const std::string& id) {
  size_t hash = id.rfind('#');
  if (hash == std::string::npos) return 0;
  std::string_view digits(id);
  digits.remove_prefix(hash + 1);
  // std::from_chars accepts a minus sign but no plus sign, so "#+2" needs this step to give 2.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be a number: for "#2a" parsing stops before the "a" and the result is 0. A
  // value too large for int64_t sets ec and gives 0 too.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return n;
}

std::optional<double> topsOf(const Json& map) {
  const Json* tops = find(map, "tops");
  if (tops == nullptr || !isNumber(*tops)) return std::nullopt;
  return asDouble(*tops);
}

// The search goes on from where the last match was cut out, so the scan never moves backwards. The
// word must not be empty, since an empty match would never end the loop.
void removeAll(std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at))
    text.erase(at, word.size());
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

const Unit* findUnit(const UnitsByTarget& units, const std::string& targetId) {
  for (const auto& [id, unit] : units)
    if (id == targetId) return &unit;
  return nullptr;
}

std::string cardGroupOf(const std::string& id) {
  size_t hash = id.rfind('#');
  return hash == std::string::npos ? id : id.substr(0, hash);
}

std::string shortModel(const std::string& model) {
  // The marks have to go first: "Intel(R) X Graphics" contains no "Intel " until "(R)" is removed;
  // then it becomes "Intel X Graphics", "X Graphics" and at last "X". Matching is case-sensitive.
  std::string s = model;
  for (const char* word : {"(R)", "(TM)", "(tm)", "NVIDIA ", "GeForce ", "Intel ", "AMD ",
                           "Qualcomm ", " Graphics", " GPU", " (WDDM)"})
    removeAll(s, word);
  std::string folded;
  bool space = false;
  // A run of white space is only remembered, and written as one space when another character
  // follows. Leading and trailing space therefore never reaches the result.
  for (char c : s) {
    if (isSpace(c)) {
      space = true;
      continue;
    }
    if (space && !folded.empty()) folded += ' ';
    space = false;
    folded += c;
  }
  // A model made up of vendor words alone would vanish, so "NVIDIA " falls back to "NVIDIA".
  return folded.empty() ? trim(model) : folded;
}

// Works in three passes: collect units in order of first appearance, sort them, then name them.
// Naming comes last because the number in a name depends on how many units share the kind and on
// their sorted order.
std::vector<Unit> unitsOf(const Json& targets, bool groupCards) {
  struct Pending {
    std::string id;
    std::string kind;
    std::string model;
    std::set<std::string> members;
  };
  std::vector<Pending> units;
  if (targets.is_array()) {
    for (const Json& t : targets) {
      if (!isRole(find(t, "role"))) continue;
      const std::string role = find(t, "role")->get<std::string>();
      const std::optional<TargetDevice> device = deviceOf(t);
      const std::string key = unitOf(role, device);
      const std::string id = groupCards ? cardGroupOf(key) : key;
      const std::string kind = device ? device->kind : role;
      // A CPU target gets no model here even if its device has one; unitByTarget fills it in from
      // the record's processor name.
      const std::string model =
          device && !device->model.empty() && role != "cpu" ? shortModel(device->model) : "";
      auto it =
          std::find_if(units.begin(), units.end(), [&](const Pending& u) { return u.id == id; });
      if (it == units.end()) {
        units.push_back({id, kind, model, {}});
        it = units.end() - 1;
      } else if (it->model.empty() && !model.empty()) {
        // A unit opened by a target without a model takes kind and model together from the first
        // target that has one. Models of later targets are ignored.
        it->kind = kind;
        it->model = model;
      }
      // The full key is stored, not the group id, so several targets on one card count once: keys
      // "g#1", "g#1" and "g#2" in group "g" make two members.
      it->members.insert(key);
    }
  }
  // The sort must be stable, since units with equal kind and card number are to keep their order
  // of first appearance.
  std::stable_sort(units.begin(), units.end(), [](const Pending& a, const Pending& b) {
    int ka = kindPosition(a.kind), kb = kindPosition(b.kind);
    if (ka != kb) return ka < kb;
    return cardNumber(a.id) < cardNumber(b.id);
  });
  std::vector<Unit> out;
  for (const Pending& u : units) {
    // Counts the units of this kind; the running total at the moment the unit meets itself is its
    // one-based number. Two "dgpu" units become "dGPU 1" and "dGPU 2", a lone one stays "dGPU",
    // and a lone group of two cards reads "dGPU ×2".
    int64_t total = 0, number = 0;
    for (const Pending& other : units) {
      if (other.kind != u.kind) continue;
      ++total;
      if (&other == &u) number = total;
    }
    std::string name = kindLabel(u.kind);
    if (total >= 2) name += " " + std::to_string(number);
    if (u.members.size() >= 2) name += " \u00d7" + std::to_string(u.members.size());
    out.push_back({u.id, u.kind, u.model, name});
  }
  return out;
}

std::vector<std::pair<int64_t, std::string>> cardGroups(const Json& targets) {
  struct Group {
    std::string id;
    std::string model;
    std::set<std::string> members;
  };
  std::vector<Group> groups;
  if (targets.is_array()) {
    for (const Json& t : targets) {
      if (!isRole(find(t, "role"))) continue;
      const std::string key = unitKeyOf(t);
      // A key without "#" names no numbered card, so such targets form no group.
      if (key.find('#') == std::string::npos) continue;
      const std::string id = cardGroupOf(key);
      auto it =
          std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.id == id; });
      if (it == groups.end()) {
        // The first target of a group decides its model text. A device with an empty model shows
        // its kind instead, such as "dGPU"; a target without a device leaves the text empty.
        const std::optional<TargetDevice> device = deviceOf(t);
        std::string model = device ? shortModel(device->model) : "";
        if (device && device->model.empty()) model = kindLabel(device->kind);
        groups.push_back({id, model, {}});
        it = groups.end() - 1;
      }
      it->members.insert(key);
    }
  }
  std::vector<std::pair<int64_t, std::string>> out;
  for (const Group& g : groups) out.emplace_back(static_cast<int64_t>(g.members.size()), g.model);
  return out;
}

UnitsByTarget unitByTarget(const Json& record, bool groupCards) {
  // The maps are copied into a fresh array, so that unitsOf and the loop below work on the same
  // list without the entries that are no maps.
  Json targets = Json::array();
  for (const Json* t : targetMaps(record)) targets.push_back(*t);
  const Json* cpu = find(mapMember(record, "system"), "cpu");
  const std::string cpuName = cpu != nullptr && cpu->is_string() ? cpu->get<std::string>() : "";

  std::vector<Unit> units = unitsOf(targets, groupCards);
  for (Unit& u : units)
    if (u.kind == "cpu" && u.model.empty() && !cpuName.empty()) u.model = shortModel(cpuName);

  UnitsByTarget out;
  for (const Json& t : targets) {
    const Json* id = find(t, "id");
    const Json* role = find(t, "role");
    if (id == nullptr || !id->is_string() || role == nullptr || !role->is_string()) continue;
    std::string key = unitOf(role->get<std::string>(), deviceOf(t));
    if (groupCards) key = cardGroupOf(key);
    auto unit =
        std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.id == key; });
    // unitsOf passes over targets with an unknown role, so a key may have no unit; that id is then
    // absent from the result.
    if (unit == units.end()) continue;
    const std::string targetId = id->get<std::string>();
    auto existing =
        std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == targetId; });
    // For a repeated target id the last target decides the unit, while the entry keeps the
    // position of the first.
    if (existing != out.end())
      existing->second = *unit;
    else
      out.emplace_back(targetId, *unit);
  }
  return out;
}

// Splits the id at its first ":" into backend and key. For "onnxruntime:dml-gpu-1" the key
// "dml-gpu-1" loses "-1", then "-gpu", and "dml" is looked up as "DirectML". Names that are in
// neither table come back as they are.
std::string runtimeLabel(const std::string& targetId) {
  const size_t colon = targetId.find(':');
  const std::string backend = colon == std::string::npos ? targetId : targetId.substr(0, colon);
  if (backend == "onnxruntime") {
    std::string key = colon == std::string::npos ? "" : targetId.substr(colon + 1);
    // A trailing "-cpu", "-gpu" or "-npu", optionally followed by "-<digits>", names the role.
    std::string_view rest(key);
    // The text after the last dash is cut only if it is all digits. In "trt-rtx-gpu" it is "gpu",
    // so the whole key goes on to the role test, which leaves "trt-rtx".
    size_t dash = rest.rfind('-');
    if (dash != std::string_view::npos && dash + 1 < rest.size() &&
        std::all_of(rest.begin() + dash + 1, rest.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      rest = rest.substr(0, dash);
    else
      rest = key;
    for (const char* role : {"-cpu", "-gpu", "-npu"}) {
      if (rest.ends_with(role)) {
        // The view points into key, so the new string is built before key is overwritten, and the
        // loop must end here because the view is no longer valid.
        key = std::string(rest.substr(0, rest.size() - 4));
        break;
      }
    }
    static const std::pair<const char*, const char*> eps[] = {
        {"dml", "DirectML"},      {"cuda", "CUDA"},
        {"trt-rtx", "TensorRT"},  {"openvino", "OpenVINO"},
        {"vitisai", "Vitis AI"},  {"qnn", "QNN"},
        {"migraphx", "MIGraphX"}, {"coreml-ep", "ORT Core ML EP"},
        {"nnapi", "NNAPI"},       {"cpu", "ONNX Runtime"}};
    for (const auto& [ep, label] : eps)
      if (key == ep) return label;
    return key;
  }
  static const std::pair<const char*, const char*> backends[] = {
      {"coreml", "Core ML"}, {"mlx", "MLX"}, {"litert", "LiteRT"}, {"cublaslt", "cuBLASLt"}};
  for (const auto& [name, label] : backends)
    if (backend == name) return label;
  return backend;
}

Json enginePeak(const Json& scoreEntry) {
  const Json& peak = mapMember(scoreEntry, "peak");
  const Json& large = mapMember(scoreEntry, "large_peak");
  std::optional<double> largeTops = topsOf(large), peakTops = topsOf(peak);
  // On equal tops the normal peak wins, and the large one is taken only when greater or when the
  // normal one has no number. With neither, the result is the "peak" map, possibly empty.
  if (largeTops && (!peakTops || *peakTops < *largeTops)) {
    Json out = large;
    out["tier"] = "large";
    return out;
  }
  return peak;
}

std::vector<UnitView> unitViews(const Json& record) {
  const UnitsByTarget byTarget = unitByTarget(record);
  const Json& scored = mapMember(mapMember(record, "scores"), "targets");
  std::vector<Json> listed;
  for (const Json* t : targetMaps(record)) {
    const Json* id = find(*t, "id");
    listed.push_back(id != nullptr ? *id : Json(nullptr));
  }
  std::vector<Json> candidates = listed;
  for (const auto& [key, value] : scored.items())
    if (std::find(listed.begin(), listed.end(), Json(key)) == listed.end())
      candidates.push_back(key);

  std::vector<Unit> units;
  for (const auto& [id, unit] : byTarget)
    if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
  // Only the kind is compared, so units of one kind stay in the order of the record's targets; the
  // numbers in their names were already given by unitsOf.
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
    return kindPosition(a.kind) < kindPosition(b.kind);
  });

  std::vector<UnitView> out;
  for (const Unit& unit : units) {
    UnitView view{unit, Json::object(), Json::object(), {}};
    for (const Json& candidate : candidates) {
      if (!candidate.is_string()) continue;
      const std::string id = candidate.get<std::string>();
      const Unit* owner = findUnit(byTarget, id);
      // Each candidate is offered to every unit and kept by the one that owns it; an id without a
      // unit is passed over.
      if (owner == nullptr || owner->id != unit.id) continue;
      const Json* entry = find(scored, id);
      if (entry == nullptr || !entry->is_object() || entry->empty()) continue;
      const Json d = enginePeak(*entry);
      const Json& overall = mapMember(*entry, "overall");
      const Json* complete = find(overall, "complete");
      const bool isComplete =
          complete != nullptr && complete->is_boolean() && complete->get<bool>();
      const std::optional<double> tops = topsOf(d);
      view.paths.push_back({id, runtimeLabel(id), tops});
      if (tops) {
        std::optional<double> best = topsOf(view.peak);
        // Only a strictly higher value replaces the stored peak, so the earlier candidate wins a
        // tie.
        if (view.peak.empty() || (best && *tops > *best)) {
          view.peak = d;
          view.peak["target"] = id;
        }
      }
      const std::optional<double> overallTops = topsOf(overall);
      // An incomplete overall score never competes for the best, though its target is still listed
      // among the paths.
      if (isComplete && overallTops) {
        std::optional<double> best = topsOf(view.overall);
        if (view.overall.empty() || (best && *overallTops > *best)) {
          view.overall = overall;
          view.overall["target"] = id;
        }
      }
    }
    if (view.paths.empty()) continue;
    std::stable_sort(view.paths.begin(), view.paths.end(),
                     [](const EnginePath& a, const EnginePath& b) {
                       // Paths without tops go last: 50, none and 80 become 80, 50 and none.
                       if (a.tops && b.tops) return *a.tops > *b.tops;
                       return a.tops.has_value() && !b.tops.has_value();
                     });
    out.push_back(std::move(view));
  }
  return out;
}

// Cards are not grouped here, so with several of a kind the label names the exact one, for example
// "dGPU 2 · X (DirectML)". A target that belongs to no unit gives none.
std::optional<std::string> headlineSource(const Json& record) {
  const Json* target = find(mapMember(mapMember(record, "scores"), "zentrik"), "target");
  if (target == nullptr || !target->is_string()) return std::nullopt;
  const UnitsByTarget units = unitByTarget(record);
  const Unit* unit = findUnit(units, target->get<std::string>());
  if (unit == nullptr) return std::nullopt;
  return unit->label() + " (" + runtimeLabel(target->get<std::string>()) + ")";
}

bool hasDevices(const Json& record) {
  for (const Json* t : targetMaps(record)) {
    const Json* device = find(*t, "device");
    if (device != nullptr && device->is_object()) return true;
  }
  return false;
}

}  // namespace zentrik
