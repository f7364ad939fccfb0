/*
 * Runs an open session on caller data, once for a prediction or repeatedly for a timed
 * measurement. Both entry points go through a guard that makes the context current and converts
 * exceptions to an error text. Inputs are checked for type and size, encoded to the device format,
 * run through the chain with the session's chosen algorithm, and decoded into output tensors. The
 * timed loop does its conversions and buffer allocations outside the measured stretch and hands
 * its results over together at the end.
 */
#include "inference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "checks.h"
#include "conversions.h"
#include "gemm_chain.h"
#include "heap_text.h"
#include "json_value.h"
#include "json_writer.h"
#include "loop_pacing.h"
#include "monotonic_clock.h"
#include "tensor_list.h"

namespace zk {
namespace {

// Makes the context current, runs the body and turns a failure into status 1.
template <typename Body>
ZkStatus session_guard(CublasLtSession* session, char** err, Body body) noexcept {
  // Making the context current is inside the try, so its failure is reported like one from the
  // body. A status the body returns itself passes through unchanged.
  try {
    if (session != nullptr) make_context_current(*session);
    return body();
  } catch (const std::exception& e) {
    store_failure(err, e.what());
  } catch (...) {
    store_failure(err, nullptr);
  }
  return ZK_STATUS_FAILED;
}

ZkStatus refuse(char** err, ZkStatus status, const std::string& text) {
  store_error_text(err, text);
  return status;
}

// An fp16 session accepts both float types, so the width follows the tensor: 2 bytes for float16,
// 4 for float32.
uint64_t input_width(const CublasLtSession& s, int32_t dtype) {
  return s.precision == kFp16 && dtype == ZK_DTYPE_FLOAT16 ? 2 : 4;
}

// The input's data and byte count must be what M·K elements of its type take; the text names
// both sizes when they are not. Empty when the tensor is fine.
std::string input_problem(const CublasLtSession& s, const zk_tensor& t) {
  if (t.dtype != ZK_DTYPE_FLOAT32 && !(s.precision == kFp16 && t.dtype == ZK_DTYPE_FLOAT16))
    return "cublaslt: input must be float32";
  // For example, M = 4 and K = 8 in float32 take 4 * 8 * 4 = 128 bytes.
  const uint64_t expected =
      static_cast<uint64_t>(s.m) * static_cast<uint64_t>(s.k) * input_width(s, t.dtype);
  // The sign is tested before the cast, since a negative count would turn into a huge unsigned
  // one. Null data is reported as 0 bytes.
  if (t.data == nullptr || t.nbytes < 0 || static_cast<uint64_t>(t.nbytes) != expected)
    return "cublaslt: input holds " + std::to_string(t.data == nullptr ? 0 : t.nbytes) +
           " bytes, the session takes " + std::to_string(expected);
  return "";
}

ZkStatus run_predict(CublasLtSession& s, const zk_tensors* inputs, zk_tensors* outputs,
                     char** err) {
  if (inputs == nullptr || inputs->count != 1 || inputs->items == nullptr)
    throw std::runtime_error("cublaslt: one input expected");
  const zk_tensor& x = inputs->items[0];
  const std::string problem = input_problem(s, x);
  if (!problem.empty()) return refuse(err, ZK_STATUS_FAILED, problem);
  std::vector<uint8_t> input(s.act_bytes);
  encode_input(s, x.data, x.dtype, input.data());
  std::vector<uint8_t> output(s.act_bytes, 0);
  run_gemm_chain(s, s.algo, input.data(), output.data());
  zk_tensors result{nullptr, 0};
  // The tensor list is built in a local record and copied to the caller after everything has
  // succeeded. On an exception the partial list is freed here and the caller's record stays empty.
  try {
    alloc_tensor_items(result, 1);
    result.count = 1;
    make_output_tensor(s, output.data(), result.items[0]);
  } catch (...) {
    free_tensor_list(&result, 0);
    throw;
  }
  *outputs = result;
  return ZK_STATUS_OK;
}

// The raw output of one measured iteration, held in device format so that decoding can wait until
// the loop has ended.
struct KeptRecord {
  int32_t iter;
  std::vector<uint8_t> bytes;
};

// Checks the arguments, stages the inputs, warms up, measures and then packs the results. Stopping
// at any point returns ZK_STATUS_STOPPED without setting a result pointer, so measurements taken
// so far are dropped.
ZkStatus run_timed_loop(CublasLtSession& s, const zk_tensors* sets, int32_t set_count,
                        const char* config_json, const int32_t* keep, int32_t keep_count,
                        const int32_t* stop, zk_progress_fn progress, void* user,
                        double** latencies, int32_t* latency_count, char** kept_json,
                        zk_tensors** kept, char** err) {
  bool parsed = false;
  const JsonValue document = parse_json(config_json != nullptr ? config_json : "{}", &parsed);
  if (!parsed) return refuse(err, ZK_STATUS_BAD_ARGUMENTS, "timed loop: malformed config JSON");
  if (set_count <= 0 || sets == nullptr || sets->items == nullptr || sets->count != set_count)
    return refuse(err, ZK_STATUS_BAD_ARGUMENTS, "timed loop: one input per set expected");
  if (latencies == nullptr || latency_count == nullptr || kept_json == nullptr || kept == nullptr)
    return refuse(err, ZK_STATUS_BAD_ARGUMENTS, "timed loop: a result pointer is null");
  // Every set is checked before anything is allocated, and the error names the index of the first
  // bad one.
  for (int32_t i = 0; i < set_count; ++i) {
    const std::string problem = input_problem(s, sets->items[i]);
    if (!problem.empty())
      return refuse(err, ZK_STATUS_BAD_ARGUMENTS,
                    "timed loop: set " + std::to_string(i) + ": " + problem);
  }
  if (keep == nullptr) keep_count = 0;
  const LoopConfig config = read_loop_config(document);

  // Inputs are encoded once up front, so the measured runs reuse ready buffers and carry no
  // conversion cost.
  std::vector<HostStagingBuffer> inputs(static_cast<size_t>(set_count));
  for (int32_t i = 0; i < set_count; ++i) {
    HostStagingBuffer& buffer = inputs[static_cast<size_t>(i)];
    buffer.allocate(s.driver, s.act_bytes, true);
    encode_input(s, sets->items[i].data, sets->items[i].dtype, buffer.data());
  }
  HostStagingBuffer output;
  output.allocate(s.driver, s.act_bytes, true);
  // An index can be kept only when the loop reaches it: it measures at most max(max_iters, 1).
  const int32_t reachable = std::max(config.max_iters, 1);
  // Duplicates count separately, since the measuring loop stores one record per matching entry.
  // With max_iters 10 and keep {0, 3, 3, 12}, three buffers are made: one for iteration 0, two for
  // iteration 3 and none for 12.
  int32_t kept_wanted = 0;
  for (int32_t e = 0; e < keep_count; ++e)
    if (keep[e] >= 0 && keep[e] < reachable) ++kept_wanted;
  // Everything the measured iterations fill is made before the clock starts: the latency list
  // (clamped as native/ort's loop does it) and one buffer for every kept output asked for.
  std::vector<KeptRecord> kept_records;
  kept_records.reserve(static_cast<size_t>(kept_wanted));
  std::vector<std::vector<uint8_t>> kept_buffers(static_cast<size_t>(kept_wanted),
                                                 std::vector<uint8_t>(s.act_bytes));

  // Warm-up cycles through the sets without being timed: three sets and five rounds use 0, 1, 2,
  // 0, 1. Measurement then starts again at set 0.
  for (int32_t w = 0; w < config.warmup_iters; ++w) {
    if (zk_stop_requested(stop)) return ZK_STATUS_STOPPED;
    run_gemm_chain(s, s.algo, inputs[static_cast<size_t>(w % set_count)].data(), output.data());
  }
  std::vector<double> times;
  // Reserves between 1024 and 1048576 entries, so a huge max_iters does not claim memory for all
  // of them in advance.
  times.reserve(static_cast<size_t>(std::clamp(config.max_iters, 1024, 1 << 20)));
  LoopPacer pacer(config, progress, user, monotonic_ns());
  int32_t set = 0;
  for (;;) {
    // One latency is stored per iteration, so the list's size is the index of the iteration about
    // to run.
    const auto j = static_cast<int32_t>(times.size());
    if (zk_stop_requested(stop)) return ZK_STATUS_STOPPED;
    // The two clock reads enclose the chain alone; recording, copying kept outputs and pacing fall
    // outside the latency.
    const int64_t t0 = monotonic_ns();
    run_gemm_chain(s, s.algo, inputs[static_cast<size_t>(set)].data(), output.data());
    const int64_t t1 = monotonic_ns();
    set = set + 1 == set_count ? 0 : set + 1;
    times.push_back(static_cast<double>(t1 - t0) / 1e9);
    for (int32_t e = 0; e < keep_count; ++e) {
      if (keep[e] != j) continue;
      // The number of records is also the index of the next unused buffer. The copy is needed
      // because the next iteration overwrites the shared output buffer.
      std::vector<uint8_t>& bytes = kept_buffers[kept_records.size()];
      std::memcpy(bytes.data(), output.data(), s.act_bytes);
      kept_records.push_back({j, std::move(bytes)});
    }
    // The pacer gets the number of finished iterations, hence j + 1, and the end time already
    // read. kEnd goes on to the results, while kStop abandons them.
    const LoopPacer::Next next = pacer.after(static_cast<int64_t>(j) + 1, t1);
    if (next == LoopPacer::Next::kEnd) break;
    if (next == LoopPacer::Next::kStop) return ZK_STATUS_STOPPED;
  }
  pacer.finish();

  zk_tensors* list = static_cast<zk_tensors*>(std::calloc(1, sizeof(zk_tensors)));
  if (list == nullptr) throw std::bad_alloc();
  double* out_latencies = nullptr;
  try {
    // Asks for at least one item, so that keeping nothing does not become a zero-sized allocation.
    alloc_tensor_items(*list, std::max<int32_t>(static_cast<int32_t>(kept_records.size()), 1));
    list->count = 0;  // counts the records filled so far, so a failure frees only those
    JsonWriter w;
    w.begin_array();
    // Records appear in iteration order, not in the order of keep. Keeping iterations 0 and 3
    // gives entries with iter 0, first 0 and iter 3, first 1, where first is the index into the
    // tensor list.
    for (size_t r = 0; r < kept_records.size(); ++r) {
      make_output_tensor(s, kept_records[r].bytes.data(), list->items[r]);
      list->count = static_cast<int32_t>(r + 1);
      w.begin_object();
      w.key("iter");
      w.integer(kept_records[r].iter);
      w.key("first");
      w.integer(static_cast<int64_t>(r));
      w.key("count");
      w.integer(1);
      w.end_object();
    }
    w.end_array();
    const std::string kept_text = w.take();
    // At least one element is requested because malloc(0) may return null, which the next check
    // would take for exhausted memory.
    out_latencies =
        static_cast<double*>(std::malloc(std::max<size_t>(times.size(), 1) * sizeof(double)));
    if (out_latencies == nullptr) throw std::bad_alloc();
    if (!times.empty()) std::memcpy(out_latencies, times.data(), times.size() * sizeof(double));
    // This is the last call before the handover. The assignments after it cannot throw, so the
    // caller receives all four results or none.
    char* text = heap_copy(kept_text);
    *latencies = out_latencies;
    *latency_count = static_cast<int32_t>(times.size());
    *kept_json = text;
    *kept = list;
    return ZK_STATUS_OK;
  } catch (...) {
    std::free(out_latencies);
    free_tensor_list(list, 1);
    throw;
  }
}

}  // namespace

// Decodes to float16 for an fp16 session and to float32 for every other precision, whatever type
// the input had.
void make_output_tensor(const CublasLtSession& s, const uint8_t* device_bytes, zk_tensor& tensor) {
  std::vector<uint8_t> decoded;
  decode_output(s, device_bytes, decoded);
  const int64_t shape[2] = {s.m, s.k};
  fill_tensor(tensor, "y", s.precision == kFp16 ? ZK_DTYPE_FLOAT16 : ZK_DTYPE_FLOAT32, 2, shape,
              decoded.data(), static_cast<int64_t>(decoded.size()));
}

ZkStatus session_predict(CublasLtSession* session, const zk_tensors* inputs, zk_tensors* outputs,
                         char** err) {
  // Cleared first, so that every later failure leaves the caller an empty record.
  if (outputs != nullptr) *outputs = zk_tensors{nullptr, 0};
  if (session == nullptr || outputs == nullptr) {
    store_failure(err, "cublaslt: no session or no output record");
    return ZK_STATUS_FAILED;
  }
  return session_guard(session, err, [&] { return run_predict(*session, inputs, outputs, err); });
}

ZkStatus session_timed_loop(CublasLtSession* session, const zk_tensors* sets, int32_t set_count,
                            const char* config_json, const int32_t* keep, int32_t keep_count,
                            const int32_t* stop, zk_progress_fn progress, void* user,
                            double** latencies, int32_t* latency_count, char** kept_json,
                            zk_tensors** kept, char** err) {
  // Tested before the guard, which tolerates a null session while the body dereferences it. Here
  // the status is ZK_STATUS_BAD_ARGUMENTS, whereas predict returns ZK_STATUS_FAILED.
  if (session == nullptr) {
    store_failure(err, "timed loop: no session");
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  return session_guard(session, err, [&] {
    return run_timed_loop(*session, sets, set_count, config_json, keep, keep_count, stop, progress,
                          user, latencies, latency_count, kept_json, kept, err);
  });
}

}  // namespace zk
