// The engine host of the application: the benchmark runner inside the application process, the
// measurements in worker processes that the runner's process executor starts.
//
// Previews and runs are served one at a time, in the order they were asked for, on one engine
// thread of the host's own. That thread owns the loaded suite and the backends (made through its
// own backend registry), which are made on first use and kept for the host's life: a changed
// workload pack or backend selection takes effect at the next start. The runner calls back on
// the engine thread; each event, then the record or the failure, is queued onto the UI thread in
// that order. Keeping, report writing and the key-store query run on threads of their own.
//
// In a slim build a run holds the component-store lock for exactly its own duration; when a
// download or another instance holds it, the run fails at once with FetchBusy and starts nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/host/app_env.h"
#include "state/host/engine_host.h"
#include "suite/suite.h"

namespace zentrik {

class LocalEngineHost : public EngineHost {
 public:
  // Made on the UI thread, which receives its answers. `programFolder` is where the worker
  // program is looked for (see workerCommand).
  explicit LocalEngineHost(std::shared_ptr<const AppEnv> env,
                           std::string programFolder = executableFolder());
  // Asks a run still going to stop, waits for the engine thread and for keeping work still
  // running; answers not yet delivered are dropped.
  ~LocalEngineHost() override;
  LocalEngineHost(const LocalEngineHost&) = delete;
  LocalEngineHost& operator=(const LocalEngineHost&) = delete;

  // No workload pack fails with FileSystemError (path "workloads", "no workload pack
  // installed"); so do `run` and a pack that cannot be loaded, with the loader's failure.
  void preview(const RunConfig& config, std::function<void(Preview)> onValue,
               ErrorSink onError) override;
  // Besides the runner's own failures (MissingComponents when component files are missing): the
  // busy store in a slim build (FetchBusy, before anything starts) and no worker program
  // (StateError "measurement worker (zentrik-worker or zentrik-cli) not found next to the app",
  // or, when ZENTRIK_WORKER names a program that is not there, "measurement worker <name>
  // (ZENTRIK_WORKER) not found in <its folder>"). When the host goes away during a run, the
  // run's workers are let go of within the executor's exit wait.
  void run(const RunConfig& config, EventSink onEvent, StopQuery shouldStop,
           std::function<void(Json)> onRecord, ErrorSink onError) override;
  void keep(const Json& record, std::function<void()> onDone, ErrorSink onError) override;
  void writeReport(const Json& record, std::optional<UploadState> upload,
                   std::function<void(std::optional<std::string>)> onPath) override;
  void installKeyStore(std::function<void(std::string)> onText) override;

  const AppEnv& env() const { return *env_; }

  // The folder of the running program (of the bundle's main program inside a bundle).
  static std::string executableFolder();

 private:
  struct Engine;
  std::shared_ptr<const AppEnv> env_;
  std::unique_ptr<Engine> engine_;
};

// The measuring worker's command line: the program, "worker", "--workloads", the suite's folder,
// "--data", the data folder. The program is the development knob ZENTRIK_WORKER when it is set,
// else the first of "zentrik-worker" and "zentrik-cli" in `programFolder` that exists; none
// when that program is not a file that exists (a knob naming a missing file gives none even
// when the folder holds a worker).
std::optional<std::vector<std::string>> workerCommand(const AppEnv& env, const Suite& suite,
                                                      const std::string& programFolder);

}  // namespace zentrik
