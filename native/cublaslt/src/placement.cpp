/*
 * Runs the chain on a generated input, times it, and writes the result with the session's tuning
 * choice as one JSON object. The timing comes first, because the accelerator share is derived from
 * the host ReLU seconds left in the session. The session is changed on the way: its context
 * becomes current and its host ReLU time is overwritten.
 */
#include "placement.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "gemm_chain.h"
#include "json_value.h"
#include "json_writer.h"
#include "monotonic_clock.h"
#include "reference.h"

namespace zk {

std::optional<std::string> session_placement(CublasLtSession& s) noexcept {
  try {
    make_context_current(s);
    const std::vector<uint8_t> input = synthetic_input(s);
    std::vector<uint8_t> output(s.act_bytes);
    s.host_relu_seconds = 0;
    run_gemm_chain(s, s.algo, input.data(), output.data());
    // Clears what the warm-up run left, so the share covers only the timed runs.
    s.host_relu_seconds = 0;
    const int64_t t0 = monotonic_ns();
    run_gemm_chain(s, s.algo, input.data(), output.data());
    run_gemm_chain(s, s.algo, input.data(), output.data());
    const double wall = static_cast<double>(monotonic_ns() - t0) / 1e9;
    // With 0.002 s of host ReLU in 0.010 s of wall time the share is 80. A zero wall time gives 0
    // without dividing.
    const double accel_pct = wall > 0 ? std::max(0.0, (1 - s.host_relu_seconds / wall) * 100) : 0.0;

    const bool host = s.path.relu == kReluHost;
    const int64_t layers = s.layers;
    JsonWriter w;
    w.begin_object();
    w.key("source");
    w.string("cublaslt");
    w.key("accel_pct");
    w.real(accel_pct);
    w.key("op_counts");
    w.begin_object();
    w.key("NPU");
    w.integer(0);
    w.key("GPU");
    w.integer(layers);
    w.key("CPU");
    w.integer(host ? layers : 0);
    w.end_object();
    w.key("fallback_top");
    w.begin_array();
    if (host) {
      w.begin_object();
      w.key("op");
      w.string("Relu");
      w.key("count");
      w.integer(layers);
      w.end_object();
    }
    w.end_array();
    w.key("sync_count");
    // Three layers report 7 with the host ReLU and 1 otherwise.
    w.integer(host ? 2 * layers + 1 : 1);
    w.key("precision");
    w.string(s.precision_name);
    w.key("algo_id");
    w.integer(s.algo_id);
    w.key("path");
    w.string(s.path.name);
    // The candidates are one JSON array (tuning wrote it, or the cache's was checked to be
    // one): the writer takes it as a parsed tree, element for element.
    bool ok = false;
    const JsonValue candidates = parse_json(s.candidates_json.c_str(), &ok);
    w.key("candidates");
    // Text that does not parse as an array is reported as an empty one, so the key is present in
    // either case.
    if (ok && candidates.kind == JsonKind::array) {
      w.value(candidates);
    } else {
      w.begin_array();
      w.end_array();
    }
    char capability[32];
    std::snprintf(capability, sizeof capability, "%d.%d", s.target->cc_major, s.target->cc_minor);
    w.key("compute_capability");
    w.string(capability);
    w.key("pinned");
    w.boolean(s.pinned);
    w.key("workspace_bytes");
    w.integer(static_cast<int64_t>(s.workspace_bytes));
    w.key("gpu_relu");
    w.boolean(s.path.relu == kReluGpu);
    w.end_object();
    return w.take();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zk
