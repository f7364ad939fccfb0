// A home screen over the real state holders for screen tests and screenshots: the application
// container of a SessionApp (the engine host the test gives), its run controller on the
// animation's own clock, and the screen's animation stepped by hand. It records what the
// screen's five callbacks were asked.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_host_support.h"
#include "event_pump.h"
#include "install_consent.h"
#include "json/json.h"
#include "manual_ticker.h"
#include "run_maps.h"
#include "screens/home/home_screen.h"
#include "screens/motion/motion.h"
#include "screens/widgets/zk_text.h"
#include "scripted_host.h"
#include "session_app.h"
#include "state/home/home_model.h"
#include "state/host/engine_host.h"
#include "state/run/run_controller.h"
#include "test_support.h"

namespace zentrik::testing {

class HomeHarness {
 public:
  // The container over `env` and `host`, with the run controller on the animation's clock and
  // the session made (no wait before a run). Write the history before: the home model reads it
  // when it is made here.
  HomeHarness(std::shared_ptr<const AppEnv> env, std::shared_ptr<EngineHost> host,
              RunSession::Delays delays = {std::chrono::milliseconds(0), std::chrono::minutes(1)})
      : app_(std::make_unique<SessionApp>(std::move(env), std::move(host), delays)) {
    app_->app().make<RunController>([this] { return screen_ ? screen_->motion().now : 0.0; });
    app_->session();
  }

  ~HomeHarness() { dropScreen(); }

  // Makes the screen (as a window of its own, or in `parent`, which may delete it), its
  // particles from a seeded source.
  HomeScreen& makeScreen(QWidget* parent = nullptr, bool hasReports = false) {
    dropScreen();
    screen_ = new HomeScreen(
        app_->app(), [this] { ++reportsAsked; },
        [this](const Json& run) { runsOpened.push_back(run); }, hasReports,
        [this](const std::string& path) { pathsOpened.push_back(path); }, [this] { ++quitsAsked; },
        parent, tickers_.factory(), seededRandom(7));
    return *screen_;
  }
  void dropScreen() { delete screen_.data(); }

  // Shows the screen as a 368 × 800 window and waits until it is on screen.
  bool show() {
    screen_->resize(368, 800);
    screen_->show();
    return QTest::qWaitForWindowExposed(screen_.data());
  }

  // One frame `seconds` after the last, when the animation's ticker runs; the events posted
  // meanwhile (notifications deferred past a frame) are handled. False when the ticker is
  // stopped.
  bool step(double seconds) {
    const bool ran = tickers_.ticker().advance(seconds);
    QCoreApplication::processEvents();
    return ran;
  }
  // Frames of `dt` for `seconds` in all (fewer when the ticker stops).
  void run(double seconds, double dt = 0.05) {
    for (double t = 0; t < seconds - 1e-9; t += dt)
      if (!step(dt)) return;
  }
  bool ticking() const { return tickers_.ticker().isActive(); }

  // The painted text of the key `key`.
  ZkText& text(const char* key) const {
    auto* found = screen_->findChild<ZkText*>(QString::fromLatin1(key));
    if (found == nullptr) throw std::runtime_error(std::string("no text ") + key);
    return *found;
  }
  std::string textOf(const char* key) const { return text(key).text().toStdString(); }

  SessionApp& app() { return *app_; }
  HomeModel& home() { return app_->home(); }
  RunController& controller() { return app_->controller(); }
  const HomeState& state() { return app_->state(); }
  HomeScreen& screen() { return *screen_; }
  Motion& motion() { return screen_->motion(); }

  int reportsAsked = 0;
  int quitsAsked = 0;
  std::vector<Json> runsOpened;
  std::vector<std::string> pathsOpened;

 private:
  std::unique_ptr<SessionApp> app_;
  ManualTickers tickers_;
  QPointer<HomeScreen> screen_;
};

// Home screen tests over a scripted engine host: a data folder of the test's own with the terms
// accepted, and the harness made anew at each call of harness().
class ScriptedHomeTest : public ::testing::Test {
 protected:
  ScriptedHomeTest() { acceptTerms(data_.path()); }

  // The harness over the scripted host, with `history` as the run history.
  HomeHarness& harness(const Json& history = Json::array()) {
    harness_.reset();
    writeJsonFile(data_.file("history_v2.json"), history);
    harness_ = std::make_unique<HomeHarness>(devEnv(data_.path(), std::nullopt), host_);
    return *harness_;
  }

  TempDir data_;
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::unique_ptr<HomeHarness> harness_;
};

// A plan preview of a peak step and one step per network (workload id, display name), each on
// the CPU and the GPU.
inline Preview planOf(const std::vector<std::pair<std::string, std::string>>& networks) {
  Preview preview;
  for (const char* role : {"cpu", "gpu"})
    preview.steps.push_back(
        stepMap("peak_512", "Peak 512", std::string("onnxruntime:") + role, role, "", "peak"));
  for (const auto& [workload, name] : networks)
    for (const char* role : {"cpu", "gpu"})
      preview.steps.push_back(stepMap(workload, name, std::string("onnxruntime:") + role, role));
  return preview;
}

// A pointer moving to `at` over `widget` (with no button held), as the window delivers it.
inline void pointerAt(QWidget& widget, QPointF at) {
  QMouseEvent move(QEvent::MouseMove, at, widget.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&widget, &move);
}

// The pointer leaving `widget`.
inline void pointerLeaves(QWidget& widget) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&widget, &leave);
}

}  // namespace zentrik::testing
