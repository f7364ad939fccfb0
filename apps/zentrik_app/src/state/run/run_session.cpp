/*
 * Carries a run from the accepted press to the opened report. The controller's press calls
 * start(), which resets the home screen and sets a timer for run(); the engine host then sends
 * events, which onEvent turns into screen changes, and at last a record or a failure. Both
 * outcomes pass through finish(), which settles the screen first and the controller's phase last.
 * A record with measurements goes on through saving, report writing, upload and opening, each step
 * started by the callback of the one before. Callbacks that can outlive the session check a copy
 * of life_ before they touch it.
 */
#include "state/run/run_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "install_consent.h"
#include "json/pyformat.h"
#include "json/settings.h"
#include "run/diagnostics.h"
#include "run/journal.h"
#include "run/scoring.h"
#include "state/base/json_reads.h"
#include "state/downloads/download_controller.h"
#include "state/history/history_store.h"
#include "state/home/entry_texts.h"
#include "state/home/home_model.h"
#include "state/home/palette.h"
#include "state/host/app_container.h"
#include "state/host/engine_host.h"
#include "state/run/run_outcome.h"
#include "state/run/run_settings.h"
#include "state/settings/settings_store.h"
#include "state/settings/share_controller.h"
#include "state/updates/update_controller.h"
#include "submit.h"
#include "upload_state.h"

namespace zentrik {

RunSession& AppContainer::runSession() {
  return holder<RunSession>();
}

namespace {

constexpr Argb kWhite = 0xFFFFFFFF;

// The upload before opening the report took longer than the session waits for it.
class UploadTimeLimit : public ZentrikError {
 public:
  explicit UploadTimeLimit(std::chrono::milliseconds limit)
      : ZentrikError("the upload did not finish within " + secondsText(limit)) {}
  const char* className() const noexcept override { return "TimeoutException"; }

 private:
  static std::string secondsText(std::chrono::milliseconds limit) {
    // 20000 ms gives "20 s" from integer arithmetic; a limit such as 2500 ms is divided as a real
    // number and formatted by pyG.
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return pyG(static_cast<double>(limit.count()) / 1000.0) + " s";
  }
};

// The type behind an exception pointer can only be learned by rethrowing it. The pointer must hold
// an exception, since rethrowing an empty one is undefined.
bool isFileSystemFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FileSystemError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Decides whether a run is worth keeping: a single entry with non-null "stats" is enough, whatever
// became of the others. An "entries" member that is missing or not an array counts as no
// measurements.
bool hasMeasurements(const Json& record) {
  const Json* entries = find(record, "entries");
  if (entries == nullptr || !entries->is_array()) return false;
  return std::any_of(entries->begin(), entries->end(), [](const Json& entry) {
    const Json* stats = entry.is_object() ? find(entry, "stats") : nullptr;
    return stats != nullptr && !stats->is_null();
  });
}

// One line per entry map: "  <workload> on <target>: <error or no result>".
std::string failedEntriesText(const Json& record) {
  std::string text = "no measurement succeeded:\n";
  const Json* entries = find(record, "entries");
  // The separator goes before each line but the first, so entries skipped for not being maps leave
  // no blank lines behind.
  bool first = true;
  if (entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      const Json* error = find(entry, "error");
      text += std::string(first ? "" : "\n") + "  " + textForm(find(entry, "workload")) + " on " +
              textForm(find(entry, "target")) + ": " +
              (error != nullptr && !error->is_null() ? textForm(error) : "no result");
      first = false;
    }
  }
  return text + "\n";
}

// What the screen says of a failure when the note that would hold it cannot be written: the
// system's error of a file-system failure ("No space left on device"), else its short text.
std::string causeOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FileSystemError& error) {
    // An error number of 0 means there is no system text to show; control then leaves the try
    // block and reaches the short text below, as it does for the other kinds of failure.
    if (error.osError() != 0) return std::strerror(error.osError());
  } catch (...) {
  }
  return shortText(failureText(failure));
}

// The "error" of the first entry map, "no result" when it has none.
std::string firstEntryError(const Json& record) {
  const Json* entries = find(record, "entries");
  if (entries != nullptr && entries->is_array()) {
    // Returns from inside the loop at the first entry that is a map; later errors are not looked
    // at, since the screen has room for one cause only when the note could not be written.
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      const Json* error = find(entry, "error");
      return error != nullptr && !error->is_null() ? textForm(error) : "no result";
    }
  }
  return "no result";
}

}  // namespace

RunSession::RunSession(AppContainer& app) : RunSession(app, Delays{}) {}

RunSession::RunSession(AppContainer& app, Delays delays)
    : app_(app),
      controller_(app.runController()),
      home_(app.home()),
      delays_(delays),
      log_(app.appEnv().dataDir) {
  // Both hooks run synchronously inside the controller's press: the blocker first, then the start,
  // by which time the phase is already running.
  controller_.setOnStart([this] { return start(); });
  controller_.setBlocker([this] { return runBlocked(); });
}

RunSession::~RunSession() {
  // The hooks capture this session. Left in place, the next press on a controller that is still
  // there would call into a destroyed object.
  controller_.setOnStart({});
  controller_.setBlocker({});
}

// Asking has a side effect, so this is meant for an actual press and not for polling. Downloads
// are asked first; when they block, the update controller is not asked and its explanation is not
// raised.
bool RunSession::runBlocked() {
  // Each refusal raises the prompt of the panel that explains it.
  if (app_.downloads().blocksRun()) return true;
  UpdateController& updates = app_.updates();
  if (updates.get().phase != UpdatePhase::session) return false;
  updates.explainBlock();
  return true;
}

// Built afresh from the current settings at each call, so a changed setting counts from the next
// run or preview on.
RunConfig RunSession::config() const {
  return runConfigFor(app_.settings().get(), app_.appEnv().config);
}

bool RunSession::shouldStop() const {
  return controller_.stopRequested();
}

bool RunSession::start() {
  // Refusing here makes the controller's press set the phase to failed and answer "ignored". The
  // check stands before anything is changed, so the screen keeps its texts and queued diagnostics
  // stay queued for a later press.
  if (!termsAccepted(loadSettings(app_.appEnv().dataDir))) return false;
  home_.change({.errorLog = kNoText});
  // Queued diagnostics are used up by one start; the press after that runs the ordinary
  // configuration again.
  RunConfig config = pendingDiagnostics_ ? std::move(*pendingDiagnostics_) : this->config();
  pendingDiagnostics_.reset();
  // Elapsed time counts from here, so it includes the delay before run(). The steady clock keeps
  // it right when the wall clock is set during a run.
  startedAt_ = std::chrono::steady_clock::now();
  home_.change({.uploadNote = kNoText});
  // Names and units learned from an earlier run's plan must not label this run's entries.
  targetNames_.clear();
  targetUnits_.clear();
  home_.change({.targetTitle = "TARGET",
                .lastTitle = "LAST RESULT",
                .telemetryLoading = true,
                .telemetryColor = kNoColor,
                .progressText = kNoText,
                .titleScore = kNoNumber,
                .boxNote = kNoText});
  home_.resetChart();
  // The copy has to be taken before the timer's callback moves `config` away; keepAndReport later
  // asks it whether the run was a diagnostics run.
  runConfig_ = config;
  // The engine starts only when this timer fires; press gets its answer at once, with the phase
  // already running. The timer is kept in a member because it has to last until then.
  startTimer_ = app_.dispatcher().singleShot(delays_.runStart,
                                             [this, config = std::move(config)] { run(config); });
  return true;
}

void RunSession::run(RunConfig config) {
  // The host may answer after the session is gone. Each callback holds this copy and tests it
  // before using `this`.
  const Life life = life_;
  try {
    app_.engineHost().run(
        config,
        [this, life](const EngineEventPtr& event) {
          if (!life.expired()) onEvent(event);
        },
        controller_.stopQuery(),
        [this, life](Json record) {
          if (!life.expired()) runEnded(std::move(record));
        },
        [this, life](std::exception_ptr failure) {
          if (!life.expired()) runFailed(failure);
        });
  } catch (...) {
    // A failure thrown by the call itself takes the same way as one reported later; otherwise the
    // controller would stay in the running phase.
    runFailed(std::current_exception());
  }
}

// The note is written before finish() changes the phase, so the path of the error log is already
// in the home state when the phase's watchers are called.
void RunSession::runFailed(std::exception_ptr failure) {
  logFailure(failure);
  clearJournal();
  std::string note;
  if (isFileSystemFailure(failure)) {
    // A file-system failure is shown in full, other failures by their shortened first line.
    // Without a workloads folder the message names the missing pack instead of the path that
    // failed.
    note = app_.appEnv().workloadsDir ? "Run failed  \u00b7  " + failureText(failure)
                                      : "No workload pack installed";
  } else {
    note = "Run failed  \u00b7  " + shortText(failureText(failure));
  }
  finish(RunPhase::failed, note);
}

void RunSession::runEnded(Json record) {
  // The phase is asked as well as the record: a run whose last step ended just as the stop was
  // requested comes back without "stopped", yet is discarded. Testing this before the measurements
  // keeps a run stopped early from being reported as failed.
  if (isTrueMember(record, "stopped") || controller_.state().phase == RunPhase::stopping) {
    finish(RunPhase::stopped);
    return;
  }
  if (!hasMeasurements(record)) {
    // Without the note to point to, the screen names the first entry's failure itself.
    const bool logged = logText(failedEntriesText(record));
    finish(RunPhase::failed,
           "No measurement succeeded  \u00b7  " +
               (logged ? "see last_error.txt" : shortText(firstEntryError(record))));
    return;
  }
  keepAndReport(std::move(record));
}

void RunSession::keepAndReport(Json record) {
  // Must come before finish(): that puts the controller into the complete phase, from which a
  // press would start a new run. While saving is set, presses are ignored; it is released once the
  // report writer has answered.
  controller_.setSaving(true);
  // Taken once, so that the time shown does not grow while the run is being saved and its report
  // written.
  const std::string took = elapsed();
  // Also writes a progress text of its own, which the "Saving…" line below then replaces; the two
  // cannot be swapped.
  finish(RunPhase::complete, std::nullopt, &record);
  const std::string label = runConfig_.diagnostics() ? "Diagnostics complete" : "Complete";
  home_.change({.progressText = label + "  \u00b7  " + took + "  \u00b7  Saving\u2026"});

  const Life life = life_;
  // `savingFailure` is empty when the run was saved, else what the screen says of it: a pointer to
  // the failure note, or the failure itself when the note could not be written.
  auto report = [this, life, record, label, took](std::string savingFailure) {
    if (life.expired()) return;
    // The report is written whether or not the run was saved, so a full disk or a similar failure
    // still leaves the user a page where one can be made.
    app_.engineHost().writeReport(
        record, std::nullopt,
        [this, life, record, label, took, savingFailure](std::optional<std::string> path) {
          if (life.expired()) return;
          controller_.setSaving(false);
          std::string text = label + "  \u00b7  " + took;
          if (!savingFailure.empty())
            text += "  \u00b7  saved locally only  \u00b7  " + savingFailure;
          // The link to the local report is set before the upload starts; a successful upload may
          // replace it with the page that carries the upload's state.
          persisted(path, text);
          uploadThenOpen(record, path);
        });
  };
  // Does not test the session's life itself: the asynchronous caller below does so first, and the
  // catch block runs while the session is in use.
  auto savingFailed = [this, report](std::exception_ptr failure) {
    const bool logged = logFailure(failure, "saving the run failed");
    report(logged ? "see last_error.txt" : causeOf(failure));
  };
  try {
    app_.engineHost().keep(
        record, [report] { report({}); },
        [life, savingFailed](std::exception_ptr failure) {
          if (!life.expired()) savingFailed(failure);
        });
  } catch (...) {
    savingFailed(std::current_exception());
  }
}

void RunSession::persisted(const std::optional<std::string>& reportPath, const std::string& text) {
  // Without a new page the link keeps the report it had (an older run's), which still opens.
  home_.change({.reportPath = reportPath ? NullableChange<std::string>(reportPath) : std::nullopt,
                .progressText = reportPath ? text : text + "  \u00b7  report unavailable"});
  // The reload brings the saved run into the history, so it comes before the beat that animates
  // the trend. finish() has already run by now and compared the score with the older runs only.
  app_.history().reload();
  home_.beat(TrendRiseBeat{});
}

void RunSession::uploadThenOpen(Json record, std::optional<std::string> reportPath) {
  // Settled by whichever comes first: the upload's end or the time limit. The upload goes on
  // after the limit; only its opening of the report is then over. The upload's callbacks may be
  // let go on its own thread, so what they share holds plain values only; the timer stays with
  // the session, on the UI thread, until the upload has ended.
  struct Wait {
    int timer = 0;
    bool settled = false;
    std::optional<std::string> reportPath;
  };
  auto wait = std::make_shared<Wait>();
  wait->timer = ++uploadsStarted_;
  wait->reportPath = std::move(reportPath);
  const Life life = life_;
  // The timer is stored before the upload starts because uploaded() can fail within the call; its
  // error callback then finds the entry to erase. When the limit passes, the callback leaves the
  // entry in the map, and the upload's end removes it.
  uploadTimers_[wait->timer] =
      app_.dispatcher().singleShot(delays_.uploadLimit, [this, life, wait] {
        if (life.expired() || wait->settled) return;
        wait->settled = true;
        logFailure(std::make_exception_ptr(UploadTimeLimit(delays_.uploadLimit)),
                   "the upload before opening the report");
        openReport(wait->reportPath);
      });
  uploaded(
      std::move(record),
      [this, life, wait](std::optional<std::string> path) {
        if (life.expired()) return;
        uploadTimers_.erase(wait->timer);
        // The first to set the flag opens the report; the other finds it set and stops. An upload
        // that ends after the limit can therefore still have changed the report link and the
        // upload note, but opens nothing.
        if (std::exchange(wait->settled, true)) return;
        // No path means the upload brought no new page, so the one written after saving is opened.
        if (path) wait->reportPath = std::move(path);
        openReport(wait->reportPath);
      },
      [this, life, wait](std::exception_ptr failure) {
        if (life.expired()) return;
        uploadTimers_.erase(wait->timer);
        if (std::exchange(wait->settled, true)) return;
        logFailure(failure, "the upload before opening the report");
        openReport(wait->reportPath);
      });
}

// Runs as a chain: flush the share queue, look up this record's upload state, show it, and write
// the report again when the state is "sent". Calling onPath without a path means there is no newer
// page, which is not an error; onError is for steps that failed.
void RunSession::uploaded(Json record, std::function<void(std::optional<std::string>)> onPath,
                          std::function<void(std::exception_ptr)> onError) {
  const Life life = life_;
  auto afterFlush = [this, life, record = std::move(record), onPath, onError](int) {
    if (life.expired()) return;
    // Without an id the record's upload cannot be looked up, so the chain ends here with the
    // report as it is.
    const std::string* id = textMember(record, "id");
    if (id == nullptr) {
      onPath(std::nullopt);
      return;
    }
    // The lookup captures copies of the id and the data folder and nothing of the session, so it
    // depends neither on the session's life nor on its thread. The answer tests the life again
    // before it touches the screen.
    app_.dispatcher().run(
        [id = *id, dataDir = app_.appEnv().dataDir] { return uploadStateOf(id, dataDir); },
        [this, life, record, onPath](std::optional<UploadState> state) {
          if (life.expired()) return;
          if (!state) {
            onPath(std::nullopt);
            return;
          }
          const std::optional<std::string> code = verificationCodeOf(state->receiptSha256());
          home_.change({.uploadNote = state->status() + (code ? "  \u00b7  " + *code : "")});
          // Another status is still shown in the upload note, but the existing report is left
          // unchanged.
          if (state->status() != "sent") {
            onPath(std::nullopt);
            return;
          }
          app_.engineHost().writeReport(record, *state,
                                        [this, life, onPath](std::optional<std::string> path) {
                                          if (life.expired()) return;
                                          if (path) home_.change({.reportPath = *path});
                                          onPath(path);
                                        });
        },
        onError);
  };
  try {
    // A throw from the call itself is passed to the same callback as a later failure, so the
    // caller's wait is settled and its timer removed.
    app_.share().flushQueue(afterFlush, onError);
  } catch (...) {
    onError(std::current_exception());
  }
}

void RunSession::openReport(const std::optional<std::string>& path) {
  if (!path) return;
  // Only an explicit false in the settings turns opening off; a missing setting leaves the
  // decision to the application's environment.
  const Json* open = find(app_.settings().get(), "open_report");
  if ((open != nullptr && *open == false) || !app_.appEnv().autoOpenReport()) {
    // A run without a browser still tells where its report is.
    std::cout << "Zentrik report: " + *path + " (not opened)\n" << std::flush;
    return;
  }
  app_.reportOpener()(*path);
}

void RunSession::finish(RunPhase phase, const std::optional<std::string>& note,
                        const Json* record) {
  const Palette& colors = palette();
  const HomeState& now = home_.state();
  // Read before the changes below, because the last home change clears the active unit while the
  // burst still needs its kind for the color.
  const std::optional<std::string> activeKind =
      now.activeUnit ? now.kindOf(*now.activeUnit) : std::nullopt;
  // A complete phase without a record is handled like an early end, since there is no score to
  // show.
  if (phase != RunPhase::complete || record == nullptr) {
    const std::string text = phase == RunPhase::stopped ? "Stopped  \u00b7  partial run discarded"
                                                        : note.value_or("Run ended early");
    home_.change({.model = "Idle", .processor = "\u2014", .progressText = text});
    home_.beat(FlashBeat{"progress", colors.text, colors.muted, 0.9});
    home_.beat(ProgressBeat{0});
    home_.showLastRun();
  } else {
    const Headline h = headline(*record);
    home_.beat(ProgressBeat{100});
    home_.change({.model = "Run complete",
                  .processor = "\u2014",
                  .targetTitle = "ZENTRIK SCORE",
                  .lastTitle = "LAST RUN",
                  .progressText = "Complete  \u00b7  " + elapsed(),
                  .titleScore = h.tops,
                  .titlePartial = h.partial});
    home_.beat(FlashBeat{"progress", colors.accentHi, colors.muted, 1.0});
    home_.beat(FlashBeat{"model", colors.accentHi, colors.text, 1.0});
    // Without a score nothing is compared or counted up; the headline's note says why.
    if (!h.tops) {
      home_.change({.telemetry = std::vector<std::string>{"Zentrik  \u2014  \u00b7  " +
                                                          h.note.value_or("no peak result")},
                    .telemetryColor = colors.text});
    } else {
      std::optional<double> change;
      bool best = false;
      bool newVersion = false;
      // Only comparable scores are measured against each other. With earlier scores 50 and 48, a
      // new 49.2 gives (49.2 - 48) / 48 * 100 = +2.5 % against the last one, and is no best
      // because 50 is higher.
      if (h.comparable && !h.partial) {
        std::vector<double> scores;
        // The history has not been reloaded since this run, so the last comparable score in it is
        // the previous run's and not this one's.
        for (const Json& entry : app_.history().get()) {
          const Json* score = find(entry, "score");
          if (isTrueMember(entry, "comparable") && score != nullptr && isNum(*score))
            scores.push_back(asDouble(*score));
        }
        // The test for a positive score keeps the division from a zero base; the change is then
        // left out.
        if (!scores.empty() && scores.back() > 0)
          change = (*h.tops - scores.back()) / scores.back() * 100;
        // An equal score is not a new best, and neither is the first comparable one, as there is
        // nothing to beat.
        best = !scores.empty() && *h.tops > *std::max_element(scores.begin(), scores.end());
        newVersion = scores.empty() && hasOtherVersionRuns(app_.appEnv().dataDir);
      }
      // One note at most, the headline's own first, then "not comparable", then the new version.
      // It shows only when there is neither a best nor a change.
      std::optional<std::string> settleNote = h.note;
      if (!settleNote && !h.comparable) settleNote = "not comparable";
      if (!settleNote && newVersion) settleNote = "new score version";
      home_.beat(CountUpBeat{*h.tops,
                             settleCandidates(best, change, h.partial, settleNote, h.line, *h.tops),
                             pyFixed(*h.tops, 1) + " TOPS", best, h.partial});
    }
    home_.beat(BurstBeat{unitColor(activeKind), 26, 1.0});
    if (std::optional<std::string> box = boxNoteOf(*record)) home_.change({.boxNote = *box});
  }
  home_.change({.telemetryLoading = false, .activeUnit = kNoText});
  // Comes last: watchers of the phase then find the home screen already in its final state.
  controller_.finish(phase);
}

// An event of a type without a branch here is ignored silently, so a new event type needs one to
// have any effect.
void RunSession::onEvent(const EngineEventPtr& event) {
  if (const auto* plan = dynamic_cast<const PlanEvent*>(event.get())) {
    planArrived(plan->steps);
  } else if (const auto* step = dynamic_cast<const StepEvent*>(event.get())) {
    stepBegins(step->step);
  } else if (const auto* progress = dynamic_cast<const ProgressEvent*>(event.get())) {
    home_.beat(ProgressBeat{progress->fraction * 100});
  } else if (const auto* entry = dynamic_cast<const EntryEvent*>(event.get())) {
    entryLanded(entry->entry);
  } else if (const auto* log = dynamic_cast<const LogEvent*>(event.get())) {
    std::cout << "note: " + log->message + "\n" << std::flush;
  }
  // The done event brings nothing new: the record also comes back as the run's outcome.
}

void RunSession::planArrived(const Json& steps) {
  std::vector<ChartRow> rows = rowsFromSteps(steps);
  std::vector<Unit> units = unitsFromSteps(steps);
  // Units compare by id: the chart is rebuilt only when the rows or the unit ids change.
  if (rows != home_.state().rows || units != home_.state().units)
    home_.change({.rows = std::move(rows), .units = std::move(units)});
  if (!steps.is_array()) return;
  // The plan gives the card group of each target before its first step begins, so that entries can
  // be assigned to a unit. Steps lacking either text are passed over.
  for (const Json& step : steps) {
    const std::string* target = textMember(step, "target");
    const std::string* unit = textMember(step, "unit");
    if (target != nullptr && unit != nullptr) targetUnits_[*target] = cardGroupOf(*unit);
  }
}

void RunSession::stepBegins(const Json& step) {
  const std::string target = textForm(find(step, "target"));
  const std::string targetName = textForm(find(step, "target_name"));
  targetNames_[target] = targetName;
  const Json* unit = find(step, "unit");
  // A step whose unit is missing or null is grouped by its role. The group replaces what the plan
  // gave for the same target.
  if (unit == nullptr || unit->is_null()) unit = find(step, "role");
  const std::string group = cardGroupOf(textForm(unit));
  targetUnits_[target] = group;
  home_.setStatus(targetName, group, textForm(find(step, "workload_name")));
}

void RunSession::entryLanded(const Json& entry) {
  const Palette& colors = palette();
  const std::string* role = textMember(entry, "role");
  const std::string target = textForm(find(entry, "target"));
  const auto knownUnit = targetUnits_.find(target);
  // The group learned from the plan or the step comes first, then the entry's role, then an empty
  // key. The same key later decides where the result is posted.
  const std::string unitKey = knownUnit != targetUnits_.end() ? knownUnit->second
                              : role != nullptr               ? *role
                                                              : "";
  const HomeState& state = home_.state();
  const std::optional<std::string> kind = state.kindOf(unitKey);
  std::string unitLabel = "?";
  // The chart's own short name is used when it knows the unit; else the role's label, the bare
  // role when that has no label, and "?" without a role.
  if (kind) {
    unitLabel = state.shortOf(unitKey);
  } else if (role != nullptr) {
    unitLabel = roleLabel(*role).value_or(*role);
  }
  const Json* stats = mapMember(entry, "stats");
  const std::string title = entryTitle(entry);
  const bool peak = textForm(find(entry, "kind")) == "peak";
  const std::string name = entryName(entry, state.rows);

  // An empty "stats" map counts as a failure here, like a missing one. The entry gets a line with
  // its error and returns before anything is posted to the chart.
  if (stats == nullptr || stats->empty()) {
    const auto knownName = targetNames_.find(target);
    const std::string* entryTarget = textMember(entry, "target");
    const std::string targetName = knownName != targetNames_.end() ? knownName->second
                                   : entryTarget != nullptr        ? *entryTarget
                                                                   : "target";
    const Json* error = find(entry, "error");
    const std::string why = error != nullptr && !error->is_null() ? textForm(error) : "failed";
    home_.change({.lastTitle = title,
                  .telemetry = std::vector<std::string>{name + "  \u00b7  " + targetName +
                                                        "  \u00b7  " + why},
                  .telemetryLoading = false,
                  .telemetryColor = colors.muted});
    home_.beat(FlashBeat{"telemetry", colors.text, colors.muted, 0.7});
    return;
  }

  const Json* precision = find(entry, "precision");
  const bool hasPrecision = precision != nullptr && !precision->is_null();
  const std::string head =
      name + " \u00b7 " + unitLabel + (hasPrecision ? " " + textForm(precision) : "");
  const std::vector<std::string> parts = entryParts(entry, unitLabel);
  // Without parts only the title changes and the loading state ends; the telemetry text that was
  // there stays.
  if (!parts.empty()) {
    const std::optional<std::string> colorKind = kind   ? kind
                                                 : role ? std::optional(*role)
                                                        : std::nullopt;
    const Argb color = knownUnitColor(colorKind).value_or(colors.muted);
    home_.change({.lastTitle = title,
                  .telemetry = segmentCandidates(head, parts),
                  .telemetryLoading = false,
                  .telemetryColor = color});
    home_.beat(FlashBeat{"telemetry", lerpColor(color, kWhite, 0.55), color, 0.7});
  } else {
    home_.change({.lastTitle = title, .telemetryLoading = false});
  }

  // What follows concerns the chart alone: the text above is shown for repeated and ineligible
  // entries too, but they post no result. Peaks have an eligibility rule of their own.
  if (isLaterAttempt(entry)) return;
  if (peak ? !peakEligible(entry) : !eligible(entry)) return;
  const Json* tops = find(*stats, "tops");
  const std::string* precisionText = textMember(entry, "precision");
  // Peak results share the row key "peak" instead of their workload's name. A "tops" that is no
  // number is posted as no value.
  home_.postResult(peak ? "peak" : textForm(find(entry, "workload")), unitKey,
                   tops != nullptr && isNum(*tops) ? std::optional(asDouble(*tops)) : std::nullopt,
                   precisionText != nullptr ? std::optional(*precisionText) : std::nullopt,
                   target + "@" + textForm(find(entry, "variant_id")));
}

void RunSession::previewAtLaunch() {
  const Life life = life_;
  const std::optional<std::string> packNote = app_.appEnv().packNote;
  // Shows an empty plan with the pack note. It uses the session without testing its life, so a
  // callback that arrives later has to test it before calling this.
  auto failed = [this, packNote](std::exception_ptr failure) {
    std::cerr << "Zentrik: workload pack unavailable: " + failureText(failure) + "\n" << std::flush;
    home_.preview(Json::array(), packNote);
  };
  try {
    app_.engineHost().preview(
        config(),
        [this, life, packNote, failed](Preview preview) {
          if (life.expired()) return;
          // Covers showing the plan and handing over the missing components. If the second fails,
          // the plan already shown is replaced by the empty one.
          try {
            for (const std::string& note : preview.notes)
              std::cerr << "Zentrik note: " + note + "\n" << std::flush;
            Json steps = Json::array();
            for (Json& step : preview.steps) steps.push_back(std::move(step));
            home_.preview(steps, packNote);
            app_.downloads().planned(preview.missing, preview.restart);
          } catch (...) {
            failed(std::current_exception());
          }
        },
        [life, failed](std::exception_ptr failure) {
          if (!life.expired()) failed(failure);
        });
  } catch (...) {
    failed(std::current_exception());
  }
}

// Fixes the configuration now, from the last benchmark record and the backends currently
// configured; settings changed before the next start no longer affect it. Starts nothing itself:
// the next accepted press picks it up.
void RunSession::queueDiagnostics() {
  pendingDiagnostics_ =
      diagnosticsConfig(lastBenchmarkRecord(app_.appEnv().dataDir), config().backends);
}

void RunSession::cancelDiagnostics() {
  pendingDiagnostics_.reset();
}

std::string RunSession::elapsed() const {
  // A session that has started no run gives "00:00". Seconds are cut, not rounded: 59.9 s shows as
  // "00:59".
  if (!startedAt_) return elapsedText(0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - *startedAt_);
  return elapsedText(seconds.count());
}

// The result tells the caller whether the screen may point to the note. The path is published only
// after a successful write, and the next start clears it.
bool RunSession::logText(const std::string& text) {
  const FailureLog::Written written = log_.write(text);
  if (written.path) home_.change({.errorLog = *written.path});
  return written.path.has_value();
}

bool RunSession::logFailure(std::exception_ptr failure, const std::string& what) {
  // The note holds what was being done with the failure's text on the first line, then the class
  // name and text in place of a stack trace.
  return logText(what + ": " + failureText(failure) + "\n" + failureTrace(failure) + "\n");
}

void RunSession::clearJournal() {
  try {
    JournalStore(app_.appEnv().dataDir).clear();
  } catch (const std::exception&) {
    // A journal that cannot be deleted is left; nothing reads it.
  }
}

}  // namespace zentrik
