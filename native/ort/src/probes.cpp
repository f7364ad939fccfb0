/*
 * Measures inference rates under load, either with several threads on one session or with one
 * session while a rival runs on another thread. Both probes validate their arguments, do untimed
 * warm-up runs, time the requested runs and divide by the elapsed seconds. Threads report through
 * atomic flags in a state object on the probe's stack, so they are joined before the probe returns
 * or throws. Rates are written only when the status is OK.
 */
#include "probes.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "heap_text.h"
#include "monotonic_clock.h"
#include "tensor_values.h"

namespace zk {
namespace {

// Has static lifetime, so the reference list_or_none returns for a null list stays valid on the
// stream threads.
const zk_tensors kNoTensors{nullptr, 0};

const zk_tensors& list_or_none(const zk_tensors* list) {
  return list != nullptr ? *list : kNoTensors;
}

// The results are destroyed at once; the probes need only the time a run takes.
void run_and_discard(OrtBackendSession& session, const std::vector<Ort::Value>& inputs) {
  run_session(session, inputs);
}

// Builds texts such as "concurrency probe: streams must be at least 1 (got 0)".
ZkStatus bad_count(char** err, const char* probe, const char* what, int32_t value) {
  store_error_text(
      err, std::string(probe) + what + " must be at least 1 (got " + std::to_string(value) + ")");
  return ZK_STATUS_BAD_ARGUMENTS;
}

// What the concurrency probe and its streams share during one call.
struct StreamState {
  // Holds references, not copies, so the session and the input list must outlive the streams.
  StreamState(OrtBackendSession& s, const zk_tensors& list, const int32_t* word)
      : session(s), inputs(list), stop(word) {}
  OrtBackendSession& session;
  const zk_tensors& inputs;
  const int32_t* stop;
  std::atomic<bool> stopped{false};
  std::atomic<bool> abort{false};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string first_error;  // guarded by error_mutex
};

// The body of one stream thread. No exception may leave it, because one escaping a thread function
// ends the process; failures go into the shared state instead.
void run_stream(StreamState& state, int32_t runs) {
  try {
    const std::vector<Ort::Value> values =
        make_input_values(state.session, state.inputs, 0, state.inputs.count);
    for (int32_t r = 0; r < runs; ++r) {
      // Checked before each run, so a stop request takes effect once the run in progress has
      // finished.
      if (zk_stop_requested(state.stop)) {
        state.stopped.exchange(true);
        return;
      }
      // Sets no flag of its own, because start_streams throws in this case and the probe never
      // looks at the state.
      if (state.abort.load()) return;
      run_and_discard(state.session, values);
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(state.error_mutex);
    // Streams can fail at the same time; the first text stored is kept and later ones are dropped.
    if (state.first_error.empty()) state.first_error = e.what();
    state.failed.exchange(true);
  } catch (...) {
    // There is no text here, so the probe falls back to "a stream failed".
    state.failed.exchange(true);
  }
}

// Starts one thread per stream, one after another, and joins them all in start order. When a
// thread cannot be started, the started streams are told to stop before their next run, joined,
// and the failure is thrown.
void start_streams(StreamState& state, int32_t streams, int32_t runs) {
  std::vector<std::thread> threads;
  // With the space reserved up front, adding a thread never has to reallocate the vector.
  threads.reserve(static_cast<size_t>(streams));
  try {
    for (int32_t s = 0; s < streams; ++s) threads.emplace_back(run_stream, std::ref(state), runs);
  } catch (...) {
    state.abort.exchange(true);
    // Destroying a std::thread that is still joinable terminates the process, so the started ones
    // are joined before the exception goes on.
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();
}

// What the contention probe shares with its rival thread.
struct RivalState {
  RivalState(OrtBackendSession& session, const std::vector<Ort::Value>& values)
      : rival(session), inputs(values) {}
  OrtBackendSession& rival;
  const std::vector<Ort::Value>& inputs;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // Runs completed since the thread started; the probe takes the difference of two readings.
  std::atomic<int32_t> runs{0};
};

// Keeps the rival busy until told to stop. A failure ends the loop early and is seen by the probe
// after the join.
void run_rival(RivalState& state) {
  try {
    while (!state.stop.load()) {
      run_and_discard(state.rival, state.inputs);
      state.runs.fetch_add(1);
    }
  } catch (...) {
    state.failed.exchange(true);
  }
}

}  // namespace

ZkStatus session_concurrency_probe(OrtBackendSession* session, const zk_tensors* inputs,
                                   int32_t streams, int32_t runs, const int32_t* stop, double* ips,
                                   char** err) {
  constexpr const char* kProbe = "concurrency probe: ";
  if (session == nullptr || ips == nullptr) {
    store_error_text(err,
                     std::string(kProbe) + (session == nullptr ? "no session" : "no rate pointer"));
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  if (streams <= 0) return bad_count(err, kProbe, "streams", streams);
  if (runs <= 0) return bad_count(err, kProbe, "runs", runs);
  StreamState state(*session, list_or_none(inputs), stop);
  // One untimed run per stream as warm-up. The flags are not reset afterwards, so a stop or
  // failure here also decides the result below.
  start_streams(state, streams, 1);
  const int64_t t0 = monotonic_ns();
  // The timed span includes starting the threads and building each stream's inputs.
  start_streams(state, streams, runs);
  const int64_t t1 = monotonic_ns();
  const double elapsed = static_cast<double>(t1 - t0) / 1e9;
  // A stop is reported ahead of any failure, and without an error text.
  if (state.stopped.load()) return ZK_STATUS_STOPPED;
  if (state.failed.load() || elapsed <= 0) {
    // Read without the mutex because all streams have been joined. On success, 4 streams of 50
    // runs in 2 seconds give a rate of 100.
    std::string reason = state.first_error;
    if (reason.empty()) reason = state.failed.load() ? "a stream failed" : "no time measured";
    store_error_text(err, kProbe + reason);
    return ZK_STATUS_FAILED;
  }
  *ips = static_cast<double>(streams) * static_cast<double>(runs) / elapsed;
  return ZK_STATUS_OK;
}

ZkStatus session_contention_probe(OrtBackendSession* session, OrtBackendSession* rival,
                                  const zk_tensors* inputs, const zk_tensors* rival_inputs,
                                  int32_t runs, const int32_t* stop, double* ips, double* rival_ips,
                                  char** err) {
  constexpr const char* kProbe = "contention probe: ";
  if (session == nullptr || rival == nullptr || ips == nullptr || rival_ips == nullptr) {
    store_error_text(err, std::string(kProbe) + (session == nullptr ? "no session"
                                                 : rival == nullptr ? "no rival session"
                                                                    : "no rate pointer"));
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  if (runs <= 0) return bad_count(err, kProbe, "runs", runs);

  const zk_tensors& rival_list = list_or_none(rival_inputs);
  // Input building and the rival's warm-up run come before the thread exists, so an exception here
  // can simply leave the function.
  const std::vector<Ort::Value> rival_values =
      make_input_values(*rival, rival_list, 0, rival_list.count);
  run_and_discard(*rival, rival_values);
  RivalState state(*rival, rival_values);
  std::thread rival_thread(run_rival, std::ref(state));

  bool stopped = false;
  double elapsed = 0;
  int32_t rival_runs = 0;
  std::string failure;
  bool session_failed = false;
  // From here on the rival thread is running, so exceptions are held back until it has been
  // stopped and joined.
  try {
    const zk_tensors& list = list_or_none(inputs);
    const std::vector<Ort::Value> values = make_input_values(*session, list, 0, list.count);
    run_and_discard(*session, values);
    // Rival runs completed during this session's warm-up are left out by subtracting this reading:
    // 3 at the start and 23 at the end count as 20, or 10 per second over 2 seconds.
    const int32_t c0 = state.runs.load();
    const int64_t t0 = monotonic_ns();
    for (int32_t r = 0; r < runs; ++r) {
      if (zk_stop_requested(stop)) {
        stopped = true;
        break;
      }
      run_and_discard(*session, values);
    }
    const int64_t t1 = monotonic_ns();
    elapsed = static_cast<double>(t1 - t0) / 1e9;
    rival_runs = state.runs.load() - c0;
  } catch (const std::exception& e) {
    session_failed = true;
    failure = e.what();
  } catch (...) {
    session_failed = true;
    failure = "unknown error";
  }
  // Must come before the join, since the rival's loop has no other regular end. The join then
  // waits for the run in progress.
  state.stop.exchange(true);
  rival_thread.join();

  if (session_failed) {
    store_error_text(err, kProbe + failure);
    return ZK_STATUS_FAILED;
  }
  if (stopped) return ZK_STATUS_STOPPED;
  // A rival that failed partway stopped adding load, so neither rate is reported.
  if (state.failed.load()) {
    store_error_text(err, std::string(kProbe) + "the rival session failed");
    return ZK_STATUS_FAILED;
  }
  if (elapsed <= 0) {
    store_error_text(err, std::string(kProbe) + "no time measured");
    return ZK_STATUS_FAILED;
  }
  *ips = static_cast<double>(runs) / elapsed;
  *rival_ips = static_cast<double>(rival_runs) / elapsed;
  return ZK_STATUS_OK;
}

}  // namespace zk
