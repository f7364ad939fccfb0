#include "state/host/local_engine_host.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "channels/ui_dispatcher.h"
#include "component_store.h"
#include "cublaslt_backend.h"
#include "downloader.h"
#include "file_lock.h"
#include "keystore.h"
#include "native_library.h"
#include "ort_backend.h"
#include "planner.h"
#include "registry.h"
#include "report.h"
#include "run/history.h"
#include "run/results.h"
#include "run_completion.h"
#include "signing.h"
#include "slim_status.h"
#include "submit.h"
#include "suite/builtin_components.h"
#include "suite/npu_figures.h"
#include "suite/slim_policy.h"
#include "sysinfo.h"

namespace zentrik {

namespace {

constexpr const char* kWorkerNotFound =
    "measurement worker (zentrik-worker or zentrik-cli) not found next to the app";

// Why no worker command could be made: the program that the knob names, and where it was looked
// for, when the knob names one; else the programs looked for next to the app.
std::string workerNotFoundText(const AppEnv& env) {
  const std::optional<std::string> knob = env.config.knob("ZENTRIK_WORKER");
  if (!knob) return kWorkerNotFound;
  std::error_code ignored;
  std::filesystem::path named = std::filesystem::absolute(*knob, ignored);
  if (named.empty()) named = *knob;
  if (!named.has_filename()) named = named.parent_path();
  return "measurement worker " + named.filename().string() + " (ZENTRIK_WORKER) not found in " +
         named.parent_path().string();
}

bool isFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// The text of the failure being handled.
std::string currentFailureText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The record's "config" "mode", none when either is absent or the mode is no text.
std::optional<std::string> modeOf(const Json& record) {
  const Json* config = find(record, "config");
  const Json* mode = config ? find(*config, "mode") : nullptr;
  return mode ? asString(*mode) : std::nullopt;
}

// What lives on the engine thread and nowhere else: the suite and the backends, made there and
// destroyed there.
struct EngineState {
  std::optional<Suite> suite;
  std::optional<std::vector<std::shared_ptr<Backend>>> backends;
  std::vector<std::string> notes;  // the notes of making the backends
};

}  // namespace

struct LocalEngineHost::Engine {
  using Task = std::function<void(EngineState&)>;

  Engine(std::shared_ptr<const AppEnv> env, std::string programFolder)
      : env(std::move(env)), programFolder(std::move(programFolder)) {
    thread = std::thread([this] { serve(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex);
      quit = true;
      tasks.clear();
    }
    closing->store(true);
    wake.notify_all();
    thread.join();
  }

  void submit(Task task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
  }

  void serve() {
    EngineState state;
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return quit || !tasks.empty(); });
        if (quit) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task(state);
    }
  }

  // The suite of the workload folder, loaded once.
  const Suite& suiteOf(EngineState& state) const {
    if (!env->workloadsDir) {
      throw FileSystemError(
          "Cannot open the workload pack, path = 'workloads' (OS Error: no workload pack "
          "installed, errno = " +
              std::to_string(ENOENT) + ")",
          ENOENT);
    }
    if (!state.suite) state.suite = loadSuiteFor(*env->workloadsDir, env->config);
    return *state.suite;
  }

  // The backends, made on the first call with the names that call asks for and kept.
  const std::vector<std::shared_ptr<Backend>>& backendsFor(EngineState& state,
                                                           const RunConfig& config) const {
    if (!state.backends) {
      BackendRegistry& registry = BackendRegistry::forThisThread();
      const NvidiaDirLookup nvidia = verifiedNvidiaDirLookup(builtinNvidiaPins());
      registerOrtBackend(registry, env->dataDir, nvidia, env->config);
      registerCublasltBackend(registry, env->config, env->dataDir, nvidia);
      CreatedBackends created = registry.createBackends(config.backends);
      std::vector<std::shared_ptr<Backend>> backends;
      for (auto& backend : created.backends) backends.push_back(std::move(backend));
      state.backends = std::move(backends);
      state.notes = std::move(created.notes);
    }
    return *state.backends;
  }

  Preview preview(EngineState& state, const RunConfig& config) const {
    const Suite& suite = suiteOf(state);
    const Discovery discovery = discover(config, backendsFor(state, config));
    Preview out;
    out.notes = state.notes;
    out.notes.insert(out.notes.end(), discovery.notes.begin(), discovery.notes.end());
    std::vector<Step> steps;
    if (isSlimBuild(env->config)) {
      const ComponentStore store = ComponentStore::builtIn(env->dataDir);
      SlimStatus status = slimStatus(store, config, suite, discovery.pairs);
      steps = std::move(status.steps);
      out.missing = std::move(status.missing);
      out.restart = status.restart;
      const std::vector<std::string> problems = nvidiaProblems();
      out.notes.insert(out.notes.end(), problems.begin(), problems.end());
    } else {
      steps = plan(config, suite, discovery.pairs);
    }
    for (const Step& step : steps) out.steps.push_back(step.toJson());
    return out;
  }

  Json run(EngineState& state, const RunConfig& config, const EventCallback& onEvent,
           const StopQuery& shouldStop) const {
    const Suite& suite = suiteOf(state);
    const std::vector<std::shared_ptr<Backend>>& backends = backendsFor(state, config);
    std::optional<StoreLock> lock;
    if (isSlimBuild(env->config)) {
      lock = StoreLock::tryAcquire(ComponentStore::builtIn(env->dataDir).lockPath());
      if (!lock) throw FetchBusy();
    }
    // The lock, when taken, goes with this frame: released after the run, also when it fails.
    return runLocked(config, suite, backends, onEvent, shouldStop);
  }

  Json runLocked(const RunConfig& config, const Suite& suite,
                 const std::vector<std::shared_ptr<Backend>>& backends,
                 const EventCallback& onEvent, const StopQuery& shouldStop) const {
    const std::optional<std::vector<std::string>> command =
        workerCommand(*env, suite, programFolder);
    if (!command) throw StateError(workerNotFoundText(*env));
    RunContext context;
    context.suite = suite;
    context.backends = backends;
    // When the host goes away, every worker is let go of within the executor's exit wait rather
    // than after a stop's grace or a start's time limit.
    const StopQuery hostClosing = [closing = closing] { return closing->load(); };
    context.executor =
        std::make_shared<ProcessExecutor>(*command, env->dataDir, ProcessExecutorTimes{}, hostClosing);
    context.system = collectSystem();
    context.machineId = env->identity().at("machine_id").get<std::string>();
    context.npuSpec = lookupSpec(context.system).value_or(Json(nullptr));
    context.extraExecutor = [command = *command, dataDir = env->dataDir, hostClosing] {
      return std::make_unique<ProcessExecutor>(command, dataDir, ProcessExecutorTimes{},
                                               hostClosing);
    };
    return runBenchmark(config, context, onEvent, shouldStop);
  }

  std::shared_ptr<const AppEnv> env;
  std::string programFolder;
  // Answers reach the UI thread through this dispatcher, which also runs the keeping work.
  UiDispatcher dispatcher;
  // Set when the host goes away: a run still going is asked to stop.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  bool quit = false;
  std::thread thread;
};

LocalEngineHost::LocalEngineHost(std::shared_ptr<const AppEnv> env, std::string programFolder)
    : env_(env), engine_(std::make_unique<Engine>(std::move(env), std::move(programFolder))) {}

LocalEngineHost::~LocalEngineHost() = default;

std::string LocalEngineHost::executableFolder() {
  return std::filesystem::path(bundleExecutable()).parent_path().string();
}

void LocalEngineHost::preview(const RunConfig& config, std::function<void(Preview)> onValue,
                              ErrorSink onError) {
  Engine* engine = engine_.get();
  engine->submit([engine, config, onValue = std::move(onValue),
                  onError = std::move(onError)](EngineState& state) mutable {
    try {
      auto value = std::make_shared<Preview>(engine->preview(state, config));
      engine->dispatcher.post(
          [onValue = std::move(onValue), value] { onValue(std::move(*value)); });
    } catch (...) {
      engine->dispatcher.post(
          [onError = std::move(onError), failure = std::current_exception()] { onError(failure); });
    }
  });
}

void LocalEngineHost::run(const RunConfig& config, EventSink onEvent, StopQuery shouldStop,
                          std::function<void(Json)> onRecord, ErrorSink onError) {
  Engine* engine = engine_.get();
  engine->submit([engine, config, onEvent = std::make_shared<EventSink>(std::move(onEvent)),
                  shouldStop = std::move(shouldStop), onRecord = std::move(onRecord),
                  onError = std::move(onError)](EngineState& state) mutable {
    // Every event and then the outcome are queued from this one thread onto one receiver, so
    // the UI thread sees them in the runner's order with the outcome last.
    const EventCallback post = [engine, onEvent](const EngineEventPtr& event) {
      engine->dispatcher.post([onEvent, event] { (*onEvent)(event); });
    };
    const StopQuery stop = [closing = engine->closing, shouldStop] {
      return closing->load() || (shouldStop && shouldStop());
    };
    try {
      auto record = std::make_shared<Json>(engine->run(state, config, post, stop));
      engine->dispatcher.post(
          [onRecord = std::move(onRecord), record] { onRecord(std::move(*record)); });
    } catch (...) {
      engine->dispatcher.post(
          [onError = std::move(onError), failure = std::current_exception()] { onError(failure); });
    }
  });
}

namespace {

// Signs and queues the record's submission when the sharing rules let it go, registering the
// install key with the first one.
void queueSubmissionOf(const AppEnv& env, const Json& record) {
  if (notQueuedBecause(record, env.dataDir)) return;
  const Json identity = env.identity();
  const std::unique_ptr<FallbackInstallKeyStore> keys = platformInstallKeyStore(env.dataDir);
  const std::optional<BuildKey> buildKey = env.config.buildKey();
  const Json signedSubmission = signSubmission(buildSubmission(record, identity), buildKey, *keys);
  const std::optional<std::string> queued = queueSubmission(
      record, env.dataDir, [&signedSubmission](const Json&) { return signedSubmission; });
  if (queued) ensureRegistration(env.dataDir, identity, buildKey, *keys);
}

}  // namespace

void LocalEngineHost::keep(const Json& record, std::function<void()> onDone, ErrorSink onError) {
  engine_->dispatcher.run(
      [env = env_, record] {
        const std::string path = saveRecord(record, env->dataDir, false);
        // A history that cannot be written fails the keeping once the run is saved and queued:
        // the run stands, and the failure is told as a failure to save it.
        std::exception_ptr historyFailure;
        if (modeOf(record) != "diagnostics") {
          try {
            appendHistory(summarize(record, path), env->dataDir);
          } catch (const FileSystemError&) {
            historyFailure = std::current_exception();
          }
        }
        queueSubmissionOf(*env, record);
        if (historyFailure) std::rethrow_exception(historyFailure);
      },
      std::move(onDone), std::move(onError));
}

void LocalEngineHost::writeReport(const Json& record, std::optional<UploadState> upload,
                                  std::function<void(std::optional<std::string>)> onPath) {
  auto write = [dataDir = env_->dataDir, record, upload]() -> std::optional<std::string> {
    try {
      const std::string path = zentrik::writeReport(record, dataDir, upload);
      std::error_code ignored;
      if (std::filesystem::exists(path, ignored)) return path;
      return std::nullopt;
    } catch (...) {
      std::cout << "HTML report unavailable: " << currentFailureText() << std::endl;
      return std::nullopt;
    }
  };
  engine_->dispatcher.run(std::move(write), std::move(onPath), [](std::exception_ptr) {});
}

void LocalEngineHost::installKeyStore(std::function<void(std::string)> onText) {
  auto describe = [dataDir = env_->dataDir]() -> std::string {
    try {
      return describeInstallKeyStore(*platformInstallKeyStore(dataDir));
    } catch (...) {
      return "unreadable (" + currentFailureText() + ")";
    }
  };
  engine_->dispatcher.run(std::move(describe), std::move(onText), [](std::exception_ptr) {});
}

std::optional<std::vector<std::string>> workerCommand(const AppEnv& env, const Suite& suite,
                                                      const std::string& programFolder) {
  std::string path;
  if (const std::optional<std::string> knob = env.config.knob("ZENTRIK_WORKER")) {
    path = *knob;
  } else {
    for (const char* name : {"zentrik-worker", "zentrik-cli"}) {
      const std::string candidate = programFolder + "/" + name;
      if (isFile(candidate)) {
        path = candidate;
        break;
      }
    }
  }
  if (path.empty() || !isFile(path)) return std::nullopt;
  return std::vector<std::string>{path, "worker", "--workloads", suite.dir, "--data", env.dataDir};
}

}  // namespace zentrik
