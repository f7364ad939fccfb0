#include "process_executor.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "arrays/npz.h"
#include "base/clock.h"
#include "base/errors.h"
#include "child_process.h"
#include "crash_report.h"
#include "helpers.h"
#include "json/json_text.h"
#include "protocol/worker_line.h"
#include "protocol/worker_messages.h"

namespace zentrik {

namespace {

int64_t msToNs(std::chrono::milliseconds ms) { return ms.count() * 1000000; }

// Ties the worker to this process's lifetime when the helper library is there; without it, or
// when it says no, the worker simply is not tied.
void tieToThisProcess(int64_t pid) {
  try {
    if (const NativeHelpers* helpers = NativeHelpers::instance()) helpers->killWithParent(pid);
  } catch (const std::exception&) {
  }
}

bool endsAttempt(MessageType type) {
  return type == MessageType::done || type == MessageType::stopped ||
         type == MessageType::error || type == MessageType::fatal;
}

bool endsAttempt(const std::string& line) {
  const std::optional<Json> message = decodeWorkerLine(line);
  if (!message) return false;
  const std::optional<MessageType> type = messageType(*message);
  return type && endsAttempt(*type);
}

size_t countChars(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

// The current worker: its process, the lines of its standard output not yet taken, and the tail of
// its standard error as valid UTF-8.
struct ProcessExecutor::Worker {
  explicit Worker(const std::vector<std::string>& command) : process(command) {}

  ChildProcess process;
  LineSplitter splitter;
  std::deque<std::string> lines;
  bool outputEnded = false;
  bool errorEnded = false;
  bool exited = false;
  std::string stderrTail;
  size_t stderrChars = 0;
  std::string stderrCarry;  // an incomplete UTF-8 sequence at the end of the last piece

  // One poll(2) round of at most `timeoutNs`: takes what the output and the error hold and
  // notes the exit.
  void pump(int64_t timeoutNs) {
    pollfd fds[3];
    int count = 0;
    if (process.outputFd() >= 0) fds[count++] = {process.outputFd(), POLLIN, 0};
    if (process.errorFd() >= 0) fds[count++] = {process.errorFd(), POLLIN, 0};
    if (!exited) fds[count++] = {process.exitFd(), POLLIN, 0};
    const int timeoutMs = static_cast<int>(std::max<int64_t>(0, (timeoutNs + 999999) / 1000000));
    if (::poll(fds, static_cast<nfds_t>(count), timeoutMs) <= 0) return;
    readOutput();
    readError();
    if (!exited && process.poll()) exited = true;
  }

  void readOutput() {
    std::string bytes;
    ChildProcess::Read r;
    while ((r = process.readOutput(bytes)) == ChildProcess::Read::data) {
      for (std::string& line : splitter.feed(bytes)) lines.push_back(std::move(line));
      bytes.clear();
    }
    if (r == ChildProcess::Read::ended && !outputEnded) {
      outputEnded = true;
      if (std::optional<std::string> rest = splitter.finish()) lines.push_back(std::move(*rest));
    }
  }

  void readError() {
    std::string bytes;
    ChildProcess::Read r;
    while ((r = process.readError(bytes)) == ChildProcess::Read::data) {
      appendError(bytes, false);
      bytes.clear();
    }
    if (r == ChildProcess::Read::ended && !errorEnded) {
      errorEnded = true;
      appendError("", true);
    }
  }

  // Appends a piece of standard error: ill-formed UTF-8 becomes U+FFFD, a sequence cut at the
  // piece's end waits for the next piece, and only the newest kStderrTailChars characters stay.
  void appendError(std::string_view piece, bool atEnd) {
    std::string bytes = std::move(stderrCarry) + std::string(piece);
    stderrCarry.clear();
    std::string text;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
      if (p[i] < 0x80) {
        text += static_cast<char>(p[i++]);
        continue;
      }
      uint32_t cp;
      const size_t len = detail::decodeUtf8(p + i, n - i, cp, detail::Surrogates::Reject);
      if (cp == detail::kIllFormed && i + len == n && !atEnd) {
        stderrCarry.assign(bytes, i, len);
        break;
      }
      if (cp == detail::kIllFormed)
        text += detail::kReplacementUtf8;
      else
        text.append(bytes, i, len);
      i += len;
    }
    stderrTail += text;
    stderrChars += countChars(text);
    if (stderrChars <= kStderrTailChars) return;
    size_t drop = stderrChars - kStderrTailChars;
    size_t cut = 0;
    while (drop > 0) {
      ++cut;
      while (cut < stderrTail.size() &&
             (static_cast<unsigned char>(stderrTail[cut]) & 0xC0) == 0x80)
        ++cut;
      --drop;
    }
    stderrTail.erase(0, cut);
    stderrChars = kStderrTailChars;
  }
};

// The stop poll and the kill timer of one attempt, from its start (a worker still starting
// included) to its end.
struct ProcessExecutor::Attempt {
  Attempt(const StopQuery& query, int64_t firstAskNs) : shouldStop(&query), nextAskNs(firstAskNs) {}

  const StopQuery* shouldStop;
  int64_t nextAskNs;
  bool stopAsked = false;  // the stop query said yes: the kill timer runs
  bool sent = false;       // the job or box message went out, so "stop" means something
  bool stopSent = false;
  bool forced = false;
  bool closing = false;  // the program is going away: the worker is let go of at once
  std::optional<int64_t> killAtNs;
};

ProcessExecutor::ProcessExecutor(std::vector<std::string> command, std::string dataDir,
                                 ProcessExecutorTimes times, StopQuery closing)
    : command_(std::move(command)),
      dataDir_(std::move(dataDir)),
      times_(times),
      closing_(std::move(closing)) {}

ProcessExecutor::~ProcessExecutor() = default;

std::optional<int64_t> ProcessExecutor::workerPid() const {
  if (!worker_) return std::nullopt;
  return worker_->process.pid();
}

bool ProcessExecutor::send(const Json& message) {
  if (!worker_) return false;
  return worker_->process.writeInput(encodeWorkerLine(message) + "\n", times_.exitWait) ==
         ChildProcess::Write::written;
}

std::optional<AttemptResult> ProcessExecutor::ensureWorker(Attempt& attempt) {
  // A worker that ended while idle is let go of without a report.
  if (worker_ && (worker_->exited || worker_->process.poll())) worker_.reset();
  if (worker_) return std::nullopt;
  return start(attempt);
}

// Waits for the new worker's "ready" under the attempt's stop poll: a stop asked for meanwhile
// starts the kill timer, and a worker still not ready when it runs out is killed and the attempt
// ends as stopped.
std::optional<AttemptResult> ProcessExecutor::start(Attempt& attempt) {
  worker_ = std::make_unique<Worker>(command_);
  tieToThisProcess(worker_->process.pid());
  for (;;) {
    std::string line;
    switch (nextLine(line, steadyNanos() + msToNs(times_.startWait), &attempt)) {
      case Next::line: {
        const std::optional<Json> message = decodeWorkerLine(line);
        const std::optional<MessageType> type = message ? messageType(*message) : std::nullopt;
        if (type == MessageType::ready) return std::nullopt;
        if (type == MessageType::fatal)
          return crashed(std::nullopt,
                         kWorkerFailedToStartCause + readMessageText(*message).value_or(""));
        break;
      }
      case Next::ended:
        if (attempt.forced) return forcedStop();
        return crashed(std::nullopt, std::nullopt);
      case Next::timedOut:
        worker_->process.kill();
        return crashed(std::nullopt, std::string(kWorkerStartTimeoutCause));
      case Next::closing:
        return letGo();
    }
  }
}

ProcessExecutor::Next ProcessExecutor::nextLine(std::string& line,
                                                std::optional<int64_t> deadlineNs,
                                                Attempt* attempt) {
  for (;;) {
    if (attempt) {
      tick(*attempt);
      if (attempt->closing) return Next::closing;
    }
    if (!worker_->lines.empty()) {
      line = std::move(worker_->lines.front());
      worker_->lines.pop_front();
      return Next::line;
    }
    // A killed worker has ended at its exit, though a process it left behind may still hold
    // its output open.
    if (worker_->outputEnded || (attempt && attempt->forced && worker_->exited))
      return Next::ended;
    int64_t wait = msToNs(times_.stopPoll);
    if (deadlineNs) {
      const int64_t left = *deadlineNs - steadyNanos();
      if (left <= 0) return Next::timedOut;
      wait = std::min(wait, left);
    }
    worker_->pump(wait);
  }
}

void ProcessExecutor::tick(Attempt& attempt) {
  const int64_t now = steadyNanos();
  if (now >= attempt.nextAskNs) {
    attempt.nextAskNs = now + msToNs(times_.stopPoll);
    if (closing_ && closing_()) {
      attempt.closing = true;
      return;
    }
    if (!attempt.stopAsked && *attempt.shouldStop && (*attempt.shouldStop)()) {
      attempt.stopAsked = true;
      attempt.killAtNs = now + msToNs(times_.stopKill);
    }
  }
  // A worker that is still starting gets its "stop" once it has been sent the attempt.
  if (attempt.stopAsked && attempt.sent && !attempt.stopSent) {
    attempt.stopSent = true;
    send(stopMessage());
  }
  if (attempt.killAtNs && !attempt.forced && now >= *attempt.killAtNs) {
    attempt.forced = true;
    worker_->process.kill();
  }
}

AttemptResult ProcessExecutor::endOfOutput(Attempt& attempt, const std::optional<Json>& partial) {
  if (attempt.forced) return forcedStop();
  return crashed(partial, std::nullopt);
}

AttemptResult ProcessExecutor::forcedStop() {
  std::unique_ptr<Worker> worker = std::move(worker_);
  if (worker) worker->process.waitFor(times_.exitWait);
  return AttemptStopped{};
}

AttemptResult ProcessExecutor::letGo() {
  closeWorker(std::move(worker_));
  return AttemptStopped{};
}

AttemptResult ProcessExecutor::crashed(const std::optional<Json>& partial,
                                       std::optional<std::string> why) {
  std::unique_ptr<Worker> worker = std::move(worker_);
  std::optional<int64_t> code;
  if (worker) {
    // Its exit, reading its standard error meanwhile; one that will not exit is killed.
    const auto waitExit = [&](std::chrono::milliseconds within) {
      const int64_t deadline = steadyNanos() + msToNs(within);
      while (!worker->exited && !worker->process.poll()) {
        const int64_t left = deadline - steadyNanos();
        if (left <= 0) return false;
        worker->pump(left);
      }
      worker->exited = true;
      return true;
    };
    if (!waitExit(times_.exitWait)) {
      worker->process.kill();
      waitExit(times_.exitWait);
    }
    if (std::optional<int> status = worker->process.poll()) code = *status;
    const int64_t deadline = steadyNanos() + msToNs(times_.stderrWait);
    while (!worker->errorEnded) {
      const int64_t left = deadline - steadyNanos();
      if (left <= 0) break;
      worker->pump(left);
    }
  }
  return crashResult(partial, crashText(why, code, worker ? worker->stderrTail : std::string()));
}

void ProcessExecutor::takeRawOutput(AttemptDone& done) {
  if (!done.stats) return;
  const auto entry = done.stats->find("raw_output_path");
  if (entry == done.stats->end()) return;
  const std::optional<std::string> path = asString(*entry);
  done.stats->erase(entry);
  if (!path) return;
  // Only this worker's own raw file in our exchange folder is read and deleted: a path that
  // names anything else, or a link, is left alone.
  const std::string prefix = workerExchangeFolder(dataDir_) + "/raw_" +
                             std::to_string(worker_->process.pid()) + "_";
  if (path->size() <= prefix.size() + 4 || path->compare(0, prefix.size(), prefix) != 0 ||
      !path->ends_with(".npz"))
    return;
  const std::string digits = path->substr(prefix.size(), path->size() - prefix.size() - 4);
  if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  if (*path != rawOutputFilePath(dataDir_, worker_->process.pid(), std::stoll(digits))) return;
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  struct Remove {
    const std::string& file;
    ~Remove() { ::unlink(file.c_str()); }
  } remove{*path};
  done.rawOutput = readNpz(*path);
}

AttemptResult ProcessExecutor::run(const Job& job, const ProgressCallback& progress,
                                   const StopQuery& shouldStop) {
  Attempt attempt(shouldStop, steadyNanos() + msToNs(times_.stopPoll));
  if (std::optional<AttemptResult> failed = ensureWorker(attempt)) return std::move(*failed);

  struct ReferenceFile {
    std::optional<std::string> path;
    ~ReferenceFile() {
      if (!path) return;
      ::unlink(path->c_str());
      ::unlink((*path + ".tmp").c_str());
    }
  } reference;
  if (job.reference) {
    reference.path = referenceFilePath(dataDir_, ::getpid(), refCount_++);
    makeWorkerExchangeFolder(dataDir_);
    writeNpz(*reference.path, *job.reference);
  }

  std::optional<Json> partial;
  if (!send(jobMessage(job, reference.path))) return endOfOutput(attempt, partial);
  attempt.sent = true;
  for (;;) {
    std::string line;
    const Next next = nextLine(line, std::nullopt, &attempt);
    if (next == Next::ended) return endOfOutput(attempt, partial);
    if (next == Next::closing) return letGo();
    const std::optional<Json> message = decodeWorkerLine(line);
    const std::optional<MessageType> type = message ? messageType(*message) : std::nullopt;
    if (!type) continue;
    switch (*type) {
      case MessageType::progress: {
        const Parsed<double> fraction = readProgressMessage(*message);
        if (!fraction) throw TypeError(fraction.error());
        if (progress) progress(fraction.value());
        break;
      }
      case MessageType::partial:
        partial = readStats(*message);
        if (!partial) throw TypeError("\"stats\" of a partial message must be a map");
        break;
      case MessageType::done: {
        AttemptDone done{readStats(*message), std::nullopt};
        takeRawOutput(done);
        return done;
      }
      case MessageType::stopped:
        return AttemptStopped{};
      case MessageType::error:
        return AttemptError{readMessageText(*message).value_or("worker error")};
      case MessageType::fatal:
        return crashed(partial, kWorkerFailedCause + readMessageText(*message).value_or(""));
      default:
        break;
    }
  }
}

AttemptResult ProcessExecutor::runBox(const Job& job, const ArmedWindow& armed,
                                      const StopQuery& shouldStop) {
  Attempt attempt(shouldStop, steadyNanos() + msToNs(times_.stopPoll));
  if (std::optional<AttemptResult> failed = ensureWorker(attempt)) return std::move(*failed);

  if (!send(boxMessage(job))) return endOfOutput(attempt, std::nullopt);
  attempt.sent = true;
  bool armedSeen = false;
  for (;;) {
    std::string line;
    const Next next = nextLine(line, std::nullopt, &attempt);
    if (next == Next::ended) return endOfOutput(attempt, std::nullopt);
    if (next == Next::closing) return letGo();
    const std::optional<Json> message = decodeWorkerLine(line);
    const std::optional<MessageType> type = message ? messageType(*message) : std::nullopt;
    if (!type) continue;
    switch (*type) {
      case MessageType::armed: {
        if (armedSeen) break;
        armedSeen = true;
        const std::shared_future<BoxWindow> window = armed();
        if (!window.valid()) throw StateError("the armed callback gave no window");
        // Until the window is there, keep the stop poll and read on; a line that ends the
        // attempt, or the end of the output, ends the wait without a window. The wait on the
        // window itself is the poll's pause, so "go" follows the window at once.
        bool ended = false;
        for (;;) {
          tick(attempt);
          if (attempt.closing) return letGo();
          worker_->pump(0);
          ended = worker_->outputEnded ||
                  std::any_of(worker_->lines.begin(), worker_->lines.end(),
                              [](const std::string& l) { return endsAttempt(l); });
          if (ended || window.wait_for(times_.stopPoll) == std::future_status::ready) break;
        }
        if (!ended && !send(goMessage(window.get()))) return endOfOutput(attempt, std::nullopt);
        break;
      }
      case MessageType::done:
        return AttemptDone{readStats(*message), std::nullopt};
      case MessageType::stopped:
        return AttemptStopped{};
      case MessageType::error:
        return AttemptError{readMessageText(*message).value_or("worker error")};
      case MessageType::fatal:
        return crashed(std::nullopt, kWorkerFailedCause + readMessageText(*message).value_or(""));
      default:
        break;
    }
  }
}

void ProcessExecutor::close() { closeWorker(std::move(worker_)); }

// "quit", the end of the worker's input, then its exit: all of it within the one exit wait, after
// which the worker is killed.
void ProcessExecutor::closeWorker(std::unique_ptr<Worker> worker) {
  if (!worker) return;
  const int64_t deadline = steadyNanos() + msToNs(times_.exitWait);
  worker->process.writeInput(encodeWorkerLine(quitMessage()) + "\n", times_.exitWait);
  worker->process.closeInput();
  while (!worker->exited && !worker->process.poll()) {
    const int64_t left = deadline - steadyNanos();
    if (left <= 0) {
      worker->process.kill();
      break;
    }
    worker->pump(left);
  }
}

}  // namespace zentrik
