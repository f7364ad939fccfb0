// An application container around a run session for tests: the environment and engine host the
// test gives, a report opener that records what it was asked to open, and the session made with
// the test's delays (no wait before a run by default).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_write.h"
#include "event_pump.h"
#include "state/home/home_model.h"
#include "state/host/app_container.h"
#include "state/host/engine_host.h"
#include "state/run/run_controller.h"
#include "state/run/run_session.h"

namespace zentrik::testing {

class SessionApp {
 public:
  SessionApp(std::shared_ptr<const AppEnv> env, std::shared_ptr<EngineHost> host,
             RunSession::Delays delays = {std::chrono::milliseconds(0), std::chrono::minutes(1)})
      : opened_(std::make_shared<std::vector<std::string>>()),
        app_(std::move(env), std::move(host),
             [opened = opened_](const std::string& path) { opened->push_back(path); }),
        delays_(delays) {}

  AppContainer& app() { return app_; }
  // The session, made on first use (after any holder the test made itself).
  RunSession& session() {
    if (!session_) session_ = &app_.make<RunSession>(delays_);
    return *session_;
  }
  HomeModel& home() { return app_.home(); }
  RunController& controller() { return app_.runController(); }
  const HomeState& state() { return app_.home().state(); }
  const std::vector<std::string>& opened() const { return *opened_; }
  const std::string& dataDir() const { return app_.appEnv().dataDir; }

  PressOutcome press() {
    session();
    return controller().press();
  }

  // Waits until the run in progress has ended and its saving is over (at most `limit`).
  bool awaitEnd(std::chrono::milliseconds limit = std::chrono::minutes(4)) {
    return pumpUntil(
        [this] { return !isActive(controller().state().phase) && !controller().saving(); }, limit);
  }

  // The failure note, or "" when there is none.
  std::string lastError() const {
    const std::string path = dataDir() + "/last_error.txt";
    return std::filesystem::exists(path) ? readFile(path) : "";
  }

 private:
  std::shared_ptr<std::vector<std::string>> opened_;
  AppContainer app_;
  RunSession::Delays delays_;
  RunSession* session_ = nullptr;
};

}  // namespace zentrik::testing
