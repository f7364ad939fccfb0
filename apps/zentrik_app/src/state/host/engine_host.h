// What the application runs benchmarks through: the plan preview of a run, the run itself, keeping
// (saving and sharing) a finished result, writing its HTML report and describing where the
// install key lives. Every operation answers asynchronously, by a callback on the UI thread; the
// caller's thread is never blocked.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "component_store.h"
#include "json/json.h"
#include "run/events.h"
#include "run/run_config.h"
#include "suite/backend.h"
#include "upload_state.h"

namespace zentrik {

// The plan of a run as the home screen and the download panel see it before the run.
struct Preview {
  std::vector<Json> steps;            // the planned steps in their map form, in plan order
  std::vector<std::string> notes;     // backend notes, then discovery notes, then NVIDIA problems
  std::optional<MissingSet> missing;  // what the run still needs to download; none unless slim
  bool restart = false;               // NVIDIA files are on disk but were not loaded at start
};

// Receives each run event on the UI thread, in the order the runner sent them.
using EventSink = std::function<void(const EngineEventPtr&)>;
// Receives a failure on the UI thread. The exception keeps its type (FileSystemError,
// FetchBusy, MissingComponents, StateError, ...), so callers can tell the failures apart.
using ErrorSink = std::function<void(std::exception_ptr)>;

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // The plan of a run with `config`: `onValue` with the preview, or `onError` with the failure
  // (no workload pack, a pack that does not load).
  virtual void preview(const RunConfig& config, std::function<void(Preview)> onValue,
                       ErrorSink onError) = 0;

  // Runs one benchmark. `onEvent` gets every run event; after the last of them exactly one of
  // `onRecord` (the result record) or `onError` (the failure) is called. All three run on the
  // UI thread. `shouldStop` is asked on the engine's own thread, often and from other threads
  // too: it must answer at once without touching UI state (read an atomic flag). A stopped run
  // still ends with its record, marked "stopped".
  virtual void run(const RunConfig& config, EventSink onEvent, StopQuery shouldStop,
                   std::function<void(Json)> onRecord, ErrorSink onError) = 0;

  // Saves the record (diagnostics runs are not added to the history) and, when the result is to
  // be shared, queues its signed submission and the install registration. `onDone` or
  // `onError` on the UI thread.
  virtual void keep(const Json& record, std::function<void()> onDone, ErrorSink onError) = 0;

  // Writes the report pages of the record and hands back the main page's path, or none when
  // writing failed (the failure is printed as "HTML report unavailable: <text>" on standard
  // output). Never fails.
  virtual void writeReport(const Json& record, std::optional<UploadState> upload,
                           std::function<void(std::optional<std::string>)> onPath) = 0;

  // Where the install key lives: "dpapi", "file (dpapi unavailable)", "none yet (dpapi)" or
  // "unreadable (<failure>)". Never fails.
  virtual void installKeyStore(std::function<void(std::string)> onText) = 0;
};

}  // namespace zentrik
