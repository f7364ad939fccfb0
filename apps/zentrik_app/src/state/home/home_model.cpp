/*
 * Holds the home screen's state and changes it as a run is planned, progresses and posts results.
 * Every change builds a new HomeState from the current one and stores it through update, while
 * animations go out separately as beats after the state they belong to is set. Results are also
 * kept per variant outside that state, so a bar's best can be worked out again with each post;
 * resetChart must clear them before another run fills the chart.
 */
#include "state/home/home_model.h"

#include <filesystem>

#include "json/pyformat.h"
#include "run/versions.h"
#include "state/history/history_store.h"
#include "state/host/app_container.h"
#include "suite/engines.h"

namespace zentrik {

HomeModel& AppContainer::home() {
  return holder<HomeModel>();
}

namespace {

constexpr Argb kWhite = 0xFFFFFFFF;

// The last-run line: of the named ghost when given, else of the current ghost when the history
// is empty, else of the history's ghost.
std::string lastRunText(const Json& history, const Ghost& current, const Ghost* named = nullptr) {
  // Only the last case searches the history and may read a record file; a caller that already has
  // the ghost passes it as named to spare that.
  const Ghost ghost = named != nullptr  ? *named
                      : history.empty() ? current
                                        : ghostFromHistory(history);
  // A ghost without a score also reads as "no runs yet", even though its bars may be drawn.
  if (ghost.isEmpty() || !ghost.score) return "no runs yet";
  std::string text = "Zentrik " + pyFixed(*ghost.score, 1) + " TOPS";
  if (ghost.quick) text += "  \u00b7  quick run";
  if (!ghost.date.empty()) text += "  \u00b7  " + ghost.date;
  return text;
}

std::optional<std::string> latestReport(const std::string& dataDir) {
  const std::string path = dataDir + "/latest_report.html";
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return path;
  return std::nullopt;
}

// The pack note is used only when there are no steps. Otherwise the row count, each card group and
// the score version are joined, as in "Ready  ·  1 workload  ·  2 × <model>  ·  score v<version>".
std::string readyText(const Json& steps, size_t rows, const std::optional<std::string>& packNote) {
  if (!steps.is_array() || steps.empty())
    return "Ready  \u00b7  " + packNote.value_or("no workload pack installed");
  std::string text = "Ready  \u00b7  " + std::to_string(rows) + " workload";
  if (rows != 1) text += "s";
  for (const auto& [count, model] : cardGroups(steps))
    text += "  \u00b7  " + std::to_string(count) + " \u00d7 " + model;
  return text + "  \u00b7  score v" + kScoreVersion;
}

}  // namespace

// The lambda holds the container by reference and asks for the history anew at each call, so the
// container must outlive the model.
HomeModel::HomeModel(AppContainer& app)
    : HomeModel(app.appEnv().dataDir, [&app] { return app.history().get(); }) {}

// build() already uses dataDir_ and history_, so the class must declare both before state_:
// members are initialised in declaration order, not in the order written here.
HomeModel::HomeModel(std::string dataDir, std::function<Json()> history)
    : dataDir_(std::move(dataDir)), history_(std::move(history)), state_(build()) {}

// Lets the listeners go, and any beat sent from here on is dropped.
HomeModel::~HomeModel() {
  beats_.close();
}

HomeState HomeModel::build() {
  const Json history = history_();
  HomeState state;
  state.ghost = ghostFromHistory(history);
  state.ghostShown = !state.ghost.isEmpty();
  state.reportPath = latestReport(dataDir_);
  state.telemetry = {lastRunText(history, state.ghost, &state.ghost)};
  return state;
}

const HomeState& HomeModel::update(const std::function<HomeState(const HomeState&)>& transform) {
  state_.set(transform(state_.get()));
  return state_.get();
}

const HomeState& HomeModel::change(const HomeChanges& changes) {
  return update([&](const HomeState& state) { return state.copyWith(changes); });
}

void HomeModel::preview(const Json& steps, const std::optional<std::string>& packNote) {
  std::vector<ChartRow> rows = rowsFromSteps(steps);
  // Takes the row count before rows is moved into the change below.
  const std::string ready = readyText(steps, rows.size(), packNote);
  change({.rows = std::move(rows),
          .units = unitsFromSteps(steps),
          .planned = true,
          .readyText = ready,
          .boxLine = !cardGroups(steps).empty()});
}

void HomeModel::setStatus(const std::string& targetName, const std::string& unitId,
                          const std::string& workloadName) {
  // Compared before the change overwrites the model name; afterwards the two would always be equal
  // and the flash would never start.
  const bool changed = workloadName != state().model;
  const std::optional<std::string> kind = state().kindOf(unitId);
  change({.model = workloadName,
          .processor = targetName,
          .activeUnit = kind ? std::optional<std::string>(unitId) : kNoText});
  if (changed)
    beat(FlashBeat{"model", kind ? unitColor(*kind) : palette().accentHi, palette().text, 1.0});
}

// Records one variant's figure, then shows the best variant of the bar. With variants at 30 and 42
// TOPS the bar shows 42 and its precision. Posting the same variant again replaces its figure, so
// a bar can also go down; that updates the state but sends no beat.
void HomeModel::postResult(const std::string& row, const std::string& unitId,
                           std::optional<double> tops, const std::optional<std::string>& precision,
                           const std::string& variantKey) {
  const std::optional<std::string> kind = state().kindOf(unitId);
  bool shown = false;
  for (const ChartRow& chartRow : state().rows) shown = shown || chartRow.key == row;
  // A result without a figure, for a row not on the chart or for an unknown unit is dropped before
  // it is recorded.
  if (!tops || !shown || !kind) return;

  variantTops_.set({row, unitId, variantKey}, {*tops, precision});
  // Starting from 0 with a strict comparison means a figure of 0 or less never wins, and on a tie
  // the variant met first keeps its precision.
  VariantValue best{0.0, std::nullopt};
  for (const auto& [key, value] : variantTops_)
    if (key.row == row && key.unit == unitId && value.tops > best.tops) best = value;

  const BarKey bar{row, unitId};
  const double* shownValue = state().stats.find(bar);
  // Copied out as a value, because the change below replaces the state that shownValue points
  // into.
  const double previous = shownValue != nullptr ? *shownValue : 0.0;
  const std::optional<std::string>* shownPrecision = state().prec.find(bar);
  const std::optional<std::string> previousPrecision =
      shownPrecision != nullptr ? *shownPrecision : std::nullopt;
  if (best.tops == previous && previousPrecision == best.precision) return;

  InsertionMap<BarKey, double> stats = state().stats;
  InsertionMap<BarKey, std::optional<std::string>> prec = state().prec;
  stats.set(bar, best.tops);
  prec.set(bar, best.precision);
  // Rebuilt over all bars, as a lowered figure can hand a row's lead to another unit. The inner
  // lookup cannot miss, since each unit in bestUnits came from a key of stats; ties keep the
  // earlier unit.
  InsertionMap<std::string, std::string> bestUnits;
  for (const auto& [key, value] : stats) {
    const std::string* unit = bestUnits.find(key.row);
    if (unit == nullptr || value > *stats.find({key.row, *unit})) bestUnits.set(key.row, key.unit);
  }
  // The state is set before the beats go out, because listeners run inside the send and should
  // find the new figure.
  change({.stats = std::move(stats), .prec = std::move(prec), .best = std::move(bestUnits)});

  if (!(best.tops > previous)) return;
  const double* ghostValue = state().ghost.tops.find(bar);
  // Compares with the new best only, so each further rise above the ghost gets the larger burst
  // again: with a ghost of 40, both 42 and then 45 do.
  const bool passesGhost = ghostValue != nullptr && *ghostValue < best.tops;
  const Argb color = unitColor(*kind);
  beat(passesGhost ? BurstBeat{color, 16, 0.8} : BurstBeat{color, 9, 0.55});
  beat(FlashBeat{"val:" + row + ":" + unitId, kWhite, palette().text, 0.8});
  if (passesGhost) beat(FlashBeat{"ghost:" + row + ":" + unitId, color, palette().dim, 1.4});
}

void HomeModel::resetChart() {
  // Figures left from the run before would otherwise compete for the best value of the new one.
  variantTops_.clear();
  Ghost ghost = state().ghost;
  // The ghost is looked up again only while it is shown, so a run saved since can take its place;
  // an empty result keeps the old one.
  if (state().ghostShown) {
    Ghost fresh = ghostFromHistory(history_());
    if (!fresh.isEmpty()) ghost = std::move(fresh);
  }
  change({.stats = InsertionMap<BarKey, double>(),
          .prec = InsertionMap<BarKey, std::optional<std::string>>(),
          .best = InsertionMap<std::string, std::string>(),
          .ghost = std::move(ghost)});
}

void HomeModel::showLastRun() {
  // The held ghost serves only an empty history. A history with entries but no usable record gives
  // "no runs yet" even if a ghost is held.
  const std::string text = lastRunText(history_(), state().ghost);
  change({.lastTitle = "LAST RUN",
          .telemetry = std::vector<std::string>{text},
          .telemetryLoading = false,
          .telemetryColor = kNoColor});
}

}  // namespace zentrik
