/*
 * Turns a result record into tables that set each GPU or NPU card beside its identical cards, and
 * writes the text lines about them. cardsViews folds the per-target scores into one Card per unit,
 * groups the cards by pool and picks the key of each group's box summary; viewOf then joins solo
 * peaks with box shares and works out the percentages. Reads of the record go mostly through small
 * lookups that answer a missing or mistyped member with an empty value, which keeps the later
 * steps free of error paths. boxLine and flagLine work on a finished summary and row.
 */
#include "card_views.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "arrays/stats.h"
#include "base/errors.h"
#include "box_pools.h"
#include "decimals.h"
#include "json/pyformat.h"
#include "suite/engines.h"
#include "suite/target.h"

namespace zentrik {
namespace {

// A missing or mistyped member gives one shared empty object, so lookups can be chained without
// null checks. Otherwise the result refers into `map`, which must outlive it.
const Json& mapOf(const Json& map, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = find(map, key);
  return v != nullptr && v->is_object() ? *v : empty;
}

const Json& listOf(const Json& map, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = find(map, key);
  return v != nullptr && v->is_array() ? *v : empty;
}

std::optional<std::string> textOf(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> numberOf(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  if (v == nullptr || !isNumber(*v)) return std::nullopt;
  return asDouble(*v);
}

// A member written into a line: a text as it is, a number in its usual form, anything else
// (absent included) as nothing.
std::string shown(const Json& map, std::string_view key) {
  const Json* v = find(map, key);
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (isNumber(*v)) return pyStr(*v);
  return "";
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes of UTF-8 text can have where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One unit of a role with the target of its best solo peak and the pool it was last seen in.
struct Card {
  Unit unit;
  std::string target;
  // None until one of the unit's targets has a numeric peak.
  std::optional<double> solo;
  std::optional<std::string> pool;
};

// `value` × 100 over the median of the present values, when there are at least two and the
// median is above 0.
std::optional<double> pctOfMedian(std::optional<double> value, const std::vector<double>& present) {
  // The value itself is normally among `present`, so a single card has nothing to be compared with
  // and gets none. Example: 80 among {80, 100, 100} has the median 100 and gives 80.
  if (!value || present.size() < 2) return std::nullopt;
  const double median = pyMedian(present);
  // Written as a negation so that a NaN median is refused along with zero and negative ones.
  if (!(median > 0)) return std::nullopt;
  return *value * 100 / median;
}

// Builds one group's view. `boxKey` selects the summary in `boxes`; without one the rows still
// carry their solo figures and only the box columns stay empty.
CardsView viewOf(const std::string& role, const std::vector<const Card*>& cards,
                 const std::string& boxKey, const Json& boxes) {
  const Json& box = mapOf(boxes, boxKey);
  std::vector<std::pair<std::string, double>> boxTops;
  const Json& perCard = listOf(box, "per_card");
  const Json& cardTops = listOf(box, "card_tops");
  // The two lists run in parallel: entry i of card_tops belongs to entry i of per_card. The
  // shorter length bounds the loop, and a card whose figure is not a number is left out, so it has
  // no box share.
  for (size_t i = 0; i < std::min(perCard.size(), cardTops.size()); ++i) {
    const std::optional<std::string> unit = textOf(perCard[i], "unit");
    if (unit && isNumber(cardTops[i])) boxTops.emplace_back(*unit, asDouble(cardTops[i]));
  }
  const auto boxOf = [&](const std::string& unit) -> std::optional<double> {
    std::optional<double> found;
    // A unit listed twice takes its last figure.
    for (const auto& [u, tops] : boxTops)
      if (u == unit) found = tops;
    return found;
  };

  std::vector<const Card*> ordered = cards;
  // Sorted by card number, with the id as tie-breaker, so that card 10 does not land before card 2
  // as it would in a plain text order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Card* a, const Card* b) {
    const int64_t na = cardNo(a->unit.id), nb = cardNo(b->unit.id);
    return na != nb ? na < nb : a->unit.id < b->unit.id;
  });
  CardsView view{role, {}, box.empty() ? std::nullopt : std::optional<Json>(box)};
  for (const Card* card : ordered) {
    std::vector<double> solos, boxed;
    // Only cards of the same model count as twins, the card itself included, so a group of mixed
    // models gets a separate median for each model. Solo and box figures are collected apart
    // because a card may have one without the other.
    for (const Card* twin : ordered) {
      if (twin->unit.model != card->unit.model) continue;
      if (twin->solo) solos.push_back(*twin->solo);
      if (std::optional<double> b = boxOf(twin->unit.id)) boxed.push_back(*b);
    }
    const std::optional<double> boxed1 = boxOf(card->unit.id);
    view.rows.push_back(CardRow{card->unit.name, card->unit.model, card->target, card->solo, boxed1,
                                pctOfMedian(card->solo, solos), pctOfMedian(boxed1, boxed)});
  }
  return view;
}

}  // namespace

std::optional<double> CardRow::worstPct() const {
  std::optional<double> worst = soloPct;
  if (boxPct && (!worst || *boxPct < *worst)) worst = boxPct;
  return worst;
}

std::vector<CardsView> cardsViews(const Json& record) {
  const Json& scores = mapOf(record, "scores");
  const Json& targetScores = mapOf(scores, "targets");
  const Json& boxes = mapOf(scores, "box");
  const UnitsByTarget units = unitByTarget(record, false);

  // Pool per target id, taken from the record's target list; targets without a text id or role are
  // passed over.
  std::vector<std::pair<std::string, std::optional<std::string>>> pools;
  for (const Json& t : listOf(record, "targets")) {
    const std::optional<std::string> id = textOf(t, "id");
    const std::optional<std::string> role = textOf(t, "role");
    if (!t.is_object() || !id || !role) continue;
    const Json* device = find(t, "device");
    pools.emplace_back(
        *id, boxPool(*role, device != nullptr ? TargetDevice::fromJson(*device) : std::nullopt));
  }
  const auto poolOf = [&](const std::string& id) -> std::optional<std::string> {
    std::optional<std::string> pool;
    for (const auto& [target, p] : pools)
      if (target == id) pool = p;
    return pool;
  };

  std::vector<CardsView> views;
  // This order puts the GPU views ahead of the NPU views.
  for (const std::string role : {"gpu", "npu"}) {
    std::vector<Card> cards;
    for (auto it = targetScores.begin(); it != targetScores.end(); ++it) {
      if (textOf(*it, "role") != role) continue;
      // A target that belongs to no known unit cannot be assigned to a card and is ignored.
      const Unit* unit = findUnit(units, it.key());
      if (unit == nullptr) continue;
      const std::optional<double> solo = numberOf(mapOf(*it, "peak"), "tops");
      auto card = std::find_if(cards.begin(), cards.end(),
                               [&](const Card& c) { return c.unit.id == unit->id; });
      // Several targets can drive the same unit. The first one creates the card even without a
      // solo peak, and a later one takes over only with a strictly higher peak, so a tie keeps the
      // earlier target.
      if (card == cards.end()) {
        cards.push_back(Card{*unit, it.key(), solo, std::nullopt});
        // push_back may have moved the elements, so the iterator is taken anew before the pool is
        // set through it.
        card = cards.end() - 1;
      } else if (solo && (!card->solo || *card->solo < *solo)) {
        card->target = it.key();
        card->solo = solo;
      }
      // Set for each target of the unit, not just the best one: the last target seen decides, even
      // when it has no pool.
      card->pool = poolOf(it.key());
    }

    // The groups hold pointers into `cards`, which must not grow from here on.
    std::vector<std::pair<std::string, std::vector<const Card*>>> byPool;
    for (const Card& card : cards) {
      if (!card.pool) continue;
      auto group = std::find_if(byPool.begin(), byPool.end(),
                                [&](const auto& g) { return g.first == *card.pool; });
      if (group == byPool.end()) {
        byPool.emplace_back(*card.pool, std::vector<const Card*>{});
        group = byPool.end() - 1;
      }
      group->second.push_back(&card);
    }
    // Pools with a single card do not count, and this decides the summary key. Two nvidia cards
    // and one amd card make one group under "gpu"; two of each make two groups under "gpu-nvidia"
    // and "gpu-amd". The naming has to match the keys the box stage writes, or the box columns
    // stay empty.
    const auto groups = std::count_if(byPool.begin(), byPool.end(),
                                      [](const auto& g) { return g.second.size() >= 2; });
    if (groups > 0) {
      for (const auto& [pool, members] : byPool) {
        if (members.size() < 2) continue;
        views.push_back(viewOf(role, members, groups < 2 ? role : role + "-" + pool, boxes));
      }
    } else if (!mapOf(boxes, role).empty() && cards.size() >= 2) {
      std::vector<const Card*> all;
      for (const Card& card : cards) all.push_back(&card);
      views.push_back(viewOf(role, all, role, boxes));
    }
  }
  return views;
}

std::string boxLine(const std::string& role, const Json& box) {
  std::string head;
  if (const std::optional<std::string> pool = textOf(box, "pool"); pool && !pool->empty())
    head = vendorLabel(*pool) + " ";
  head += roleLabelOf(role) + " total";
  const std::optional<double> tops = numberOf(box, "tops");
  // Without a total the line ends here with the recorded reason, or "not measured" when there is
  // none.
  if (!tops) {
    const std::optional<std::string> why = textOf(box, "why");
    return head + ": " + (why ? *why : "not measured");
  }
  // One model name is shown only if it holds for the whole group; a missing, empty or "mixed"
  // model becomes the word "cards".
  const std::optional<std::string> model = textOf(box, "model");
  const std::string modelText =
      !model || model->empty() || *model == "mixed" ? "cards" : shortModel(*model);
  std::string line = head + " " + withDecimals(*tops, 1) + " TOPS \u00b7 " + shown(box, "cards") +
                     " \u00d7 " + modelText + " \u00b7 " + upper(shown(box, "config"));
  if (const std::optional<double> scaling = numberOf(box, "scaling_pct"))
    line += " \u00b7 " + withDecimals(*scaling, 0) + " % scaling";
  // Only an explicit false marks the line as unstable; a missing or null member adds nothing.
  const Json* stable = find(box, "stable");
  if (stable != nullptr && *stable == Json(false)) line += " \u00b7 unstable";
  return line;
}

// Applies no threshold of its own: a row at 100 % gets the same wording, so the caller decides
// which rows are weak.
std::string flagLine(const CardRow& row) {
  const std::optional<double> worst = row.worstPct();
  if (!worst) throw ArgumentError("row", "has no worst percentage", quoteValue(row.label));
  std::string line = row.label;
  if (!row.model.empty()) line += " (" + row.model + ")";
  return line + ": " + withDecimals(*worst, 0) +
         " % of the identical cards' median \u2014 check its cooling, power and PCIe link";
}

std::string roleLabelOf(const std::string& role) {
  if (role == "cpu") return "CPU";
  if (role == "gpu") return "GPU";
  if (role == "npu") return "NPU";
  return upper(role);
}

std::string vendorLabel(const std::string& pool) {
  if (pool == "nvidia") return "NVIDIA";
  if (pool == "amd") return "AMD";
  if (pool == "intel") return "Intel";
  return pool;
}

}  // namespace zentrik
