/*
 * Measures how long single runs of a session take, cycling through the caller's input sets, and
 * can keep the outputs of chosen iterations. After the arguments are checked, one shape run sizes
 * the output tensors, which are bound once and overwritten by each later run. Untimed warm-up runs
 * follow, then the timed loop, which ends when the pacer says so or a stop is requested. Results
 * gather in LoopResults, which owns them until all of them exist, so a stop or a failure hands the
 * caller nothing.
 */
#include "timed_loop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "heap_text.h"
#include "json_value.h"
#include "json_writer.h"
#include "monotonic_clock.h"
#include "tensor_list.h"
#include "tensor_values.h"

namespace zk {
namespace {

// The outputs of one kept iteration: copies of the bound output tensors right after its run.
struct KeptEntry {
  // Zero-based index among the timed iterations; warm-up runs are not counted.
  int32_t iter = 0;
  std::vector<Ort::Value> outputs;
};

// Binds every input of `set` under the session's input names.
void bind_set(Ort::IoBinding& binding, const OrtBackendSession& session,
              const std::vector<Ort::Value>& set) {
  // Names and values are paired by position, which holds because make_input_values builds each set
  // in the session's input order.
  for (size_t j = 0; j < set.size(); ++j) binding.BindInput(session.input_names[j].c_str(), set[j]);
}

// A copy of every bound output, from the default allocator.
KeptEntry copy_outputs(int32_t iter, const std::vector<Ort::Value>& bound,
                       OrtAllocator* allocator) {
  // A real copy is needed because the next run writes into the same bound tensors.
  KeptEntry entry;
  entry.iter = iter;
  entry.outputs.reserve(bound.size());
  for (const Ort::Value& value : bound) {
    const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    // Only element types with an interface code are copied, byte for byte.
    const std::optional<int32_t> dtype = dtype_of_onnx_type(info.GetElementType());
    if (!dtype) throw std::runtime_error("unsupported output type");
    const std::vector<int64_t> shape = info.GetShape();
    Ort::Value copy =
        Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), info.GetElementType());
    const size_t bytes = info.GetElementCount() * static_cast<size_t>(zk_dtype_width(*dtype));
    // A tensor with a zero dimension has no bytes, and its data pointers need not be valid for
    // memcpy.
    if (bytes > 0) std::memcpy(copy.GetTensorMutableRawData(), value.GetTensorRawData(), bytes);
    entry.outputs.push_back(std::move(copy));
  }
  return entry;
}

// Describes where each kept iteration lies in the flat output list. Iterations 0 and 5 with two
// outputs each give iter 0, first 0, count 2 and then iter 5, first 2, count 2.
std::string kept_document(const std::vector<KeptEntry>& kept) {
  JsonWriter w;
  w.begin_array();
  int64_t first = 0;
  for (const KeptEntry& entry : kept) {
    w.begin_object();
    w.key("iter");
    w.integer(entry.iter);
    w.key("first");
    w.integer(first);
    w.key("count");
    w.integer(static_cast<int64_t>(entry.outputs.size()));
    w.end_object();
    first += static_cast<int64_t>(entry.outputs.size());
  }
  w.end_array();
  return w.take();
}

// The results of a finished loop as the caller's heap blocks.
struct LoopResults {
  double* latencies = nullptr;
  char* kept_json = nullptr;
  zk_tensors* kept = nullptr;

  // Also runs after success, when the pointers have been exchanged for null, and when a later
  // allocation throws, so blocks made up to then are not leaked.
  ~LoopResults() {
    std::free(latencies);
    std::free(kept_json);
    free_tensor_list(kept, 1);
  }
};

ZkStatus bad_arguments(char** err, const std::string& text) {
  store_error_text(err, "timed loop: " + text);
  return ZK_STATUS_BAD_ARGUMENTS;
}

}  // namespace

ZkStatus session_timed_loop(OrtBackendSession* session, const zk_tensors* sets, int32_t set_count,
                            const char* config_json, const int32_t* keep, int32_t keep_count,
                            const int32_t* stop, zk_progress_fn progress, void* user,
                            double** latencies, int32_t* latency_count, char** kept_json,
                            zk_tensors** kept, char** err) {
  bool parsed = false;
  const JsonValue document = parse_json(config_json != nullptr ? config_json : "{}", &parsed);
  if (!parsed) return bad_arguments(err, "malformed config JSON");
  const LoopConfig config = read_loop_config(document);
  // This check also protects the division by set_count further down.
  if (set_count <= 0) {
    return bad_arguments(err, "no input sets (k = " + std::to_string(set_count) + ")");
  }
  if (session == nullptr) return bad_arguments(err, "no session");
  if (latencies == nullptr || latency_count == nullptr || kept_json == nullptr || kept == nullptr) {
    return bad_arguments(err, "a result pointer is null");
  }
  const zk_tensors none{nullptr, 0};
  const zk_tensors& list = sets != nullptr ? *sets : none;
  const bool has_inputs = !session->input_names.empty();
  // With 3 sets and 2 tensors the division below would give 0 tensors per set, so no input could
  // be found.
  if (has_inputs && set_count > list.count) {
    return bad_arguments(err, "more input sets (k = " + std::to_string(set_count) +
                                  ") than tensors (" + std::to_string(list.count) + ")");
  }
  if (keep == nullptr) keep_count = 0;

  // Sets of a session without inputs are all empty: one stands for them all.
  const int32_t k = has_inputs ? set_count : 1;
  // Sets lie one after another in the list: 6 tensors in 3 sets give 2 per set, and set 1 is items
  // 2 and 3.
  const int32_t per_set = list.count / set_count;
  std::vector<std::vector<Ort::Value>> inputs;
  inputs.reserve(static_cast<size_t>(k));
  for (int32_t i = 0; i < k; ++i) {
    inputs.push_back(make_input_values(*session, list, i * per_set, per_set));
  }

  // The shape run tells each output's shape and element type; its results are not used. They are
  // dropped only when the call ends: freed before the loop, their blocks would change how ONNX
  // Runtime's allocator serves the runs, which then cost one heap allocation more each.
  std::vector<Ort::Value> bound;
  Ort::AllocatorWithDefaultOptions allocator;
  const std::vector<Ort::Value> shaped = run_session(*session, inputs[0]);
  {
    for (const Ort::Value& value : shaped) {
      const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
      const std::vector<int64_t> shape = info.GetShape();
      // The shapes come from set 0, so the other sets must produce outputs of the same shapes.
      bound.push_back(
          Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), info.GetElementType()));
    }
  }
  Ort::IoBinding binding(session->session);
  for (size_t j = 0; j < bound.size(); ++j) {
    binding.BindOutput(session->output_names[j].c_str(), bound[j]);
  }
  const Ort::RunOptions no_run_options{nullptr};

  // Re-binding the set that is already bound changes nothing, so it is skipped.
  int32_t bound_set = -1;
  auto use_set = [&](int32_t index) {
    if (index == bound_set) return;
    bind_set(binding, *session, inputs[static_cast<size_t>(index)]);
    bound_set = index;
  };
  // With 3 sets, 4 warm-up runs use sets 0, 1, 2, 0. The timed loop starts again at set 0 whatever
  // was used last.
  for (int32_t w = 0; w < config.warmup_iters; ++w) {
    use_set(w % k);
    session->session.Run(no_run_options, binding);
  }

  std::vector<double> times;
  // Room is reserved up front so that growing the vector rarely disturbs the loop. The clamp keeps
  // a small limit at 1024 entries and a huge one at 1048576; beyond that the vector grows as
  // usual.
  times.reserve(static_cast<size_t>(std::clamp(config.max_iters, 1024, 1 << 20)));
  std::vector<KeptEntry> kept_entries;
  // Created after the warm-up, so the start time it receives leaves the warm-up out.
  LoopPacer pacer(config, progress, user, monotonic_ns());
  int32_t set = 0;  // i mod k, kept without a division
  for (;;) {
    const int32_t i = static_cast<int32_t>(times.size());
    if (zk_stop_requested(stop)) return ZK_STATUS_STOPPED;
    // Binding happens before the first clock reading, so its cost is not part of the latency.
    use_set(set);
    set = set + 1 == k ? 0 : set + 1;
    const int64_t t0 = monotonic_ns();
    session->session.Run(no_run_options, binding);
    const int64_t t1 = monotonic_ns();
    // Nanoseconds to seconds: 2500000 ns is stored as 0.0025.
    times.push_back(static_cast<double>(t1 - t0) / 1e9);
    // The order of `keep` does not matter. An index listed twice is copied twice, and one the loop
    // never reaches yields no entry.
    for (int32_t e = 0; e < keep_count; ++e) {
      if (keep[e] == i) kept_entries.push_back(copy_outputs(i, bound, allocator));
    }
    const LoopPacer::Next next = pacer.after(static_cast<int64_t>(i) + 1, t1);
    if (next == LoopPacer::Next::kEnd) break;
    if (next == LoopPacer::Next::kStop) return ZK_STATUS_STOPPED;
  }
  pacer.finish();

  LoopResults results;
  const std::string document_text = kept_document(kept_entries);
  std::vector<std::string> names;
  std::vector<Ort::Value> flat;
  // Same order as in kept_document, so its `first` values index this list. Names repeat once per
  // kept iteration.
  for (KeptEntry& entry : kept_entries) {
    for (size_t j = 0; j < entry.outputs.size(); ++j) {
      names.push_back(session->output_names[j]);
      flat.push_back(std::move(entry.outputs[j]));
    }
  }
  // Zeroed memory makes this an empty list, which the destructor can release even if
  // collect_outputs throws before allocating.
  results.kept = static_cast<zk_tensors*>(std::calloc(1, sizeof(zk_tensors)));
  if (results.kept == nullptr) throw std::bad_alloc();
  collect_outputs(names, flat, *results.kept);
  results.kept_json = heap_copy(document_text);
  // At least one element is requested because malloc(0) may return null, which would look like a
  // failure.
  results.latencies =
      static_cast<double*>(std::malloc(std::max<size_t>(times.size(), 1) * sizeof(double)));
  if (results.latencies == nullptr) throw std::bad_alloc();
  // The last step before the handover; nothing after it can fail, so the caller's pointers are set
  // together or not at all.
  std::memcpy(results.latencies, times.data(), times.size() * sizeof(double));

  *latencies = std::exchange(results.latencies, nullptr);
  *latency_count = static_cast<int32_t>(times.size());
  *kept_json = std::exchange(results.kept_json, nullptr);
  *kept = std::exchange(results.kept, nullptr);
  return ZK_STATUS_OK;
}

}  // namespace zk
