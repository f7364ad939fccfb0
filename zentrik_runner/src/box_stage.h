// The box stage: identical accelerator cards of one vendor measured at the same time, each in its
// own worker process, inside one common window, so that the group's total throughput (the box
// total) can be set beside the sum of the cards' solo peaks. The cards, the meeting point that
// hands every card the same window, the box summary and the stage itself.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "protocol/box.h"
#include "run/run_config.h"
#include "run_driver.h"
#include "suite/target.h"

namespace zentrik {

// One card of a group: the target whose solo peak it measured and that peak.
struct BoxCard {
  std::string role;
  std::string target;
  std::string unit;
  std::string workload;
  std::string variantId;
  std::string precision;
  std::string model;
  std::string pool;
  double soloTops = 0;
  // "target", "unit", "model", "workload", "variant_id", "precision", "solo_tops".
  Json toJson() const;
};

// Per target id: its unit id, its device model and its pool (none when it has no pool).
struct BoxTargetMaps {
  std::map<std::string, std::string> units;
  std::map<std::string, std::string> models;
  std::map<std::string, std::optional<std::string>> pools;
};

BoxTargetMaps boxTargetMaps(const std::vector<Target>& targets);

// The groups of at least two cards, in the order their first cards appear in the scores' targets,
// each named by its group key ("gpu", or "gpu-nvidia" when the role has more than one group) with
// its cards by card number.
std::vector<std::pair<std::string, std::vector<BoxCard>>> boxCards(const Json& entries,
                                                                   const Json& scores,
                                                                   const BoxTargetMaps& maps);

// The box summary of a group over its attempts (each a list with one stats map or null per card).
// Throws ArgumentError for a group without cards.
Json scoreBox(const std::vector<BoxCard>& cards, const Json& attempts);

// Where the cards of one attempt meet: once every card has arrived, one window opening 0.5 s
// after the last arrival and lasting 5 s goes to all of them. Safe on any thread.
class BoxBarrier {
 public:
  explicit BoxBarrier(int64_t cards, std::function<int64_t()> clockUs = nowUs);
  // Counts this card's arrival and returns the window it waits for.
  std::shared_future<BoxWindow> arm();
  // Counts an arrival without waiting (a card that failed before it was armed).
  void arrive();

 private:
  int64_t cards_;
  double windowSeconds_ = 5.0;
  std::function<int64_t()> clockUs_;
  std::mutex mutex_;
  int64_t arrivals_ = 0;
  bool delivered_ = false;
  std::promise<BoxWindow> window_;
  std::shared_future<BoxWindow> pending_;
};

// Measures every group of identical cards in up to three box attempts, card 1 on the run's
// executor and each further card on a new executor from the context's factory; events go out on
// the calling thread only. `clock` is the run's stopwatch in seconds; `sleep` waits the given
// seconds. The stage result (group key -> {"cards", "attempts", "score"}), or none when there is
// no group, no factory, or no attempt ran. A card's failure to start goes on to the caller after
// the attempt's other cards have finished and the group's further executors are closed.
std::optional<Json> boxStage(const Json& entries, const Json& scores,
                             const std::vector<Target>& targets, const RunConfig& config,
                             const RunContext& ctx, const EventCallback& onEvent,
                             const StopQuery& shouldStop, const std::function<double()>& clock,
                             const std::function<void(double)>& sleep);

}  // namespace zentrik
