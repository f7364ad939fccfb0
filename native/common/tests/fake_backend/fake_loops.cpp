// The fake's measuring exports: the timed loop and the concurrency and contention probes. Each
// reads the caller's stop word with an atomic 32-bit load at every checkpoint.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_exports.h"
#include "json_value.h"
#include "json_writer.h"
#include "loop_pacing.h"

using fake::OwnedTensor;
using fake::Session;

namespace {

// Read from the steady clock, so a change of the system time cannot bend a measured interval. The
// value has meaning just as a difference between two readings.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The outputs of one timed iteration, copied so that they outlast later runs, with the iteration's
// zero-based number. They wait here until the loop has ended and are then flattened into one
// tensor list.
struct KeptEntry {
  int32_t iter;
  std::vector<OwnedTensor> outputs;
};

}  // namespace

extern "C" {

// Does one shape run and the warm-up, then timed runs until the pacer ends them. The result
// pointers are written at the very end, so a stop or a failure leaves the caller's values as they
// were.
ZkStatus zk_session_timed_loop(void* handle, const zk_tensors* sets, int32_t set_count,
                               const char* config_json, const int32_t* keep, int32_t keep_count,
                               const int32_t* stop, zk_progress_fn progress, void* user,
                               double** latencies, int32_t* latency_count, char** kept_json,
                               zk_tensors** kept, char** err) {
  fake::log_call("zk_session_timed_loop");
  Session* session = fake::session_of(handle);
  if (session == nullptr || latencies == nullptr || latency_count == nullptr ||
      kept_json == nullptr || kept == nullptr) {
    fake::store_error(err, "timed loop: not an open session or a result pointer is null");
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  // Comes before the config is parsed and the sets are counted, so a requested failure wins over
  // errors in those arguments.
  if (auto status = fake::requested_failure(*session, "timed_loop", err)) return *status;
  return fake::contained(err, "timed loop: ", [&]() -> ZkStatus {
    bool parsed = false;
    const zk::JsonValue config =
        zk::parse_json(config_json != nullptr ? config_json : "{}", &parsed);
    if (!parsed) {
      fake::store_error(err, "timed loop: malformed config JSON");
      return ZK_STATUS_BAD_ARGUMENTS;
    }
    const zk::LoopConfig loop = zk::read_loop_config(config);
    if (set_count <= 0) {
      fake::store_error(err, "timed loop: no input sets (k = " + std::to_string(set_count) + ")");
      return ZK_STATUS_BAD_ARGUMENTS;
    }
    const zk_tensor* items = sets != nullptr ? sets->items : nullptr;
    // The sets lie one after another in a single list. With 6 tensors and 3 sets, per_set is 2,
    // and iteration 4 takes set 4 % 3 = 1, which is items 2 and 3. A null list gives 0 per set,
    // and the model then reports a missing input.
    const int32_t per_set = sets != nullptr ? sets->count / set_count : 0;
    auto run_set = [&](int64_t index) {
      return fake::run_model(*session, items, static_cast<int32_t>(index % set_count) * per_set,
                             per_set);
    };

    run_set(0);  // the shape run: neither timed nor counted
    // Warm-up starts again at set 0. These runs and the shape run do advance the session's own run
    // counter: on a fresh failing model with "fail_after" 3 and two warm-up iterations, the first
    // timed run is run 4 and fails.
    for (int32_t w = 0; w < loop.warmup_iters; ++w) run_set(w);

    std::vector<double> times;
    times.reserve(1024);
    std::vector<KeptEntry> kept_entries;
    zk::LoopPacer pacer(loop, progress, user, now_ns());
    for (;;) {
      // The number of latencies so far doubles as the zero-based iteration number, which picks the
      // input set and is compared with the keep list.
      const int64_t i = static_cast<int64_t>(times.size());
      if (zk_stop_requested(stop)) return ZK_STATUS_STOPPED;
      const int64_t t0 = now_ns();
      std::vector<OwnedTensor> outputs = run_set(i);
      const int64_t t1 = now_ns();
      times.push_back(static_cast<double>(t1 - t0) / 1e9);
      // Copying happens after t1, so it does not count towards this iteration's latency. Entries
      // come out in iteration order whatever the order in keep; a number listed twice gives two
      // entries, and one the loop does not reach gives none.
      for (int32_t k = 0; k < keep_count && keep != nullptr; ++k)
        if (keep[k] == i) kept_entries.push_back({static_cast<int32_t>(i), outputs});
      // The pacer gets the count of finished runs, hence i + 1, and the end time already taken, so
      // the clock is not read again here.
      const zk::LoopPacer::Next next = pacer.after(i + 1, t1);
      if (next == zk::LoopPacer::Next::kEnd) break;
      if (next == zk::LoopPacer::Next::kStop) return ZK_STATUS_STOPPED;
    }
    pacer.finish();

    zk::JsonWriter doc;
    doc.begin_array();
    std::vector<OwnedTensor> flat;
    // The document maps each kept iteration to its slice of the flat tensor list. Two entries of
    // two outputs give first 0, count 2 and then first 2, count 2. "first" must be written before
    // the entry's tensors are appended, or it would point past them.
    for (KeptEntry& entry : kept_entries) {
      doc.begin_object();
      doc.key("iter");
      doc.integer(entry.iter);
      doc.key("first");
      doc.integer(static_cast<int64_t>(flat.size()));
      doc.key("count");
      doc.integer(static_cast<int64_t>(entry.outputs.size()));
      doc.end_object();
      for (OwnedTensor& t : entry.outputs) flat.push_back(std::move(t));
    }
    doc.end_array();

    // Everything is built before anything is handed out, so a failure leaves nothing behind.
    auto* list = static_cast<zk_tensors*>(std::calloc(1, sizeof(zk_tensors)));
    // Room for at least one element is requested because malloc(0) may return null, which the
    // check below would take for out of memory.
    auto* array =
        static_cast<double*>(std::malloc(std::max<size_t>(times.size(), 1) * sizeof(double)));
    char* text = nullptr;
    try {
      if (list == nullptr || array == nullptr) throw std::bad_alloc();
      text = fake::handed_text(doc.take());
      fake::hand_out(*list, flat);
    } catch (...) {
      // The text came from handed_text and goes back through release. The list and the array are
      // not tracked yet at this point, so they are freed directly.
      fake::release(text);
      std::free(list);
      std::free(array);
      throw;
    }
    std::memcpy(array, times.data(), times.size() * sizeof(double));
    *latencies = static_cast<double*>(fake::track(array));
    *latency_count = static_cast<int32_t>(times.size());
    *kept_json = text;
    *kept = static_cast<zk_tensors*>(fake::track(list));
    return ZK_STATUS_OK;
  });
}

// Runs the same inputs on several threads sharing one session. The rate counts the runs of all
// streams together: 4 streams of 25 runs in 0.5 s give 200 per second.
ZkStatus zk_session_concurrency_probe(void* handle, const zk_tensors* inputs, int32_t streams,
                                      int32_t runs, const int32_t* stop, double* ips, char** err) {
  fake::log_call("zk_session_concurrency_probe");
  Session* session = fake::session_of(handle);
  if (session == nullptr || inputs == nullptr || ips == nullptr || streams <= 0 || runs <= 0) {
    fake::store_error(err, "concurrency probe: bad arguments");
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  if (auto status = fake::requested_failure(*session, "concurrency_probe", err)) return *status;
  return fake::contained(err, "concurrency probe: ", [&]() -> ZkStatus {
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> abort{false};
    std::mutex error_mutex;
    std::string first_error;
    // Body of one stream. An exception that left a thread's function would end the process, so it
    // is turned into a flag and a text. Several streams can fail at once, hence the mutex, and the
    // first text is kept.
    auto stream = [&](int32_t count) {
      try {
        for (int32_t r = 0; r < count; ++r) {
          if (zk_stop_requested(stop)) {
            stopped = true;
            return;
          }
          if (abort) return;
          fake::run_model(*session, inputs->items, 0, inputs->count);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(error_mutex);
        if (first_error.empty()) first_error = e.what();
        failed = true;
      }
    };
    auto pass = [&](int32_t count) {
      std::vector<std::thread> threads;
      try {
        for (int32_t s = 0; s < streams; ++s) threads.emplace_back(stream, count);
      } catch (...) {
        // Destroying a thread that is still joinable ends the process, so when starting one fails,
        // those already running must be joined before the exception goes on.
        abort = true;  // the streams already started end before their next run
        for (std::thread& t : threads) t.join();
        throw;
      }
      for (std::thread& t : threads) t.join();
    };
    // An untimed pass of one run per stream, so that first-run costs stay out of the rate.
    pass(1);
    const int64_t t0 = now_ns();
    pass(runs);
    const double elapsed = static_cast<double>(now_ns() - t0) / 1e9;
    // The flags are read after the joins and cover both passes. A stop is reported ahead of a
    // failure, and neither writes a rate.
    if (stopped) return ZK_STATUS_STOPPED;
    if (failed || elapsed <= 0) {
      fake::store_error(err, "concurrency probe: " + (!first_error.empty() ? first_error
                                                      : failed ? std::string("a stream failed")
                                                               : std::string("no time measured")));
      return ZK_STATUS_FAILED;
    }
    *ips = static_cast<double>(streams) * runs / elapsed;
    return ZK_STATUS_OK;
  });
}

// Measures the session on the calling thread while the rival keeps running on a thread of its own,
// and reports both rates over the same interval.
ZkStatus zk_session_contention_probe(void* handle, void* rival_handle, const zk_tensors* inputs,
                                     const zk_tensors* rival_inputs, int32_t runs,
                                     const int32_t* stop, double* ips, double* rival_ips,
                                     char** err) {
  fake::log_call("zk_session_contention_probe");
  Session* session = fake::session_of(handle);
  Session* rival = fake::session_of(rival_handle);
  if (session == nullptr || rival == nullptr || inputs == nullptr || rival_inputs == nullptr ||
      ips == nullptr || rival_ips == nullptr || runs <= 0) {
    fake::store_error(err, "contention probe: bad arguments");
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  // Asks the first session alone; a "fail" option on the rival has no effect on this probe.
  if (auto status = fake::requested_failure(*session, "contention_probe", err)) return *status;
  return fake::contained(err, "contention probe: ", [&]() -> ZkStatus {
    // A rival that fails here reports its own text through contained. On a fresh failing rival,
    // "fail_after" 0 ends here, while 1 passes here and fails on the thread, giving the general
    // message below.
    fake::run_model(*rival, rival_inputs->items, 0, rival_inputs->count);
    std::atomic<bool> done{false};
    std::atomic<bool> rival_failed{false};
    std::atomic<int32_t> rival_runs{0};
    std::thread rival_thread([&] {
      try {
        // At least one run on this thread, so that a rival that fails does so deterministically.
        do {
          fake::run_model(*rival, rival_inputs->items, 0, rival_inputs->count);
          ++rival_runs;
        } while (!done);
      } catch (...) {
        rival_failed = true;
      }
    });
    // The rival never outlives the call: joined before the verdict, or on the way out of a failure.
    struct Rival {
      std::atomic<bool>& done;
      std::thread& thread;
      void finish() {
        // The flag must be set before the join, since the rival's loop ends on it and the join
        // would otherwise wait forever.
        done = true;
        // The joinable check lets finish run twice: once before the verdict and again from the
        // destructor.
        if (thread.joinable()) thread.join();
      }
      ~Rival() { finish(); }
    } rival_guard{done, rival_thread};

    // An untimed run of the measured session with the rival already started.
    fake::run_model(*session, inputs->items, 0, inputs->count);
    // Rival runs finished before the interval are subtracted later. If the counter reads 3 here
    // and 13 at the end, 10 runs count, which over 0.5 s is 20 per second.
    const int32_t c0 = rival_runs;
    bool stopped = false;
    const int64_t t0 = now_ns();
    for (int32_t r = 0; r < runs; ++r) {
      if (zk_stop_requested(stop)) {
        stopped = true;
        break;
      }
      fake::run_model(*session, inputs->items, 0, inputs->count);
    }
    const double elapsed = static_cast<double>(now_ns() - t0) / 1e9;
    // Taken before the rival is told to finish, so runs it completes while being joined do not
    // raise its rate.
    const int32_t rival_count = rival_runs - c0;
    rival_guard.finish();
    if (stopped) return ZK_STATUS_STOPPED;
    // Read after the join, so a failure in the rival's last run is seen too.
    if (rival_failed) {
      fake::store_error(err, "contention probe: the rival session failed");
      return ZK_STATUS_FAILED;
    }
    if (elapsed <= 0) {
      fake::store_error(err, "contention probe: no time measured");
      return ZK_STATUS_FAILED;
    }
    *ips = runs / elapsed;
    *rival_ips = rival_count / elapsed;
    return ZK_STATUS_OK;
  });
}

}  // extern "C"
