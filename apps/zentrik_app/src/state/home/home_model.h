// The holder of the home screen's state and its beat stream. The run session writes the state
// (through update and the operations below); the home screen writes it once when a score
// count-up ends; the home blocks and the root shell read it. UI thread only; beats are delivered
// synchronously, so a sender that changes the state and then beats has its listeners see the new
// state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "json/json.h"
#include "state/base/insertion_map.h"
#include "state/base/observable.h"
#include "state/home/beats.h"
#include "state/home/home_state.h"

namespace zentrik {

class AppContainer;

class HomeModel {
 public:
  // The container's model over its data folder and history store.
  explicit HomeModel(AppContainer& app);
  // A model over the data folder `dataDir` whose history (this score version's entries, oldest
  // first) is what `history` gives at each call.
  HomeModel(std::string dataDir, std::function<Json()> history);
  // Closes the beat stream.
  ~HomeModel();
  HomeModel(const HomeModel&) = delete;
  HomeModel& operator=(const HomeModel&) = delete;

  const HomeState& state() const { return state_.get(); }
  [[nodiscard]] Subscription watch(std::function<void(const HomeState&)> fn) {
    return state_.watch(std::move(fn));
  }
  template <class Projection, class Fn>
  [[nodiscard]] Subscription select(Projection projection, Fn fn) {
    return state_.select(std::move(projection), std::move(fn));
  }

  BeatStream& beats() { return beats_; }
  void beat(const Beat& beat) { beats_.send(beat); }

  // Replaces the state with the transform's result and returns it.
  const HomeState& update(const std::function<HomeState(const HomeState&)>& transform);
  // update with a copy of the state that takes the given changes.
  const HomeState& change(const HomeChanges& changes);

  // The plan preview: rows, units, planned, boxLine and the ready text ("Ready  ·  <n>
  // workload(s)", one "  ·  <cards> × <model>" per multi-card group, "  ·  score v<version>";
  // with no steps "Ready  ·  " and the pack note or "no workload pack installed").
  void preview(const Json& steps, const std::optional<std::string>& packNote);

  // A step begins: processor, activeUnit (none for a unit of no known kind) and model, with a
  // "model" flash when the workload changed.
  void setStatus(const std::string& targetName, const std::string& unitId,
                 const std::string& workloadName);

  // A measured variant of a bar: the bar shows the best of the bar's variants (the first of
  // equal values). A rise beats a burst (16 × 0.8 above the ghost, else 9 × 0.55), a "val:"
  // flash and, above the ghost, a "ghost:" flash. Ignored without TOPS, for a row the chart does
  // not show or for a unit of no known kind.
  void postResult(const std::string& row, const std::string& unitId, std::optional<double> tops,
                  const std::optional<std::string>& precision, const std::string& variantKey);

  // A run starts: no bars; the ghost refreshed from the history when the chart shows ghosts and
  // the history has one.
  void resetChart();

  // The last-run line after a run that did not complete.
  void showLastRun();

 private:
  struct VariantKey {
    std::string row;
    std::string unit;
    std::string variant;
    bool operator==(const VariantKey&) const = default;
  };
  struct VariantValue {
    double tops;
    std::optional<std::string> precision;
  };

  HomeState build();

  std::string dataDir_;
  std::function<Json()> history_;
  BeatStream beats_;
  // The latest value of every variant measured in this run.
  InsertionMap<VariantKey, VariantValue> variantTops_;
  Observable<HomeState> state_;
};

}  // namespace zentrik
