// Card views: on a machine with several GPU or NPU cards, each card's own peak ("solo") and its
// share in the box run, each also as a percentage of the median of its identical cards, so that
// a card lagging behind its twins (cooling, power, PCIe link) stands out; and the one-line texts
// about them. They read only a result record, a fresh one or one read back from its file, and
// never fail on missing or mistyped members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace zentrik {

// One card.
struct CardRow {
  std::string label;               // the unit's short display name
  std::string model;               // the unit's model; may be empty
  std::string target;              // the target whose solo peak the row shows
  std::optional<double> soloTops;  // the card's solo peak in TOPS
  std::optional<double> boxTops;   // its TOPS in the box run, none without a part in one
  std::optional<double> soloPct;   // soloTops against the median of its identical cards
  std::optional<double> boxPct;    // boxTops likewise

  // The smaller of the percentages that are present (soloPct unless boxPct is strictly
  // smaller); none when neither is.
  std::optional<double> worstPct() const;
};

// The cards of one role (and pool), in display order, with the box summary of their group.
struct CardsView {
  std::string role;  // "gpu" or "npu"
  std::vector<CardRow> rows;
  std::optional<Json> box;
};

// The views of a record: GPU views first, then NPU views; one per pool of at least two cards, or
// one over all cards of a role whose box summary sits under the role itself.
std::vector<CardsView> cardsViews(const Json& record);

// The box summary line of a role, for example "NVIDIA GPU total 245.3 TOPS · 2 × RTX 4090 ·
// FP16 · 96 % scaling", or "<head>: <why>" when no attempt counted.
std::string boxLine(const std::string& role, const Json& box);

// The warning line of a weak card: "<label> (<model>): <worst %> % of the identical cards'
// median — check its cooling, power and PCIe link". Throws ArgumentError for a row without a
// worst percentage.
std::string flagLine(const CardRow& row);

// "CPU", "GPU", "NPU"; any other role in upper case.
std::string roleLabelOf(const std::string& role);

// "NVIDIA", "AMD", "Intel"; any other pool unchanged.
std::string vendorLabel(const std::string& pool);

}  // namespace zentrik
