// The application side of a run. A press of the run control (through the RunController, whose
// start operation the session installs) resets the home screen and starts a run of the engine
// host; the run's events become home-screen state and beats as they arrive; when the run ends
// the session shows the outcome and, after a successful run, saves it, writes the report,
// reloads the history, uploads what is queued (waiting at most the upload limit before it opens
// the report) and shows the upload status and verification code.
//
// Everything here runs on the UI thread and never blocks it: every wait is a callback of the
// engine host, the sharing controller or the dispatcher. Failures go to <data>/last_error.txt.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "channels/ui_dispatcher.h"
#include "json/json.h"
#include "run/events.h"
#include "run/run_config.h"
#include "state/run/failure_log.h"
#include "state/run/run_controller.h"

namespace zentrik {

class AppContainer;
class HomeModel;

class RunSession {
 public:
  struct Delays {
    // Between a press and the engine host's run, so the button's press is seen first.
    std::chrono::milliseconds runStart{250};
    // How long the session waits for the upload after a run before it opens the report; the
    // upload goes on after that and may still change the home texts.
    std::chrono::milliseconds uploadLimit{std::chrono::seconds(20)};
  };

  // The container's session with the product's delays.
  explicit RunSession(AppContainer& app);
  RunSession(AppContainer& app, Delays delays);
  // Takes the start operation and the blocker back from the controller; answers still to come
  // are dropped.
  ~RunSession();
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // The run blocker installed in the controller: true while the download state is anything but
  // none (the download panel opens again) or the updater's window is open (the update panel
  // explains why).
  bool runBlocked();

  // Starts a run (called through RunController::press); false, changing nothing, when the
  // terms of the settings file are not accepted.
  bool start();

  // The configuration of a press: from the current settings and the build's knobs.
  RunConfig config() const;

  // True while the run button's phase is stopping; safe on any thread.
  bool shouldStop() const;

  // Asks the engine host for the plan of config() and hands it to the home screen and its
  // missing set and restart flag to the download controller; each note goes to standard error
  // as "Zentrik note: <note>". A failure prints "Zentrik: workload pack unavailable: <text>" and
  // leaves an empty plan.
  void previewAtLaunch();

  // The next start runs a diagnostics re-run of the last benchmark record instead; the run
  // blocker may refuse that press, so the caller drops it again with cancelDiagnostics.
  void queueDiagnostics();
  void cancelDiagnostics();

  // One run event, on the UI thread, in the order the runner sent them.
  void onEvent(const EngineEventPtr& event);

 private:
  // Ties callbacks to the session's life: a callback that arrives after the session is gone
  // does nothing.
  using Life = std::weak_ptr<const bool>;

  void run(RunConfig config);
  void runFailed(std::exception_ptr failure);
  void runEnded(Json record);
  void keepAndReport(Json record);
  void persisted(const std::optional<std::string>& reportPath, const std::string& text);
  void uploadThenOpen(Json record, std::optional<std::string> reportPath);
  void uploaded(Json record, std::function<void(std::optional<std::string>)> onPath,
                std::function<void(std::exception_ptr)> onError);
  void openReport(const std::optional<std::string>& path);
  void finish(RunPhase phase, const std::optional<std::string>& note = std::nullopt,
              const Json* record = nullptr);
  void entryLanded(const Json& entry);
  void planArrived(const Json& steps);
  void stepBegins(const Json& step);
  std::string elapsed() const;
  // Both answer whether the failure note was written (the home screen then links to it).
  bool logText(const std::string& text);
  bool logFailure(std::exception_ptr failure, const std::string& what = "run failed");
  void clearJournal();

  AppContainer& app_;
  RunController& controller_;
  HomeModel& home_;
  Delays delays_;
  FailureLog log_;
  std::shared_ptr<const bool> life_ = std::make_shared<const bool>(true);

  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  std::map<std::string, std::string> targetNames_;  // target id to display name
  std::map<std::string, std::string> targetUnits_;  // target id to unit (card group)
  std::optional<RunConfig> pendingDiagnostics_;
  RunConfig runConfig_;  // the configuration of the run in progress or last run
  UiTimer startTimer_;
  // The time limit of each upload after a run that has not ended yet, by upload number.
  std::map<int, UiTimer> uploadTimers_;
  int uploadsStarted_ = 0;
};

}  // namespace zentrik
