/*
 * Measures what several cards of one pool deliver when they run at the same time, and scores it
 * against their results alone. `boxStage` gets the groups from `boxCards`, runs up to three spaced
 * attempts per group through `boxAttempt`, and passes the attempts to `scoreBox`. Within an
 * attempt each card has its own thread and executor, and a `BoxBarrier` hands all of them the same
 * time window once the last one has arrived. The order of the cards in a group is fixed by
 * `boxCards` and carries through executors, results and scores, which are matched by index.
 */
#include "box_stage.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <thread>

#include "arrays/stats.h"
#include "base/errors.h"
#include "box_pools.h"
#include "card_views.h"
#include "decimals.h"

namespace zentrik {
namespace {

// The label made in boxStep spells this number out as "/3", so the two must change together.
constexpr int64_t kBoxAttempts = 3;
// The lead time, in microseconds, between the last card's arrival and the start of the window, so
// that every thread can wake up and be ready before it opens.
constexpr int64_t kWindowDelayUs = 500000;

const Json* textMember(const Json& map, const char* key) {
  const Json* value = find(map, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// Compares any JSON value, not just text. A missing key never matches, even when the expected
// value is null.
bool sameText(const Json& map, const char* key, const Json& expected) {
  const Json* value = find(map, key);
  return value != nullptr && *value == expected;
}

// A card's result counts when it is a map whose "tops" is a number and whose "gate_pass" is
// not false.
bool cardCounts(const Json& stats) {
  if (!stats.is_object()) return false;
  const Json* tops = find(stats, "tops");
  if (tops == nullptr || !isNumber(*tops)) return false;
  const Json* pass = find(stats, "gate_pass");
  return !(pass != nullptr && pass->is_boolean() && !pass->get<bool>());
}

double median(std::vector<double> values) {
  return pyMedian(std::span<const double>(values));
}

// Uses the backend of the listed target with this id. For an id that is not listed it takes the
// part before the first colon, as in "ort" for "ort:gpu".
std::string backendOf(const std::string& target, const std::vector<Target>& targets) {
  for (const Target& t : targets)
    if (t.id() == target) return t.backend;
  return target.substr(0, target.find(':'));
}

// The step map of one box attempt.
Json boxStep(const std::vector<BoxCard>& cards, int64_t attempt) {
  const BoxCard& first = cards.front();
  const std::string role = roleLabelOf(first.role);
  const std::string n = std::to_string(cards.size());
  return Json{{"kind", "box"},
              {"phase", "box"},
              {"role", first.role},
              {"workload_name", "Box total"},
              {"target_name", n + " × " + (first.model.empty() ? role : first.model)},
              {"unit", first.unit},
              {"attempt", attempt},
              {"repeats", kBoxAttempts},
              {"label", "Box total · " + n + " " + role + "s at once · attempt " +
                            std::to_string(attempt) + "/3"}};
}

// Runs one attempt of a group: every card's part on a thread of its own, all meeting at one
// barrier. The cards' stats (or nulls) in card order; the first failure that a part threw, if any.
Json boxAttempt(const std::vector<BoxCard>& cards, const std::vector<BoxExecutor*>& executors,
                const std::vector<Target>& targets, const RunConfig& config,
                const StopQuery& shouldStop, std::exception_ptr& failure) {
  BoxBarrier barrier(static_cast<int64_t>(cards.size()));
  // Each thread writes only to its own slot in `results` and `failures`, and the vectors are not
  // resized while the threads run, so no lock is needed. A card that delivers no stats keeps its
  // null.
  std::vector<Json> results(cards.size(), Json(nullptr));
  std::vector<std::exception_ptr> failures(cards.size());
  std::vector<std::thread> parts;
  for (size_t c = 0; c < cards.size(); ++c) {
    parts.emplace_back([&, c] {
      bool armed = false;
      try {
        Job job;
        job.backend = backendOf(cards[c].target, targets);
        job.target = cards[c].target;
        job.workload = cards[c].workload;
        job.variantId = cards[c].variantId;
        job.cfg = config.measure;
        const AttemptResult result = executors[c]->runBox(
            job,
            [&] {
              // Set before the barrier is armed, so that this card is not counted a second time
              // after runBox returns or throws.
              armed = true;
              return barrier.arm();
            },
            shouldStop);
        if (const auto* done = std::get_if<AttemptDone>(&result); done && done->stats)
          results[c] = *done->stats;
      } catch (...) {
        // An exception that left the thread function would end the whole program, so it is kept
        // here and passed on after the join.
        failures[c] = std::current_exception();
      }
      // A card that failed or stopped before it was ready still has to be counted. Otherwise the
      // arrivals never reach the number of cards and the others wait for a window that never
      // comes.
      if (!armed) barrier.arrive();
    });
  }
  // All threads must be finished before the results are read and before the barrier, which they
  // use by reference, goes away.
  for (std::thread& part : parts) part.join();
  // The first failure is the first in card order, not in time.
  for (const std::exception_ptr& f : failures)
    if (f && !failure) failure = f;
  Json out = Json::array();
  for (Json& r : results) out.push_back(std::move(r));
  return out;
}

}  // namespace

Json BoxCard::toJson() const {
  return Json{{"target", target},        {"unit", unit},
              {"model", model},          {"workload", workload},
              {"variant_id", variantId}, {"precision", precision},
              {"solo_tops", soloTops}};
}

BoxTargetMaps boxTargetMaps(const std::vector<Target>& targets) {
  BoxTargetMaps maps;
  for (const Target& t : targets) {
    maps.units[t.id()] = t.unit();
    maps.models[t.id()] = t.device.model;
    // Targets that belong to no pool are entered with an empty value, so boxCards has to test both
    // that the id is present and that it has a pool.
    maps.pools[t.id()] = boxPool(t.role, t.device);
  }
  return maps;
}

// Starts from each target's best peak in the scores and looks up the entry behind it for the
// variant id. Targets of the cpu role, without a numeric peak, without a pool or without a
// matching entry are left out. The rest are collected by role and pool, with one card for each
// unit.
std::vector<std::pair<std::string, std::vector<BoxCard>>> boxCards(const Json& entries,
                                                                   const Json& scores,
                                                                   const BoxTargetMaps& maps) {
  struct Collection {
    std::string role;
    std::string pool;
    std::vector<BoxCard> cards;  // one per unit, in the order the units were first found
  };
  std::vector<Collection> collections;
  const Json* byTarget = find(scores, "targets");
  if (byTarget != nullptr && byTarget->is_object()) {
    for (const auto& [id, score] : byTarget->items()) {
      const Json* role = textMember(score, "role");
      if (role == nullptr || *role == "cpu") continue;
      const Json* peak = find(score, "peak");
      if (peak == nullptr || !peak->is_object()) continue;
      const Json* tops = find(*peak, "tops");
      if (tops == nullptr || !isNumber(*tops)) continue;
      const auto unit = maps.units.find(id);
      const auto pool = maps.pools.find(id);
      if (unit == maps.units.end() || pool == maps.pools.end() || !pool->second) continue;
      const Json workload = peak->value("workload", Json());
      const Json precision = peak->value("precision", Json());
      // The score names no variant, so the first peak entry with the same target, workload and
      // precision supplies it.
      const Json* source = nullptr;
      for (const Json& e : entries)
        if (sameText(e, "target", id) && sameText(e, "kind", "peak") &&
            sameText(e, "workload", workload) && sameText(e, "precision", precision)) {
          source = &e;
          break;
        }
      if (source == nullptr) continue;
      const auto model = maps.models.find(id);
      const auto text = [](const Json* value) {
        return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
      };
      BoxCard card{role->get<std::string>(),
                   id,
                   unit->second,
                   text(&workload),
                   text(find(*source, "variant_id")),
                   text(&precision),
                   model == maps.models.end() ? "" : model->second,
                   *pool->second,
                   asDouble(*tops)};
      auto found = std::find_if(collections.begin(), collections.end(), [&](const Collection& c) {
        return c.role == card.role && c.pool == card.pool;
      });
      if (found == collections.end()) {
        collections.push_back({card.role, card.pool, {}});
        // Adding to the vector can move its elements and invalidate iterators, so the position is
        // taken anew.
        found = collections.end() - 1;
      }
      auto same = std::find_if(found->cards.begin(), found->cards.end(),
                               [&](const BoxCard& c) { return c.unit == card.unit; });
      // Several targets can drive the same physical unit, for example through different backends.
      // Only the one with the highest solo result stays, as a unit cannot run beside itself; on a
      // tie the first one found stays.
      if (same == found->cards.end())
        found->cards.push_back(std::move(card));
      else if (card.soloTops > same->soloTops)
        *same = std::move(card);
    }
  }
  // Groups of one are dropped before the pools of a role are counted below, so a lone card of
  // another vendor does not lengthen the key.
  std::erase_if(collections, [](const Collection& c) { return c.cards.size() < 2; });
  std::vector<std::pair<std::string, std::vector<BoxCard>>> groups;
  for (Collection& c : collections) {
    const auto ofRole = std::count_if(collections.begin(), collections.end(),
                                      [&](const Collection& o) { return o.role == c.role; });
    // Sorted by card number, not by text, so #2 comes before #10. Cards with equal numbers stay in
    // the order they were found.
    std::stable_sort(c.cards.begin(), c.cards.end(), [](const BoxCard& a, const BoxCard& b) {
      return cardNo(a.unit) < cardNo(b.unit);
    });
    // With one pool left for a role the key is just the role, such as "gpu". With two it becomes
    // "gpu-nvidia" and "gpu-amd", which keeps the keys distinct.
    groups.emplace_back(ofRole > 1 ? c.role + "-" + c.pool : c.role, std::move(c.cards));
  }
  return groups;
}

// Sums the cards within each attempt first and takes the median of those sums. With two cards and
// the attempts 10+9, 10+10 and 9+9 the totals are 19, 20 and 18, so the result is 19; against a
// solo sum of 20 that is a scaling of 95%.
Json scoreBox(const std::vector<BoxCard>& cards, const Json& attempts) {
  if (cards.empty()) throw ArgumentError("cards", "a box group has cards", "[]");
  const BoxCard& first = cards.front();
  const bool oneModel = std::all_of(cards.begin(), cards.end(),
                                    [&](const BoxCard& c) { return c.model == first.model; });
  const auto backend = [](const BoxCard& c) { return c.target.substr(0, c.target.find(':')); };
  // Equal precision is not enough for a common configuration: the backend, the part of the target
  // before the colon, must match too.
  const bool oneConfig = std::all_of(cards.begin(), cards.end(), [&](const BoxCard& c) {
    return c.precision == first.precision && backend(c) == backend(first);
  });
  Json perCard = Json::array();
  for (const BoxCard& c : cards) perCard.push_back(c.toJson());

  std::vector<const Json*> counted;
  // An attempt counts as a whole or not at all, since a total with a card missing would look like
  // poor scaling. This filter also guarantees that the index and the "tops" lookups further down
  // succeed.
  for (const Json& attempt : attempts)
    if (attempt.is_array() && attempt.size() == cards.size() &&
        std::all_of(attempt.begin(), attempt.end(), cardCounts))
      counted.push_back(&attempt);

  Json summary = {{"cards", cards.size()},
                  {"pool", first.pool},
                  {"model", oneModel ? first.model : "mixed"},
                  {"config", oneConfig ? first.precision : "mixed"},
                  {"per_card", std::move(perCard)},
                  {"attempts", attempts.size()},
                  {"counted", counted.size()}};
  if (counted.empty()) {
    summary["tops"] = nullptr;
    summary["why"] = "no attempt where every card ran and passed";
    return summary;
  }
  std::vector<double> totals;
  for (const Json* attempt : counted) {
    double total = 0;
    for (const Json& card : *attempt) total += asDouble(card.at("tops"));
    totals.push_back(total);
  }
  const double tops = median(totals);
  double soloSum = 0;
  for (const BoxCard& c : cards) soloSum += c.soloTops;
  const auto [low, high] = std::minmax_element(totals.begin(), totals.end());
  Json cardTops = Json::array();
  for (size_t c = 0; c < cards.size(); ++c) {
    std::vector<double> values;
    // These medians are taken card by card, so their sum need not equal the total, whose median is
    // taken over whole attempts.
    for (const Json* attempt : counted) values.push_back(asDouble((*attempt)[c].at("tops")));
    cardTops.push_back(median(values));
  }
  summary["tops"] = tops;
  summary["solo_sum_tops"] = soloSum;
  // Null instead of a division by zero when the solo results sum to 0.
  summary["scaling_pct"] = soloSum > 0 ? Json(100 * tops / soloSum) : Json(nullptr);
  // One counted attempt is never stable, as it has nothing to be compared with. In the example
  // above the spread is 2 / 19, about 0.11, and so over the limit of 0.02.
  summary["stable"] = counted.size() >= 2 && tops > 0 && (*high - *low) / tops <= 0.02;
  summary["card_tops"] = std::move(cardTops);
  return summary;
}

// The shared future is made once here, so that every card can wait on the same window. It is drawn
// from `window_`, which therefore has to be declared before `pending_`.
BoxBarrier::BoxBarrier(int64_t cards, std::function<int64_t()> clockUs)
    : cards_(cards), clockUs_(std::move(clockUs)), pending_(window_.get_future().share()) {}

void BoxBarrier::arrive() {
  std::lock_guard lock(mutex_);
  ++arrivals_;
  // A promise accepts a value only once, so arrivals after the delivery must leave here.
  if (arrivals_ < cards_ || delivered_) return;
  // The last arrival sets the time for all: if it comes at 10,000,000 µs, the window opens at
  // 10,500,000 µs.
  const int64_t start = clockUs_() + kWindowDelayUs;
  window_.set_value(BoxWindow{start, start + std::llround(windowSeconds_ * 1e6)});
  delivered_ = true;
}

// Counts the caller as arrived and returns at once; the waiting happens on the future. It does not
// matter whether the window is already set by then.
std::shared_future<BoxWindow> BoxBarrier::arm() {
  arrive();
  return pending_;
}

// Answers nothing when there is no group, when the runner cannot supply more executors or when no
// attempt was made. After a stop, the attempts made so far are still stored and scored; after a
// failure, the exception is thrown again and nothing is returned.
std::optional<Json> boxStage(const Json& entries, const Json& scores,
                             const std::vector<Target>& targets, const RunConfig& config,
                             const RunContext& ctx, const EventCallback& onEvent,
                             const StopQuery& shouldStop, const std::function<double()>& clock,
                             const std::function<void(double)>& sleep) {
  const auto groups = boxCards(entries, scores, boxTargetMaps(targets));
  if (groups.empty()) return std::nullopt;
  if (!ctx.extraExecutor) {
    onEvent(std::make_shared<LogEvent>(
        "box total skipped: this runner cannot run cards at the same time"));
    return std::nullopt;
  }
  const auto stopAsked = [&] { return shouldStop && shouldStop(); };
  Json stored = Json::object();
  bool stopped = false;
  for (const auto& [key, cards] : groups) {
    if (stopped) break;
    std::vector<std::unique_ptr<BoxExecutor>> further;
    // The first card uses the run's own executor, which is not closed here. Just the further ones
    // are created for this group and closed after it.
    std::vector<BoxExecutor*> executors{ctx.executor.get()};
    const auto closeFurther = [&] {
      for (auto& e : further) e->close();
    };
    Json attempts = Json::array();
    std::exception_ptr failure;
    try {
      for (size_t c = 1; c < cards.size(); ++c) {
        further.push_back(ctx.extraExecutor());
        executors.push_back(further.back().get());
      }
      std::optional<double> previous;
      const std::string role = roleLabelOf(cards.front().role);
      for (int64_t attempt = 1; attempt <= kBoxAttempts; ++attempt) {
        if (stopAsked()) {
          stopped = true;
          break;
        }
        if (previous) {
          while (true) {
            // The spacing runs from the start of one attempt to the start of the next, so a long
            // attempt shortens the wait or removes it. Sleeping in slices of at most 0.25 seconds
            // lets a stop request take effect soon.
            const double left = ctx.spacingSeconds - (clock() - *previous);
            if (left <= 0 || stopAsked()) break;
            sleep(std::min(left, 0.25));
          }
          // The loop ends both when the time is over and when a stop is asked for, so the reason
          // has to be checked again.
          if (stopAsked()) {
            stopped = true;
            break;
          }
        }
        previous = clock();
        onEvent(std::make_shared<StepEvent>(-1, boxStep(cards, attempt)));
        Json results = boxAttempt(cards, executors, targets, config, shouldStop, failure);
        attempts.push_back(results);
        if (failure) break;
        const std::string head = "box total " + role + " attempt " + std::to_string(attempt) + ": ";
        // The log sums up whatever each card reported, even when a gate failed. scoreBox is
        // stricter, so a total seen in the log may not count in the score.
        if (std::all_of(results.begin(), results.end(),
                        [](const Json& r) { return r.is_object(); })) {
          double total = 0;
          for (const Json& r : results) {
            const Json* tops = find(r, "tops");
            if (tops != nullptr && isNumber(*tops)) total += asDouble(*tops);
          }
          onEvent(std::make_shared<LogEvent>(head + withDecimals(total, 1) + " TOPS"));
        } else {
          onEvent(std::make_shared<LogEvent>(head + "a card failed"));
        }
      }
    } catch (...) {
      // Kept rather than passed on at once, so that the further executors are closed first.
      failure = std::current_exception();
    }
    try {
      closeFurther();
    } catch (...) {
      // An error while closing does not replace an earlier one, which is the more useful of the
      // two.
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    // A group that was stopped before its first attempt gets no key at all, instead of an empty
    // score.
    if (!attempts.empty())
      stored[key] = Json{{"cards",
                          [&] {
                            Json list = Json::array();
                            for (const BoxCard& c : cards) list.push_back(c.toJson());
                            return list;
                          }()},
                         {"attempts", attempts},
                         {"score", scoreBox(cards, attempts)}};
  }
  if (stored.empty()) return std::nullopt;
  return stored;
}

}  // namespace zentrik
