/*
 * Renders the card views of a record as HTML, one block per view, each with a heading, a bar
 * chart, warnings and an explanatory note. cards obtains the views, card builds a block, and chart
 * draws its bars with the helpers from cells.h. One flagging rule drives the bar colour, the mark
 * after the label and the warning lines, so these agree. Labels and messages are escaped here
 * where the chart helpers take finished HTML.
 */
#include "cards_section.h"

#include <optional>

#include "card_views.h"
#include "json/pyformat.h"

namespace zentrik::report {
namespace {

// Also printed in the note under each chart, so the text follows when the limit changes.
constexpr double kFlagBelowPct = 90;

// The comparison is strict: 89.9 is flagged and 90 is not. A missing percentage never flags a
// card.
bool below(const std::optional<double>& pct) {
  return pct && *pct < kFlagBelowPct;
}

bool flagged(const CardRow& row) {
  return below(row.soloPct) || below(row.boxPct);
}

std::string tops1(const std::optional<double>& tops) {
  return tops ? num(Json(*tops), 1) : std::string("\u2014");
}

// The width of a bar on the view's scale, or the integer 0 when no bar is drawn.
Json widthOf(const std::optional<double>& tops, double scale) {
  // Testing for not greater than zero also catches NaN and prevents a division by zero in
  // barWidth. Width 0 draws no bar, but the value text still appears.
  if (!tops || !(scale > 0)) return 0;
  return barWidth(*tops, scale);
}

std::string chart(const RenderContext& ctx, const CardsView& view) {
  bool boxBars = false;
  double scale = 0.0;
  // Solo and box bars share the largest value of the view as their scale, so they can be compared
  // by eye: with a maximum of 40, a value of 30 is drawn 240 wide out of 320. One box value is
  // enough to make every row taller.
  for (const CardRow& row : view.rows) {
    if (row.boxTops) boxBars = true;
    if (row.soloTops && *row.soloTops > scale) scale = *row.soloTops;
    if (row.boxTops && *row.boxTops > scale) scale = *row.boxTops;
  }
  const int64_t height = boxBars ? 46 : 28;
  const int64_t count = static_cast<int64_t>(view.rows.size());
  const std::string role = roleLabelOf(view.role);
  std::string out = chartOpen(count, height, role + " peak TOPS per card");
  for (int64_t j = 0; j < count; ++j) {
    const CardRow& row = view.rows[j];
    const int64_t y = j * height + 3;
    const Json target = row.target;
    const std::string barClass =
        flagged(row) ? "flag" : "fill r-" + e(cls(ctx, Json(view.role), target));
    std::string tip = row.label + ": " + tops1(row.soloTops) + " TOPS solo";
    if (row.boxTops) tip += " \u00b7 " + tops1(row.boxTops) + " in the box run";
    if (const auto worst = row.worstPct())
      tip += " \u00b7 " + pyFixed(*worst, 0) + " % of its peers";
    out += chartRowOpen(y, height, tip, static_cast<double>(y) + static_cast<double>(height) / 2,
                        e(row.label) + (flagged(row) ? " !" : ""));
    // In the first row y is 3, so the solo bar spans 11 to 23 and the box bar 29 to 41, within a
    // row that ends at 49. Adding 6 centres the text on a bar 12 high.
    const int64_t soloTop = y + 8;
    out += chartBar(static_cast<double>(soloTop), widthOf(row.soloTops, scale), barClass,
                    static_cast<double>(soloTop) + 6.0, tops1(row.soloTops), "solo");
    if (boxBars) {
      // A card without a box value in a view that has some still gets this line, with a dash and
      // no bar.
      const int64_t boxTop = y + 26;
      out +=
          chartBar(static_cast<double>(boxTop), widthOf(row.boxTops, scale), barClass + " boxrun",
                   static_cast<double>(boxTop) + 6.0, tops1(row.boxTops), "in the box run");
    }
    out += "</g>";
  }
  return out + chartClose(count, height);
}

std::string card(const RenderContext& ctx, const CardsView& view) {
  bool boxBars = false;
  for (const CardRow& row : view.rows) boxBars = boxBars || row.boxTops.has_value();
  std::string heading = std::to_string(view.rows.size()) + " " + roleLabelOf(view.role) + "s";
  // The conditional produces a temporary copy, which the const reference keeps alive until the
  // function returns.
  const std::string& model = view.rows.empty() ? std::string() : view.rows.front().model;
  // The model joins the heading only when it is not empty and every row has the same one.
  bool sameModel = !model.empty();
  for (const CardRow& row : view.rows) sameModel = sameModel && row.model == model;
  if (sameModel) heading += " &middot; " + e(model);
  std::string out = "<div class='card'><div class='card-h'><h3>" + heading + "</h3>";
  if (view.box) out += "<span class='strong'>" + e(boxLine(view.role, *view.box)) + "</span>";
  out += "</div>" + chart(ctx, view);
  for (const CardRow& row : view.rows)
    if (flagged(row)) out += "<p class='warn'>" + e(flagLine(row)) + "</p>";
  out += "<p class='faint small'>Solo: the card's own peak (its best engine and format). ";
  if (boxBars)
    out +=
        "In the box run: its share while every card ran the peak test at once, timed in one "
        "shared window; the box total sums them. ";
  return out + "A card under " + pyFixed(kFlagBelowPct, 0) +
         " % of the median of its identical cards is flagged.</p></div>";
}

}  // namespace

std::string cards(const RenderContext& ctx, const Json& record) {
  const std::vector<CardsView> views = cardsViews(record);
  // Returning early keeps a heading without content out of the report.
  if (views.empty()) return "";
  std::string out = "<section><h2>Cards</h2>";
  for (const CardsView& view : views) out += card(ctx, view);
  return out + "</section>";
}

}  // namespace zentrik::report
