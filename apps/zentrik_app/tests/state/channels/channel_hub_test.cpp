/*
 * Sends calls through a hub between channels of the same name and checks what comes back and in
 * which order. A call is only queued when it is sent; the handler installed at the moment it runs
 * answers it, and the answer is queued in turn, so tests have to pump events before they look at
 * results. The tests also end channels and the hub at different points, since handlers and waiting
 * answers are tied to the life of the channel that set them up. Callbacks write into locals of the
 * test, which must outlive the pumping.
 */
#include "channels/channel_hub.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels/method_channel.h"
#include "event_pump.h"

namespace zentrik {
namespace {

using testing::pumpFor;
using testing::pumpUntil;

// Sends one call from a channel of its own and waits for the answer.
std::optional<MethodResult> callOnce(ChannelHub& hub, const std::string& channel,
                                     const std::string& method, Value arguments) {
  // The channel lives only for this call. If the wait times out, its end also drops the pending
  // answer, so the callback does not write to `answer` after the function has returned.
  MethodChannel caller(hub, channel);
  std::optional<MethodResult> answer;
  caller.invokeMethod(method, std::move(arguments),
                      [&answer](const MethodResult& result) { answer = result; });
  if (!pumpUntil([&] { return answer.has_value(); })) ADD_FAILURE() << "no answer";
  return answer;
}

TEST(ChannelHubTest, NumbersKeepTheirKindsThroughNestedMapsAndLists) {
  ChannelHub hub;
  MethodChannel host(hub, "zentrik/window");
  Value seen;
  // Echoes the arguments, so one call checks both ways: `seen` is what reached the handler and the
  // answer is what came back.
  host.setMethodCallHandler([&seen](const MethodCall& call) {
    seen = call.arguments;
    return MethodResult::success(call.arguments);
  });
  // The values are picked so that their kind cannot be worked out from their size: the list holds
  // 1 as an int32, an int64 and a double, and 800.0 is a whole number that must stay a double. 1
  // << 40 does not fit in 32 bits.
  const Value sent(Value::Map{
      {"int32", Value(std::int32_t{800})},
      {"int64", Value(std::int64_t{1} << 40)},
      {"double", Value(800.0)},
      {"list", Value(Value::List{Value(std::int32_t{1}), Value(std::int64_t{1}), Value(1.0),
                                 Value(Value::Map{{"inner", Value(2.0)}})})},
      {"typed", Value(Value::Int64List{1, 2})},
      {"bytes", Value(Value::Bytes{0, 255})},
  });
  const auto answer = callOnce(hub, "zentrik/window", "echo", sent);
  ASSERT_TRUE(answer && answer->isSuccess());
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(answer->value(), sent);

  // The kinds are asked for one by one as well, so that the test does not depend on how strictly
  // Value compares numbers.
  const Value& back = answer->value();
  EXPECT_TRUE(back.find("int32")->isInt32());
  EXPECT_TRUE(back.find("int64")->isInt64());
  EXPECT_EQ(*back.find("int64")->getIf<std::int64_t>(), std::int64_t{1} << 40);
  EXPECT_TRUE(back.find("double")->isDouble());
  const Value::List& list = *back.find("list")->getIf<Value::List>();
  // Asserted and not just expected, because the lines below index up to element 3.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].isInt32());
  EXPECT_TRUE(list[1].isInt64());
  EXPECT_TRUE(list[2].isDouble());
  EXPECT_TRUE(list[3].find("inner")->isDouble());
  // The typed list must not come back as a general list of values.
  EXPECT_TRUE(back.find("typed")->is<Value::Int64List>());
}

TEST(ChannelHubTest, AnswersOfEveryKind) {
  struct Case {
    std::string name;
    ChannelHub::Handler handler;  // none: the channel has no handler
    MethodResult::Kind kind;
    std::string code, message;
    Value value, details;
  };
  const std::vector<Case> cases = {
      {"no handler", nullptr, MethodResult::Kind::notImplemented, "", "", Value(), Value()},
      {"success", [](const MethodCall&) { return MethodResult::success(Value("done")); },
       MethodResult::Kind::success, "", "", Value("done"), Value()},
      {"success without value", [](const MethodCall&) { return MethodResult::success(); },
       MethodResult::Kind::success, "", "", Value(), Value()},
      {"error",
       [](const MethodCall&) {
         // The details carry a number to show that an error can bring along any value, not just
         // its code and message.
         return MethodResult::error("bad_args", "needs width", Value(std::int32_t{7}));
       },
       MethodResult::Kind::error, "bad_args", "needs width", Value(), Value(std::int32_t{7})},
      {"handler's own not-implemented",
       [](const MethodCall&) { return MethodResult::notImplemented(); },
       MethodResult::Kind::notImplemented, "", "", Value(), Value()},
      {"throwing handler",
       [](const MethodCall&) -> MethodResult { throw std::runtime_error("the window is gone"); },
       MethodResult::Kind::error, "handler_failed", "the window is gone", Value(), Value()},
  };
  // Every case gets its own hub, so no handler is left over from the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelHub hub;
    MethodChannel host(hub, "zentrik/updater");
    // For the first case nothing is installed at all, which differs from the case whose handler
    // itself answers not implemented, though the caller sees the same result.
    if (c.handler) host.setMethodCallHandler(c.handler);
    const auto answer = callOnce(hub, "zentrik/updater", "check", Value());
    ASSERT_TRUE(answer);
    // All five parts are compared each time, so a part that does not belong to the answer's kind
    // must be empty. For the handler that throws, the code is `handler_failed` and the message is
    // the exception's own text.
    EXPECT_EQ(answer->kind(), c.kind);
    EXPECT_EQ(answer->code(), c.code);
    EXPECT_EQ(answer->message(), c.message);
    EXPECT_EQ(answer->value(), c.value);
    EXPECT_EQ(answer->details(), c.details);
  }
}

TEST(ChannelHubTest, CallsAndAnswersAreQueuedAndKeepTheirOrder) {
  ChannelHub hub;
  MethodChannel host(hub, "zentrik/window");
  std::vector<std::string> events;
  host.setMethodCallHandler([&events](const MethodCall& call) {
    events.push_back("handle " + call.method);
    return MethodResult::success(Value(call.method));
  });
  MethodChannel caller(hub, "zentrik/window");
  for (const char* method : {"first", "second", "third"}) {
    caller.invokeMethod(method, Value(), [&events](const MethodResult& result) {
      // The handler returns the method's name as a string, so the pointer from getIf is not null
      // here and the event names the call it answers.
      events.push_back("answer " + *result.value().getIf<std::string>());
    });
  }
  // Nothing runs inside the invoking call.
  EXPECT_TRUE(events.empty());
  // Three handled calls and three answers make six events.
  ASSERT_TRUE(pumpUntil([&] { return events.size() == 6; }));
  // Each answer is queued behind the calls already waiting.
  EXPECT_EQ(events, (std::vector<std::string>{"handle first", "handle second", "handle third",
                                              "answer first", "answer second", "answer third"}));
}

TEST(ChannelHubTest, TheHandlerInPlaceWhenTheCallRunsAnswersIt) {
  ChannelHub hub;
  MethodChannel caller(hub, "zentrik/window");
  std::vector<MethodResult> answers;
  // Keeps a copy of each answer, so one vector serves both calls and its size tells which one has
  // been answered.
  auto keep = [&answers](const MethodResult& result) { answers.push_back(result); };

  // Installed after the call was sent, but before it ran.
  auto late = std::make_unique<MethodChannel>(hub, "zentrik/window");
  // No handler exists at this point. If the hub looked it up on sending, the answer would be not
  // implemented.
  caller.invokeMethod("size", Value(), keep);
  late->setMethodCallHandler([](const MethodCall&) { return MethodResult::success(Value(1.0)); });
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 1; }));
  EXPECT_TRUE(answers[0].isSuccess());

  // Gone with its channel before the call ran.
  caller.invokeMethod("size", Value(), keep);
  // The call is still queued when its handler goes, and it must be answered without running the
  // handler that has been removed.
  late.reset();
  ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
  EXPECT_TRUE(answers[1].isNotImplemented());
}

TEST(ChannelHubTest, OnlyTheChannelThatInstalledAHandlerRemovesIt) {
  ChannelHub hub;
  auto first = std::make_unique<MethodChannel>(hub, "zentrik/window");
  first->setMethodCallHandler(
      [](const MethodCall&) { return MethodResult::success(Value("first")); });
  MethodChannel second(hub, "zentrik/window");
  second.setMethodCallHandler(
      [](const MethodCall&) { return MethodResult::success(Value("second")); });
  // The second replaced the first; the first going away leaves the second's in place.
  first.reset();
  // Getting "second" shows that the end of `first` did not clear a handler it no longer owned.
  auto answer = callOnce(hub, "zentrik/window", "who", Value());
  ASSERT_TRUE(answer && answer->isSuccess());
  EXPECT_EQ(answer->value(), Value("second"));

  // A channel that invokes only never touches the handler.
  { MethodChannel caller(hub, "zentrik/window"); }
  answer = callOnce(hub, "zentrik/window", "who", Value());
  ASSERT_TRUE(answer && answer->isSuccess());

  // A null handler removes the one that this channel installed, without ending the channel.
  second.setMethodCallHandler(nullptr);
  answer = callOnce(hub, "zentrik/window", "who", Value());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->isNotImplemented());
}

TEST(ChannelHubTest, AnAnswerForACallerThatIsGoneIsDropped) {
  ChannelHub hub;
  MethodChannel host(hub, "zentrik/window");
  int handled = 0;
  host.setMethodCallHandler([&handled](const MethodCall&) {
    ++handled;
    return MethodResult::success();
  });
  bool answered = false;
  {
    MethodChannel caller(hub, "zentrik/window");
    // The channel ends right after this call, before events are pumped, so the call is still
    // waiting at that time. It is handled all the same, and only its answer is dropped.
    caller.invokeMethod("size", Value(), [&answered](const MethodResult&) { answered = true; });
  }
  ASSERT_TRUE(pumpUntil([&] { return handled == 1; }));
  // That something does not happen can only be checked by giving it time: the answer would be
  // queued after the handler ran, so events are pumped a little longer.
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered);
}

TEST(ChannelHubTest, ACallFromAnotherThreadIsHandledAndAnsweredOnTheUiThread) {
  ChannelHub hub;
  MethodChannel host(hub, "zentrik/updater");
  QThread* handledOn = nullptr;
  host.setMethodCallHandler([&handledOn](const MethodCall&) {
    handledOn = QThread::currentThread();
    return MethodResult::success();
  });
  MethodChannel caller(hub, "zentrik/updater");
  QThread* answeredOn = nullptr;
  // The thread is joined before any events are pumped, so it can only have queued the call. The
  // two pointers need no lock, since they are written and read on the thread that pumps.
  std::thread([&] {
    caller.invokeMethod("check", Value(), [&answeredOn](const MethodResult&) {
      answeredOn = QThread::currentThread();
    });
  }).join();
  // The answer comes after the handler, so once `answeredOn` is set `handledOn` is set too.
  ASSERT_TRUE(pumpUntil([&] { return answeredOn != nullptr; }));
  EXPECT_EQ(handledOn, QCoreApplication::instance()->thread());
  EXPECT_EQ(answeredOn, QCoreApplication::instance()->thread());
}

TEST(ChannelHubTest, CallsStillQueuedWhenTheHubGoesAreDropped) {
  // Both flags live outside the block because the callbacks refer to them and would be able to
  // write to them after the hub has gone.
  bool handled = false;
  bool answered = false;
  {
    ChannelHub hub;
    MethodChannel host(hub, "zentrik/window");
    host.setMethodCallHandler([&handled](const MethodCall&) {
      handled = true;
      return MethodResult::success();
    });
    MethodChannel caller(hub, "zentrik/window");
    // No events are pumped before the block ends, so the call is still waiting when the two
    // channels and then the hub are destroyed.
    caller.invokeMethod("size", Value(), [&answered](const MethodResult&) { answered = true; });
  }
  // Gives anything left in the event queue the chance to run, which would set one of the flags.
  pumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(handled);
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace zentrik
