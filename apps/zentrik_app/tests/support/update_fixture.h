// Update checks for real in the application's tests: an HTTPS feed server on loopback that lists
// one version (or answers 404) and can hold its answers, and a production build's application
// over a data folder of the test's own whose update controller reads that feed and talks to the
// host's updater on a hub of the test's.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/build_config.h"
#include "channels/channel_hub.h"
#include "install_consent.h"
#include "loopback_server.h"
#include "state/host/app_container.h"
#include "state/host/app_env.h"
#include "state/updates/update_controller.h"
#include "test_support.h"
#include "tls_certificate.h"

namespace zentrik::testing {

class FeedServer {
 public:
  static constexpr const char* kPath = "/updates/linux-x64/appcast.xml";

  explicit FeedServer(const std::string& dir)
      : tls_(writeSelfSignedCertificate(dir)), server_(tls_) {
    server_.routes().Get(kPath, [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      for (int i = 0; i < 6000 && held_ && !server_.stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mutex_);
      if (!version_) {
        res.status = 404;
        return;
      }
      res.set_content("<rss><channel><item><enclosure sparkle:shortVersionString=\"" + *version_ +
                          "\" url=\"https://downloads.invalid/Zentrik.run\" length=\"5\"/>"
                          "</item></channel></rss>",
                      "application/xml");
    });
    server_.start();
  }

  // The version the feed lists; none answers 404.
  void list(std::optional<std::string> version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
  }
  // While held, answers wait (a minute at most).
  void hold(bool held) { held_ = held; }
  int requests() const { return requests_; }
  std::string url() const { return server_.url(kPath); }

  UpdateController::Settings settings() const {
    UpdateController::Settings settings;
    settings.feedUrl = url();
    settings.feed.http.caFile = tls_.certificate;
    return settings;
  }

 private:
  CertificateFiles tls_;
  std::mutex mutex_;
  std::optional<std::string> version_ = std::string("3.3.0");
  std::atomic<bool> held_{false};
  std::atomic<int> requests_{0};
  LoopbackServer server_;  // last: it goes first, so no handler outlives the rest
};

// A production build's start-up environment over `dataDir`, the terms accepted there when asked.
inline std::shared_ptr<const AppEnv> productionEnv(const std::string& dataDir,
                                                   bool acceptTheTerms) {
  if (acceptTheTerms) acceptTerms(dataDir);
  return std::make_shared<const AppEnv>(
      AppEnv{dataDir, std::nullopt, std::nullopt,
             BuildConfig(BuildEnv::prod, "https://results.invalid/v1/submissions", {})});
}

}  // namespace zentrik::testing
