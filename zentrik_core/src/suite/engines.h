// Processing units and engine display helpers: the CPU, the integrated GPU, each discrete GPU and
// the NPU as the user thinks of them, built from the target maps of a plan or a result record,
// with short names ("CPU", "GPU 2", "dGPU ×2"), runtime labels and the per-unit views of the
// report. All functions are pure and read plain maps as they appear in records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace zentrik {

// One processing unit. Units compare by id alone.
struct Unit {
  std::string id;     // the unit key, or the card group when cards are grouped
  std::string kind;   // "cpu", "igpu", "gpu", "dgpu" or "npu"
  std::string model;  // shortened device model, empty when unknown
  std::string name;   // short display name

  // The name, then " · " and the model when there is one.
  std::string label() const { return model.empty() ? name : name + " \u00b7 " + model; }
  bool operator==(const Unit& other) const { return id == other.id; }
};

// One target of a unit as the report lists it.
struct EnginePath {
  std::string target;
  std::string runtime;
  std::optional<double> tops;
};

// One unit as the report shows it: its best peak and best complete overall score (each a copy
// with "target" added; empty maps when none) and its engine paths, highest tops first.
struct UnitView {
  Unit unit;
  Json peak;
  Json overall;
  std::vector<EnginePath> paths;
};

// Target id to unit, in the order of the record's targets.
using UnitsByTarget = std::vector<std::pair<std::string, Unit>>;

// The unit of a target id in `units`, or nullptr.
const Unit* findUnit(const UnitsByTarget& units, const std::string& targetId);

// The units of a list of target maps, in display order: by kind, then card number, then first
// appearance. With `groupCards` identical cards ("<group>#<n>" device ids) form one unit.
std::vector<Unit> unitsOf(const Json& targets, bool groupCards);

// Target id to unit for a result record; a CPU unit without a model takes the record's
// processor name.
UnitsByTarget unitByTarget(const Json& record, bool groupCards = false);

// (number of cards, model text) per card group, in order of first appearance.
std::vector<std::pair<int64_t, std::string>> cardGroups(const Json& targets);

// The id before its last "#", or the id itself.
std::string cardGroupOf(const std::string& id);

// The device model without vendor words, with white space folded; the trimmed input when nothing
// is left.
std::string shortModel(const std::string& model);

// The runtime behind a target id: "DirectML", "OpenVINO", "cuBLASLt", ...
std::string runtimeLabel(const std::string& targetId);

// The peak-score map to show for one target's score entry: its "peak", or its "large_peak"
// marked "tier": "large" when that has the larger tops.
Json enginePeak(const Json& scoreEntry);

// The units of a record that have at least one scored target, ordered by kind.
std::vector<UnitView> unitViews(const Json& record);

// "<unit label> (<runtime label>)" of the headline score's target, or none.
std::optional<std::string> headlineSource(const Json& record);

// True when some target of the record carries a device map.
bool hasDevices(const Json& record);

}  // namespace zentrik
