#include "worker.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/contained_path.h"
#include "box_attempt.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "protocol/worker_line.h"
#include "ffi_backend.h"
#include "measure/harness.h"
#include "base/message_queue.h"
#include "arrays/npz.h"
#include "registry.h"

namespace zentrik {

namespace {

namespace fs = std::filesystem;

// How long a returning loop waits for an attempt in progress to notice the stop.
constexpr auto kMeasuringGrace = std::chrono::seconds(2);
// How often a box attempt waiting for its window looks at the stop word.
constexpr auto kWindowPoll = std::chrono::milliseconds(2);
constexpr auto kExchangeFileAge = std::chrono::seconds(3600);
// How many taken raw file names a job passes over before it tries to write anyway (and fails).
constexpr int kRawNameTries = 1000;

// What reaches the line loop: input from the reader thread, messages and the end of the
// measuring thread.
struct LoopEvent {
  enum class Kind { inputLine, inputEnd, started, reply, failed, exited };
  Kind kind;
  std::string text;  // the input line, or the failure's text
  Json message;      // a reply
};

// Everything the line loop, the reader thread and the measuring thread share. Each thread holds
// it, so whichever ends last frees it, the stop word included.
struct WorkerState {
  explicit WorkerState(WorkerConfig c) : config(std::move(c)) {}

  const WorkerConfig config;
  NativeStopFlag stop;  // the stop word, 0 when allocated; only the line loop writes it
  MessageQueue<LoopEvent> events;
  MessageQueue<Json> commands;  // the measuring thread's command channel

  void markMeasuringEnded() {
    {
      std::lock_guard lock(endLock_);
      measuringEnded_ = true;
    }
    endSignal_.notify_all();
  }
  void awaitMeasuringEnd(std::chrono::milliseconds bound) {
    std::unique_lock lock(endLock_);
    endSignal_.wait_for(lock, bound, [&] { return measuringEnded_; });
  }

 private:
  std::mutex endLock_;
  std::condition_variable endSignal_;
  bool measuringEnded_ = false;
};

// A failure that a message reader has already described as "<class name>: <text>".
class MessageFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error's class name, ": " and its text form, the name once.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return classedErrorText(e);
  } catch (...) {
    return "Exception: unknown exception";
  }
}

// The state and work of the measuring thread once the pack is loaded and the backends are
// registered: the backend cache, the raw-file counter and one attempt at a time.
class MeasuringThread {
 public:
  MeasuringThread(WorkerState& state, Suite suite)
      : state_(state),
        suite_(std::move(suite)),
        stopFlag_(std::make_shared<NativeStopFlag>(state.stop.ptr())),
        stopCheck_([flag = stopFlag_] { return flag->requested(); }) {}

  void handle(const Json& message) {
    const std::optional<MessageType> type = messageType(message);
    if (!type) return;
    switch (*type) {
      case MessageType::job:
        attempt([&] { runJob(message); });
        return;
      case MessageType::box:
        attempt([&] { runBox(message); });
        return;
      case MessageType::describe:
        try {
          describe(message);
        } catch (const MessageFault& e) {
          send(errorMessage(e.what()));
        } catch (...) {
          send(errorMessage(failureText(std::current_exception())));
        }
        return;
      default:
        // A "go" here has no box attempt waiting for it: a waiting attempt takes its own.
        return;
    }
  }

 private:
  struct Resolved {
    Backend* backend = nullptr;
    Target target;
    WorkloadRef workload;
    Variant variant;
    std::optional<Variant> rival;
  };

  void send(Json message) { state_.events.push({LoopEvent::Kind::reply, {}, std::move(message)}); }

  // Runs one job or box attempt and sends its last message when it fails.
  template <class Body>
  void attempt(Body&& body) {
    try {
      body();
    } catch (const Stopped&) {
      send(stoppedMessage());
    } catch (const MessageFault& e) {
      send(errorMessage(e.what()));
    } catch (...) {
      send(errorMessage(failureText(std::current_exception())));
    }
  }

  // Hands the stop word to a backend over a library, whose native loops read it directly.
  void adopt(Backend& backend) {
    if (auto* ffi = dynamic_cast<FfiBackend*>(&backend)) ffi->setStopFlag(stopFlag_);
  }

  // The cached backend of `name`, made on first use. A failure caches nothing.
  Backend& backendFor(const std::string& name) {
    if (auto found = backends_.find(name); found != backends_.end()) return *found->second;
    std::unique_ptr<Backend> backend = BackendRegistry::forThisThread().createBackend(name);
    if (!backend) throw StateError("backend " + name + " could not be made");
    // Asked once so that the backend reads its library; an unavailable backend fails later,
    // when its targets or sessions are asked for.
    backend->available();
    adopt(*backend);
    return *(backends_[name] = std::move(backend));
  }

  Resolved resolve(const Job& job, bool withRival) {
    Resolved r;
    r.backend = &backendFor(job.backend);
    bool found = false;
    for (const Target& t : r.backend->targets()) {
      if (t.id() == job.target) {
        r.target = t;
        found = true;
        break;
      }
    }
    if (!found) throw StateError("no target " + job.target + " in backend " + job.backend);
    r.workload = suite_.get(job.workload);
    const Variant* variant = variantOf(*r.workload, job.variantId);
    if (!variant) throw StateError("no variant " + job.variantId + " in workload " + job.workload);
    r.variant = *variant;
    requireInsidePack(suite_, *r.workload, r.variant);
    if (withRival && job.rivalVariantId) {
      if (const Variant* rival = variantOf(*r.workload, *job.rivalVariantId)) {
        requireInsidePack(suite_, *r.workload, *rival);
        r.rival = *rival;
      }
    }
    return r;
  }

  static const Variant* variantOf(const Workload& workload, const std::string& id) {
    for (const Variant& v : workload.variants)
      if (v.id == id) return &v;
    return nullptr;
  }

  void runJob(const Json& message) {
    Parsed<JobRequest> request = readJobMessage(message);
    if (!request) throw MessageFault(request.error());
    const Job& job = request.value().job;
    const Resolved r = resolve(job, true);
    MeasureOptions options;
    options.progress = [this](double fraction) { send(progressMessage(fraction)); };
    options.partial = [this](const Json& stats) { send(partialMessage(stats)); };
    options.stopCheck = stopCheck_;
    if (const auto& path = request.value().referencePath) options.reference = readReference(*path);
    options.rivalVariant = r.rival;

    Measurement measurement =
        measure(*r.backend, r.target, *r.workload, r.variant, job.cfg, options);
    Json stats = std::move(measurement.stats);
    if (measurement.rawOutput) stats["raw_output_path"] = writeRawOutput(*measurement.rawOutput);
    send(doneMessage(stats));
  }

  // A job's reference outputs, from a regular file inside <data>/worker only: the application
  // writes them there, and the path must not lead the worker to read any other file. A link in
  // place of the folder is refused (makeWorkerExchangeFolder): what it names is outside.
  ArrayMap readReference(const std::string& path) const {
    if (!resolvesInside(makeWorkerExchangeFolder(state_.config.data), path))
      throw ArgumentError("reference_path", "must name a file inside the worker folder",
                          quoteValue(path));
    return readNpz(path);
  }

  // Writes the raw outputs under the next raw file name whose file and temporary file are both
  // free; the temporary file is made new, so nothing planted at its name is opened or followed,
  // and the folder is a real one (makeWorkerExchangeFolder), never a link leading outside.
  std::string writeRawOutput(const ArrayMap& outputs) {
    makeWorkerExchangeFolder(state_.config.data);
    for (int tries = 0;; ++tries) {
      const std::string path = rawOutputFilePath(state_.config.data, getpid(), rawFiles_++);
      std::error_code ec;
      if (tries < kRawNameTries && (fs::exists(fs::symlink_status(path + ".tmp", ec)) ||
                                    fs::exists(fs::symlink_status(path, ec))))
        continue;
      writeNpz(path, outputs, NpzTmp::fresh);
      return path;
    }
  }

  void runBox(const Json& message) {
    Parsed<Job> job = readBoxMessage(message);
    if (!job) throw MessageFault(job.error());
    const Resolved r = resolve(job.value(), false);
    const Json result = defaultBoxMeasure(
        *r.backend, r.target, *r.workload, r.variant, [this] { return waitForWindow(); },
        stopCheck_);
    send(doneMessage(result));
  }

  // Announces the armed card and waits for the first "go", leaving every other message queued
  // for after the attempt. A stop request ends the wait.
  BoxWindow waitForWindow() {
    send(armedMessage());
    const auto isGo = [](const Json& m) { return messageType(m) == MessageType::go; };
    for (;;) {
      if (stopCheck_()) throw Stopped();
      if (std::optional<Json> go = state_.commands.takeFirst(isGo, kWindowPoll)) {
        Parsed<BoxWindow> window = readGoMessage(*go);
        if (!window) throw MessageFault(window.error());
        return window.value();
      }
    }
  }

  void describe(const Json& message) {
    Parsed<std::optional<std::vector<std::string>>> names = readDescribeMessage(message);
    if (!names) throw MessageFault(names.error());
    CreatedBackends created = BackendRegistry::forThisThread().createBackends(names.value());
    std::vector<BackendDescription> descriptions;
    for (const auto& backend : created.backends) descriptions.push_back(describeBackend(*backend));
    send(backendsMessage(descriptions, created.notes));
    for (auto& backend : created.backends) {
      const std::string name = backend->name();
      if (backends_.count(name)) continue;
      adopt(*backend);
      backends_[name] = std::move(backend);
    }
  }

  WorkerState& state_;
  Suite suite_;
  std::shared_ptr<NativeStopFlag> stopFlag_;  // the loop's word, not owned
  StopQuery stopCheck_;
  std::map<std::string, std::unique_ptr<Backend>> backends_;
  int64_t rawFiles_ = 0;
};

void measuringMain(const std::shared_ptr<WorkerState>& state) {
  const auto post = [&](LoopEvent::Kind kind, std::string text = {}, Json message = {}) {
    state->events.push({kind, std::move(text), std::move(message)});
  };
  try {
    Suite suite;
    bool ready = false;
    try {
      suite = loadSuite(state->config.workloads);
      if (state->config.registerBackends)
        state->config.registerBackends(state->config.data, suite, state->config.extra);
      ready = true;
    } catch (...) {
      post(LoopEvent::Kind::reply, {}, fatalMessage(failureText(std::current_exception())));
    }
    if (ready) {
      post(LoopEvent::Kind::started);
      MeasuringThread thread(*state, std::move(suite));
      while (std::optional<Json> message = state->commands.pop()) thread.handle(*message);
    }
  } catch (...) {
    post(LoopEvent::Kind::failed, failureText(std::current_exception()));
  }
  post(LoopEvent::Kind::exited);
  state->markMeasuringEnded();
}

}  // namespace

WorkerEnd serveWorker(const WorkerConfig& config, WorkerInput input, WorkerOutput output) {
  sweepWorkerFiles(config.data);
  auto state = std::make_shared<WorkerState>(config);
  std::thread([state] { measuringMain(state); }).detach();

  // Ends the conversation: the measuring thread stops and takes nothing more, and nothing it
  // sends later is emitted.
  const auto finish = [&](WorkerEnd end) {
    state->stop.set(1);
    state->commands.close();
    state->events.close();
    state->awaitMeasuringEnd(kMeasuringGrace);
    return end;
  };
  const auto emit = [&](const Json& message) { output(encodeWorkerLine(message)); };
  const auto fatal = [&](const std::string& text) {
    emit(fatalMessage(text));
    return finish(WorkerEnd::fatal);
  };
  // A message of the measuring thread, once its command channel is known; a fatal end gives
  // the end to return.
  const auto onMeasuringEvent = [&](const LoopEvent& event) -> std::optional<WorkerEnd> {
    switch (event.kind) {
      case LoopEvent::Kind::reply:
        if (messageType(event.message) == MessageType::fatal)
          return fatal(readMessageText(event.message).value_or(""));
        emit(event.message);
        return std::nullopt;
      case LoopEvent::Kind::failed:
        return fatal("measuring isolate failed: " + event.text);
      case LoopEvent::Kind::exited:
        return fatal("measuring isolate exited");
      default:
        return std::nullopt;
    }
  };

  try {
    for (;;) {
      const LoopEvent event = *state->events.pop();
      if (event.kind == LoopEvent::Kind::started) break;
      if (auto end = onMeasuringEvent(event)) return *end;
    }
    emit(readyMessage());

    std::thread([state, input = std::move(input)] {
      for (;;) {
        std::optional<std::string> line;
        try {
          line = input();
        } catch (...) {
        }
        if (!line) {
          state->events.push({LoopEvent::Kind::inputEnd, {}, {}});
          return;
        }
        if (!state->events.push({LoopEvent::Kind::inputLine, std::move(*line), {}})) return;
      }
    }).detach();

    for (;;) {
      const LoopEvent event = *state->events.pop();
      if (event.kind == LoopEvent::Kind::inputEnd) return finish(WorkerEnd::endOfInput);
      if (event.kind != LoopEvent::Kind::inputLine) {
        if (auto end = onMeasuringEvent(event)) return *end;
        continue;
      }
      if (event.text.size() > kMaxWorkerLineBytes) {
        std::fprintf(stderr, "zentrik-worker: dropped an input line of more than %zu bytes\n",
                     kMaxWorkerLineBytes);
        continue;
      }
      const std::optional<Json> message = decodeWorkerLine(event.text);
      if (!message && nestsTooDeepForWorkerLine(event.text)) {
        std::fprintf(stderr, "zentrik-worker: dropped an input line nested deeper than %d levels\n",
                     kMaxJsonDepth);
        continue;
      }
      const std::optional<MessageType> type = message ? messageType(*message) : std::nullopt;
      if (!type) continue;
      switch (*type) {
        case MessageType::job:
        case MessageType::box:
          state->stop.set(0);
          state->commands.push(*message);
          break;
        case MessageType::describe:
        case MessageType::go:
          state->commands.push(*message);
          break;
        case MessageType::stop:
          state->stop.set(1);
          break;
        case MessageType::quit:
          return finish(WorkerEnd::quit);
        default:
          break;
      }
    }
  } catch (...) {
    finish(WorkerEnd::fatal);
    throw;
  }
}

namespace {

// The exchanged arrays and the temporary files a killed writer leaves of them.
bool isExchangeFile(const fs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() == ".npz") return true;
  return name.ends_with(".npz.tmp") && (name.starts_with("raw_") || name.starts_with("ref_"));
}

}  // namespace

int64_t sweepWorkerFiles(const std::string& dataDir) {
  std::error_code ec;
  const fs::path folder = workerExchangeFolder(dataDir);
  // A link in place of the folder is not followed: its files are not ours to delete.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0;
  const fs::file_time_type cutoff = fs::file_time_type::clock::now() - kExchangeFileAge;
  int64_t deleted = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code fileEc;
    if (!fs::is_regular_file(entry.symlink_status(fileEc)) || !isExchangeFile(entry.path()))
      continue;
    const fs::file_time_type modified = fs::last_write_time(entry.path(), fileEc);
    if (fileEc || modified >= cutoff) continue;
    if (fs::remove(entry.path(), fileEc)) ++deleted;
  }
  return deleted;
}

BackendDescription describeBackend(Backend& backend) {
  BackendDescription d;
  d.name = backend.name();
  d.format = backend.format();
  bool available = false;
  try {
    available = backend.available();
  } catch (const std::exception& e) {
    d.reason = e.what();
    return d;
  }
  if (!available) {
    d.reason = backend.reason().value_or("no targets");
    return d;
  }
  d.available = true;
  d.targets = backend.targets();
  d.versions = backend.versions();
  return d;
}

}  // namespace zentrik
