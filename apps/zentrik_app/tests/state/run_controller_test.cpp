/*
 * Drives a RunController through presses, escapes, stop requests and run ends, and checks what it
 * answers, which state it is left in and what its stop query says. Most of the rules sit in a
 * table: each case gets a new controller, and its lines are replayed in order against a clock the
 * test sets, so every line depends on the state left by the lines before it. Separate tests cover
 * what callbacks see while a change is under way, the stop query's use from another thread and
 * after the controller is gone, and the controller that the container hands out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "state/host/app_container.h"
#include "state/run/run_controller.h"

namespace zentrik {

const char* phaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::idle:
      return "idle";
    case RunPhase::running:
      return "running";
    case RunPhase::stopping:
      return "stopping";
    case RunPhase::stopped:
      return "stopped";
    case RunPhase::complete:
      return "complete";
    case RunPhase::failed:
      return "failed";
  }
  // Reached only by a value outside the named phases; the switch has no default, so a compiler can
  // warn when a new phase lacks a name.
  return "?";
}

void PrintTo(const RunLifecycle& s, std::ostream* out) {
  *out << "(" << phaseName(s.phase) << ", "
       << (s.startedAt ? std::to_string(*s.startedAt) : std::string("none")) << ", " << s.armUntil
       << ", " << (s.armedByKey ? "key" : "no key") << ")";
}

void PrintTo(PressOutcome o, std::ostream* out) {
  // Indexed by the numeric value of the outcome, so the names must follow the order of the
  // enumerators, and a new outcome needs its name here or the lookup runs past the array.
  const char* names[] = {"started", "armed", "stopRequested", "ignored"};
  *out << names[static_cast<int>(o)];
}

namespace {

using P = PressOutcome;
using R = RunPhase;

// One thing done to the controller at a clock reading, and what must follow.
struct Act {
  // The block and startFails kinds never call the controller; they change variables that its
  // callbacks read on a later press.
  enum Kind { press, pressKey, escape, requestStop, finish, saving, block, startFails } kind;
  // Read only for presses and escapes. The other acts leave the clock where the last press or
  // escape put it.
  double at = 0;
  RunPhase phase = RunPhase::idle;
  bool flag = false;
};
Act pressAt(double t) {
  return {Act::press, t};
}
Act keyAt(double t) {
  return {Act::pressKey, t};
}
Act escapeAt(double t) {
  return {Act::escape, t};
}
Act stopNow() {
  return {Act::requestStop};
}
Act finishIn(RunPhase p) {
  return {Act::finish, 0, p};
}
Act saving(bool on) {
  return {Act::saving, 0, RunPhase::idle, on};
}
Act blocked(bool on) {
  return {Act::block, 0, RunPhase::idle, on};
}
Act startFails(bool on) {
  return {Act::startFails, 0, RunPhase::idle, on};
}

// An expected outcome of nullopt is checked too: it says that the act returns nothing.
struct Line {
  Act act;
  std::optional<PressOutcome> outcome;  // for presses and escapes
  RunLifecycle state;                   // the state after the act
  // Running total within the case, counting starts that failed as well.
  int starts;                           // calls of the start operation so far
};

struct Case {
  const char* name;
  std::vector<Line> lines;
};

// Relies on the default member values of RunLifecycle describing a controller that has not been
// pressed yet.
const RunLifecycle kIdle{};
// An armUntil of 0 stands for not armed.
RunLifecycle running(double at, double armUntil = 0, bool key = false) {
  return {R::running, at, armUntil, key};
}
// Stopping keeps the key flag of the press that armed.
RunLifecycle stopping(double at, bool key = false) {
  // The start time survives into stopping, while the arm deadline goes back to 0.
  return {R::stopping, at, 0, key};
}
// Stopped, complete and failed alike drop the start time, the deadline and the key flag.
RunLifecycle ended(RunPhase p) {
  return {p, std::nullopt, 0, false};
}

// The numbers follow two spans: presses within 0.6 s of the start are ignored, and an arm lasts
// 2.5 s. A start at 100 and a press at 101 give a deadline of 103.5; a press at 102 is before it
// and stops, while one at 104 is past it and arms again until 106.5. The deadline itself no longer
// counts as armed, so a press at 102.6 against a deadline of 102.6 moves it to 105.1.
const std::vector<Case>& cases() {
  // The case at the large clock reading depends on rounding. As doubles, 1767225600.6 -
  // 1767225600.0 comes to about 0.5999999, so testing that difference against 0.6 would ignore the
  // press, whereas 1767225600.0 + 0.6 rounds to the very value of the press and lets it arm.
  static const std::vector<Case> all = {
      {"two presses 1 s apart after the grace arm, then stop",
       {{pressAt(100), P::started, running(100), 1},
        {pressAt(101), P::armed, running(100, 103.5), 1},
        {pressAt(102), P::stopRequested, stopping(100), 1},
        {pressAt(103), P::ignored, stopping(100), 1},
        {escapeAt(104), P::ignored, stopping(100), 1}}},
      {"two presses 3 s apart both arm; the second moves the deadline and its key flag",
       {{pressAt(100), P::started, running(100), 1},
        {pressAt(101), P::armed, running(100, 103.5), 1},
        {keyAt(104), P::armed, running(100, 106.5, true), 1},
        {pressAt(105), P::stopRequested, stopping(100, true), 1}}},
      {"a press 0.5 s after the start is ignored and does not arm; 0.6 s after arms",
       {{pressAt(100), P::started, running(100), 1},
        {pressAt(100.5), P::ignored, running(100), 1},
        {pressAt(100.6), P::armed, running(100, 103.1), 1}}},
      {"the grace ends exactly 0.6 s after a start at a large clock reading",
       {{pressAt(1767225600.0), P::started, running(1767225600.0), 1},
        {pressAt(1767225600.599999), P::ignored, running(1767225600.0), 1},
        {pressAt(1767225600.6), P::armed, running(1767225600.0, 1767225603.1), 1}}},
      {"a press exactly at the arm deadline arms again",
       {{pressAt(97.5), P::started, running(97.5), 1},
        {pressAt(100.1), P::armed, running(97.5, 102.6), 1},
        {pressAt(102.6), P::armed, running(97.5, 105.1), 1},
        {pressAt(105.099999), P::stopRequested, stopping(97.5), 1}}},
      {"escape while idle is ignored and never starts a run",
       {{escapeAt(5), P::ignored, kIdle, 0}, {pressAt(6), P::started, running(6), 1}}},
      {"escape arms and stops like key presses",
       {{pressAt(10), P::started, running(10), 1},
        {escapeAt(10.2), P::ignored, running(10), 1},
        {escapeAt(11), P::armed, running(10, 13.5, true), 1},
        {escapeAt(12), P::stopRequested, stopping(10, true), 1}}},
      {"a press while saving is ignored in every phase, idle too",
       {{saving(true), std::nullopt, kIdle, 0},
        {pressAt(1), P::ignored, kIdle, 0},
        {escapeAt(1.5), P::ignored, kIdle, 0},
        {saving(false), std::nullopt, kIdle, 0},
        {pressAt(2), P::started, running(2), 1},
        {saving(true), std::nullopt, running(2), 1},
        {pressAt(5), P::ignored, running(2), 1},
        {escapeAt(6), P::ignored, running(2), 1},
        {finishIn(R::complete), std::nullopt, ended(R::complete), 1},
        {pressAt(7), P::ignored, ended(R::complete), 1}}},
      {"a blocked press from complete is ignored; after the block a press starts a new run",
       {{pressAt(1), P::started, running(1), 1},
        {finishIn(R::complete), std::nullopt, ended(R::complete), 1},
        {blocked(true), std::nullopt, ended(R::complete), 1},
        {pressAt(30), P::ignored, ended(R::complete), 1},
        {blocked(false), std::nullopt, ended(R::complete), 1},
        {pressAt(31), P::started, running(31), 2}}},
      {"the blocker is not asked during a run",
       {{pressAt(1), P::started, running(1), 1},
        {blocked(true), std::nullopt, running(1), 1},
        {pressAt(2), P::armed, running(1, 4.5), 1},
        {pressAt(3), P::stopRequested, stopping(1), 1}}},
      {"a start that fails leaves the phase failed and the press ignored",
       {{startFails(true), std::nullopt, kIdle, 0},
        {pressAt(1), P::ignored, ended(R::failed), 1},
        {pressAt(1.1), P::ignored, ended(R::failed), 2},
        {startFails(false), std::nullopt, ended(R::failed), 2},
        {pressAt(1.2), P::started, running(1.2), 3}}},
      {"a new run from stopped and from failed",
       {{pressAt(1), P::started, running(1), 1},
        {finishIn(R::stopped), std::nullopt, ended(R::stopped), 1},
        {pressAt(2), P::started, running(2), 2},
        {finishIn(R::failed), std::nullopt, ended(R::failed), 2},
        {keyAt(3), P::started, running(3), 3}}},
      {"requestStop works only from running and disarms",
       {{stopNow(), std::nullopt, kIdle, 0},
        {pressAt(1), P::started, running(1), 1},
        {pressAt(2), P::armed, running(1, 4.5), 1},
        {stopNow(), std::nullopt, stopping(1), 1},
        {stopNow(), std::nullopt, stopping(1), 1},
        {finishIn(R::stopped), std::nullopt, ended(R::stopped), 1},
        {stopNow(), std::nullopt, ended(R::stopped), 1}}},
      {"requestStop inside the grace stops at once",
       {{pressAt(1), P::started, running(1), 1}, {stopNow(), std::nullopt, stopping(1), 1}}},
      {"finish from running clears the start and the arm",
       {{pressAt(1), P::started, running(1), 1},
        {keyAt(2), P::armed, running(1, 4.5, true), 1},
        {finishIn(R::complete), std::nullopt, ended(R::complete), 1}}},
  };
  return all;
}

TEST(RunControllerTest, FollowsItsTableOnATestClock) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // These four are captured by reference in the controller's callbacks, so they are declared
    // before it and outlive it.
    double clock = 0;
    int starts = 0;
    bool block = false;
    bool fail = false;
    RunController controller([&clock] { return clock; });
    controller.setOnStart([&] {
      // Counted before the result is known, which is why two failing presses in the table bring
      // the total to 2.
      ++starts;
      return !fail;
    });
    // Consulted only when a press could start a run: with the block on, a press at 2 in a run
    // begun at 1 still arms.
    controller.setBlocker([&] { return block; });
    // Taken once, before any act, so the same query has to follow every later change of phase.
    const StopQuery stop = controller.stopQuery();
    EXPECT_EQ(controller.state(), kIdle);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const Line& line = c.lines[i];
      SCOPED_TRACE("line " + std::to_string(i + 1));
      // Stays empty for acts that return nothing, to match the nullopt in their table lines.
      std::optional<PressOutcome> outcome;
      switch (line.act.kind) {
        case Act::press:
          // The clock must be set before the call, because the controller reads the time during
          // the press.
          clock = line.act.at;
          outcome = controller.press();
          break;
        case Act::pressKey:
          clock = line.act.at;
          outcome = controller.press(true);
          break;
        case Act::escape:
          clock = line.act.at;
          outcome = controller.escape();
          break;
        case Act::requestStop:
          controller.requestStop();
          break;
        case Act::finish:
          controller.finish(line.act.phase);
          break;
        case Act::saving:
          controller.setSaving(line.act.flag);
          break;
        case Act::block:
          block = line.act.flag;
          break;
        case Act::startFails:
          fail = line.act.flag;
          break;
      }
      EXPECT_EQ(outcome, line.outcome);
      EXPECT_EQ(controller.state(), line.state);
      EXPECT_EQ(starts, line.starts);
      // Stop is reported in the stopping phase alone, so both views must turn false again once
      // finish has ended the run.
      const bool isStopping = line.state.phase == R::stopping;
      EXPECT_EQ(controller.stopRequested(), isStopping);
      EXPECT_EQ(stop(), isStopping);
    }
  }
}

// Pins the order inside one press: the phase changes first, watchers hear of it next, and the
// start operation runs last.
TEST(RunControllerTest, TheStartSeesTheRunningPhaseAndWatchersSeeTheStopQueryAgree) {
  double clock = 50;
  RunController controller([&clock] { return clock; });
  std::vector<std::string> seen;
  const StopQuery stop = controller.stopQuery();
  auto watching = controller.watch([&](const RunLifecycle& s) {
    // The query is asked inside the callback, so a stop flag set only after the watchers were told
    // would show up as a missing " stop".
    seen.push_back(std::string(phaseName(s.phase)) + (stop() ? " stop" : ""));
  });
  controller.setOnStart([&] {
    seen.push_back(std::string("start in ") + phaseName(controller.state().phase));
    return true;
  });
  EXPECT_EQ(controller.press(), P::started);
  clock = 51;
  EXPECT_EQ(controller.press(), P::armed);
  clock = 52;
  EXPECT_EQ(controller.press(), P::stopRequested);
  controller.finish(R::stopped);
  // The press at 50 gives the first two entries, arming at 51 notifies again with the phase still
  // running, the press at 52 gives the stop, and finish clears the query before its own
  // notification.
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "start in running", "running",
                                            "stopping stop", "stopped"}));
}

// The inner block destroys the controller while the query lives on, so the query must keep its
// answer alive itself and not reach through the controller.
TEST(RunControllerTest, TheStopQueryAnswersOnAnotherThreadAndOutlivesTheController) {
  StopQuery stop;
  {
    double clock = 0;
    RunController controller([&clock] { return clock; });
    stop = controller.stopQuery();
    controller.press();
    clock = 1;
    controller.press();
    // No start operation is set, yet the first press must have reached running, since requestStop
    // has no effect in other phases. It stops at once, whether or not the press at 1 armed.
    controller.requestStop();
    std::atomic<bool> seen{false};
    std::thread reader([&] { seen = stop(); });
    // Joining before the check makes the reader's write visible, and ends the thread before the
    // locals it refers to go away.
    reader.join();
    EXPECT_TRUE(seen);
  }
  EXPECT_TRUE(stop());
}

// The controller's reading is bracketed by two wall clock readings converted from microseconds to
// seconds, so a clock with another origin or unit falls outside them.
TEST(RunControllerTest, TheContainersControllerRunsOnTheWallClock) {
  AppContainer container(nullptr, nullptr, nullptr);
  RunController& controller = container.runController();
  // Repeated calls must give the same controller, or callers would each see a run of their own.
  EXPECT_EQ(&controller, &container.runController());
  const double before = static_cast<double>(wallMicros()) / 1e6;
  const double reading = controller.now();
  const double after = static_cast<double>(wallMicros()) / 1e6;
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
  EXPECT_EQ(controller.state(), kIdle);
  EXPECT_EQ(controller.press(), P::started);
  // Ends the test here if there is no start time, as the next line dereferences it.
  ASSERT_TRUE(controller.state().startedAt);
  EXPECT_GE(*controller.state().startedAt, reading);
}

}  // namespace
}  // namespace zentrik
