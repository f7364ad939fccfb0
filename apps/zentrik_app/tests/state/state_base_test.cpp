/*
 * Exercises the base of the application state: observable values, the container that hands out
 * start-up services and holders, and the dispatcher that runs work and brings its results back to
 * the UI thread. A watch, like a timer, lasts only as long as the handle its call returned, so the
 * tests keep or drop these handles on purpose. The dispatcher's answers arrive while the event
 * loop is pumped, which is why its tests wait with pumpUntil.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "channels/ui_dispatcher.h"
#include "event_pump.h"
#include "state/base/observable.h"
#include "state/host/app_container.h"

namespace zentrik {
namespace {

using testing::pumpUntil;

TEST(ObservableTest, NotifiesEveryWatcherInOrderAlsoForAnEqualValue) {
  Observable<int> value(1);
  std::vector<std::string> seen;
  auto a = value.watch([&](const int& v) { seen.push_back("a" + std::to_string(v)); });
  auto b = value.watch([&](const int& v) { seen.push_back("b" + std::to_string(v)); });
  value.set(2);
  value.set(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a2", "b2", "a2", "b2"}));
  EXPECT_EQ(value.get(), 2);
}

TEST(ObservableTest, AWatcherDroppedDuringARoundIsNotCalledAndOneAddedWaits) {
  Observable<int> value(0);
  std::vector<std::string> seen;
  // Declared before the watchers so that the first callback can reach both. In the round for 1 it
  // drops `second`, which is then not called, and adds `late`, which has to wait; the round for 2
  // reaches `first` and `late`.
  Subscription second;
  Subscription late;
  auto first = value.watch([&](const int& v) {
    seen.push_back("first" + std::to_string(v));
    second.reset();
    if (!late.active())
      late = value.watch([&](const int& w) { seen.push_back("late" + std::to_string(w)); });
  });
  second = value.watch([&](const int&) { seen.push_back("second"); });
  value.set(1);
  value.set(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"first1", "first2", "late2"}));
}

TEST(ObservableTest, EveryWatcherSeesTheValueOfItsRoundEvenWhenAnEarlierOneSetsAgain) {
  Observable<int> value(0);
  std::vector<int> second;
  auto first = value.watch([&](const int& v) {
    if (v == 1) value.set(5);
  });
  auto later = value.watch([&](const int& v) { second.push_back(v); });
  // The first watcher answers 1 by setting 5. The inner round hands the second watcher 5, and the
  // outer round then hands it 5 again, not 1.
  value.set(1);
  // The nested round runs inside the first watcher and reaches the second watcher first.
  EXPECT_EQ(second, (std::vector<int>{5, 5}));
}

TEST(ObservableTest, SelectFiresOnlyWhenTheProjectionChanges) {
  struct S {
    int a;
    int b;
  };
  Observable<S> value(S{1, 1});
  std::vector<int> seen;
  // The projection is compared with its last value, starting from 1: the sets give 1, 3, 3, 1, so
  // only the second and the fourth fire.
  auto sub = value.select([](const S& s) { return s.a; }, [&](int a) { seen.push_back(a); });
  value.set({1, 2});
  value.set({3, 2});
  value.set({3, 4});
  value.set({1, 4});
  EXPECT_EQ(seen, (std::vector<int>{3, 1}));
}

TEST(ObservableTest, ADroppedSubscriptionOutlivingItsObservableIsHarmless) {
  Subscription sub;
  {
    Observable<int> value(0);
    sub = value.watch([](const int&) {});
  }
  // The observable is already destroyed here, so letting go must not reach into it.
  sub.reset();
  EXPECT_FALSE(sub.active());
}

TEST(AppContainerTest, MissingStartUpValuesFailWithTheirTextsAndTheOpenerDoesNothing) {
  // Null services do not stop construction; the failure comes when one is asked for.
  AppContainer container(nullptr, nullptr, nullptr);
  try {
    (void)container.appEnv();
    FAIL() << "no environment";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "override appEnvProvider at startup");
  }
  try {
    (void)container.engineHost();
    FAIL() << "no engine host";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "override engineHostProvider");
  }
  container.reportOpener()("/nowhere/report.html");
}

struct CountingHolder {
  explicit CountingHolder(AppContainer&) { ++made; }
  static inline int made = 0;
};

TEST(AppContainerTest, AHolderIsMadeOnceOnFirstUse) {
  AppContainer container(nullptr, nullptr, nullptr);
  // The count is static, so it is cleared before use.
  CountingHolder::made = 0;
  auto& first = container.holder<CountingHolder>();
  auto& again = container.holder<CountingHolder>();
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(CountingHolder::made, 1);
}

TEST(UiDispatcherTest, ResultsComeBackOnTheUiThreadInTheOrderTheWorkFinished) {
  UiDispatcher dispatcher;
  std::vector<std::string> seen;
  const auto ui = QThread::currentThread();
  bool onUi = true;
  dispatcher.run([] { return 7; },
                 [&](int v) {
                   onUi = onUi && QThread::currentThread() == ui;
                   seen.push_back("value" + std::to_string(v));
                 },
                 [&](std::exception_ptr) { seen.push_back("unexpected"); });
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
  // Work without a result takes a success callback without an argument. It starts only after the
  // first answer was seen, which fixes the order in `seen`.
  dispatcher.run([] { throw std::runtime_error("broken"); }, [&] { seen.push_back("unexpected"); },
                 [&](std::exception_ptr error) {
                   onUi = onUi && QThread::currentThread() == ui;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::runtime_error& e) {
                     seen.push_back(e.what());
                   }
                 });
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"value7", "broken"}));
  EXPECT_TRUE(onUi);
}

TEST(UiDispatcherTest, ACancelledTimerNeverFiresAndAKeptOneFiresOnce) {
  UiDispatcher dispatcher;
  int fired = 0;
  int dropped = 0;
  auto kept = dispatcher.singleShot(std::chrono::milliseconds(20), [&] { ++fired; });
  {
    // The handle goes out of scope at once and cancels its timer.
    auto gone = dispatcher.singleShot(std::chrono::milliseconds(20), [&] { ++dropped; });
  }
  ASSERT_TRUE(pumpUntil([&] { return fired == 1; }));
  // Three times the delay, so that a repeated or uncancelled timer would show.
  testing::pumpFor(std::chrono::milliseconds(60));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_FALSE(kept.pending());
}

}  // namespace
}  // namespace zentrik
