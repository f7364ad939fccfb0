// An engine host that plays back what the test scripted: each run's events, then its record or
// its failure; a preview or its failure; a keep that succeeds or fails; report paths. Every
// answer comes later, queued onto the UI thread as the real host's answers do, and the host
// notes what it was asked.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "run/events.h"
#include "state/host/engine_host.h"

namespace zentrik::testing {

struct ScriptedRun {
  std::vector<EngineEventPtr> events;
  std::optional<Json> record;
  std::exception_ptr failure;
};

class ScriptedHost : public EngineHost {
 public:
  ScriptedHost() : receiver_(std::make_unique<QObject>()) {}

  // What the next runs do, in order; a run with nothing scripted never answers. With
  // `holdOutcome` a run's record or failure waits for releaseOutcome().
  std::deque<ScriptedRun> runs;
  std::vector<RunConfig> runConfigs;
  bool holdOutcome = false;

  std::optional<Preview> previewAnswer;
  std::exception_ptr previewFailure;
  std::vector<RunConfig> previewConfigs;

  // keep fails with this when set; `holdKeep` keeps its answer until releaseKeep().
  std::exception_ptr keepFailure;
  bool holdKeep = false;
  std::vector<Json> kept;

  // The path writeReport answers for (record, upload state), none when empty.
  std::function<std::optional<std::string>(const Json&, const std::optional<UploadState>&)> report;
  std::vector<std::optional<UploadState>> reportsAsked;

  void preview(const RunConfig& config, std::function<void(Preview)> onValue,
               ErrorSink onError) override {
    previewConfigs.push_back(config);
    later([this, onValue, onError] {
      if (previewFailure) return onError(previewFailure);
      onValue(previewAnswer.value_or(Preview{}));
    });
  }

  void run(const RunConfig& config, EventSink onEvent, StopQuery shouldStop,
           std::function<void(Json)> onRecord, ErrorSink onError) override {
    runConfigs.push_back(config);
    stopQuery = std::move(shouldStop);
    if (runs.empty()) return;
    ScriptedRun run = std::move(runs.front());
    runs.pop_front();
    for (const EngineEventPtr& event : run.events) later([onEvent, event] { onEvent(event); });
    pendingOutcome_ = [run, onRecord, onError] {
      if (run.failure) return onError(run.failure);
      if (run.record) onRecord(*run.record);
    };
    if (!holdOutcome) releaseOutcome();
  }
  void releaseOutcome() {
    if (pendingOutcome_) later(std::exchange(pendingOutcome_, nullptr));
  }

  void keep(const Json& record, std::function<void()> onDone, ErrorSink onError) override {
    kept.push_back(record);
    pendingKeep_ = [this, onDone, onError] {
      if (keepFailure) return onError(keepFailure);
      onDone();
    };
    if (!holdKeep) releaseKeep();
  }
  void releaseKeep() {
    if (pendingKeep_) later(std::exchange(pendingKeep_, nullptr));
  }

  void writeReport(const Json& record, std::optional<UploadState> upload,
                   std::function<void(std::optional<std::string>)> onPath) override {
    reportsAsked.push_back(upload);
    std::optional<std::string> path = report ? report(record, upload) : std::nullopt;
    later([onPath, path] { onPath(path); });
  }

  void installKeyStore(std::function<void(std::string)> onText) override {
    later([onText] { onText("file (dpapi unavailable)"); });
  }

  // The stop query of the last run.
  StopQuery stopQuery;

 private:
  void later(std::function<void()> fn) {
    QMetaObject::invokeMethod(receiver_.get(), std::move(fn), Qt::QueuedConnection);
  }

  std::unique_ptr<QObject> receiver_;
  std::function<void()> pendingKeep_;
  std::function<void()> pendingOutcome_;
};

}  // namespace zentrik::testing
