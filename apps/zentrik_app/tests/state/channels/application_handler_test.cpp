// The channel's second direction: the host calls the application's handlers on the same name,
// apart from the host's own handler for the application's calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "channels/method_channel.h"
#include "event_pump.h"

namespace zentrik {
namespace {

using testing::pumpUntil;

// Takes the caller's variable by reference because the answer callback fills it while events are
// pumped. On a timeout it records a failure and returns an empty optional, so an ASSERT_TRUE
// around it stops the test before the answer is dereferenced.
std::optional<MethodResult> await(std::optional<MethodResult>& answer) {
  if (!pumpUntil([&] { return answer.has_value(); })) ADD_FAILURE() << "no answer";
  return answer;
}

TEST(ApplicationHandlerTest, EachDirectionReachesOnlyTheHandlerOfTheOtherEnd) {
  ChannelHub hub;
  // Two channel objects with one name on one hub play the two ends. Neither handler replaces the
  // other, as they are installed for opposite directions.
  MethodChannel host(hub, "zentrik/updater");
  MethodChannel app(hub, "zentrik/updater");
  std::vector<std::string> seen;
  host.setMethodCallHandler([&seen](const MethodCall& call) {
    seen.push_back("host:" + call.method);
    return MethodResult::success(Value("from host"));
  });
  app.setApplicationHandler([&seen](const MethodCall& call) {
    seen.push_back("app:" + call.method);
    return MethodResult::success(Value("from app"));
  });

  std::optional<MethodResult> toHost, toApp;
  app.invokeMethod("check", Value(Value::Map{}), [&](const MethodResult& r) { toHost = r; });
  host.invokeApplication("sessionClosed", Value(), [&](const MethodResult& r) { toApp = r; });
  ASSERT_TRUE(await(toHost) && await(toApp));
  EXPECT_EQ(toHost->value(), Value("from host"));
  EXPECT_EQ(toApp->value(), Value("from app"));
  // Exactly one entry per call shows that no call reached both handlers; the order is the one in
  // which the calls were sent.
  EXPECT_EQ(seen, (std::vector<std::string>{"host:check", "app:sessionClosed"}));

  // Removing the application's handler leaves the host's, and the other way round.
  app.setApplicationHandler(nullptr);
  // Cleared so that await() waits for the new answers and does not return at once with the earlier
  // ones.
  toHost.reset();
  toApp.reset();
  app.invokeMethod("check", Value(), [&](const MethodResult& r) { toHost = r; });
  host.invokeApplication("sessionClosed", Value(), [&](const MethodResult& r) { toApp = r; });
  ASSERT_TRUE(await(toHost) && await(toApp));
  EXPECT_TRUE(toHost->isSuccess());
  // Without a handler the call is still answered, as not implemented, so the host is not left
  // waiting.
  EXPECT_TRUE(toApp->isNotImplemented());
}

TEST(ApplicationHandlerTest, AChannelThatGoesTakesItsApplicationHandlerWithIt) {
  ChannelHub hub;
  MethodChannel host(hub, "zentrik/updater");
  // Declared outside the inner block because the handler refers to it and must find it alive if it
  // were to run after the channel is gone.
  bool handled = false;
  {
    MethodChannel app(hub, "zentrik/updater");
    app.setApplicationHandler([&handled](const MethodCall&) {
      handled = true;
      return MethodResult::success();
    });
  }
  std::optional<MethodResult> answer;
  // Sent only after the channel's end, so the hub has to have dropped the handler by then; one
  // left behind would set `handled`.
  host.invokeApplication("sessionClosed", Value(), [&](const MethodResult& r) { answer = r; });
  ASSERT_TRUE(await(answer));
  EXPECT_TRUE(answer->isNotImplemented());
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace zentrik
