// A component download counts as busy for an update check, as a run does: a manual check during
// a download says why it cannot update, and a download that begins while the feed is read
// makes a listed version count as nothing newer, so the updater (whose hand-over ends the app)
// is never started under a download.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "channels/method_channel.h"
#include "event_pump.h"
#include "state/downloads/download_controller.h"
#include "state/host/app_container.h"
#include "state/updates/update_controller.h"
#include "update_fixture.h"

namespace zentrik {
namespace {

using testing::FeedServer;
using testing::pumpUntil;

class UpdateCheckDuringDownloadTest : public ::testing::Test {
 protected:
  // A production build's application reading the feed, with the terms accepted; the host's
  // updater channel records every call.
  UpdateController& production() {
    app =
        std::make_unique<AppContainer>(testing::productionEnv(data.path(), true), nullptr, nullptr);
    return app->make<UpdateController>(hub, feed.settings());
  }
  // The download state as it is while a download runs.
  void downloading() {
    DownloadController& downloads = app->downloads();
    downloads.state().set(
        downloads.get().copyWith({.phase = DownloadPhase::downloading, .done = 10, .total = 100}));
  }

  testing::TempDir certs;
  testing::TempDir data;
  FeedServer feed{certs.path()};
  ChannelHub hub;
  int updaterCalls = 0;
  MethodChannel updater{hub, "zentrik/updater"};
  std::unique_ptr<AppContainer> app;

  void SetUp() override {
    updater.setMethodCallHandler([this](const MethodCall&) {
      ++updaterCalls;
      return MethodResult::success();
    });
    feed.list("3.4.0");
  }
};

TEST_F(UpdateCheckDuringDownloadTest, AManualCheckDuringADownloadSaysWhyAndReadsNoFeed) {
  UpdateController& updates = production();
  downloading();
  updates.checkManually();
  EXPECT_EQ(updates.get().phase, UpdatePhase::failed);
  EXPECT_EQ(updates.get().message,
            std::optional<std::string>(
                "Updates aren\u2019t available: a benchmark or download is running."));
  EXPECT_EQ(updates.get().prompt, 1);
  updates.checkAtStartup();
  testing::pumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(feed.requests(), 0);
  EXPECT_EQ(updaterCalls, 0);
}

TEST_F(UpdateCheckDuringDownloadTest, ADownloadBegunDuringTheReadCountsAsNothingNewer) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "start-up");
    UpdateController& updates = production();
    feed.hold(true);
    const int before = feed.requests();
    manual ? updates.checkManually() : updates.checkAtStartup();
    ASSERT_TRUE(pumpUntil([&] { return feed.requests() == before + 1; }));
    downloading();
    feed.hold(false);
    ASSERT_TRUE(pumpUntil([&] { return updates.get().phase != UpdatePhase::checking; },
                          std::chrono::minutes(1)));
    EXPECT_EQ(updates.get().phase, manual ? UpdatePhase::current : UpdatePhase::idle);
    EXPECT_EQ(updates.get().prompt, manual ? 1 : 0);
    testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(updaterCalls, 0);
    app.reset();
  }
}

}  // namespace
}  // namespace zentrik
