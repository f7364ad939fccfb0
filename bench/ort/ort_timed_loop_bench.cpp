// The timed loop's cost over a plain ONNX Runtime loop. On one session and one input set, it
// runs zk_session_timed_loop and a plain C++ IO-binding Run loop in alternation (A B B A ...) and
// prints, per model:
//   - the median per-iteration latency of each and the median difference (ns and percent);
//   - the time per iteration that lies outside the reported latencies (set-up, binding, the
//     loop's own work), for each;
//   - heap allocations per timed iteration of each on the measuring thread, counted by a malloc
//     interposer as the difference between a long and a short loop, so that set-up cancels.
// Goal: the timed loop's latencies within 1 % of the plain loop's (0.3 us on the tiny model), and
// no allocation of its own per iteration.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "ort_session.h"
#include "runtime_telemetry.h"
#include "zk_api.h"

// Every heap allocation of the measuring thread, ONNX Runtime's included, while `counting` is on.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
// Only the measuring thread counts: the loops' own work runs there, while ONNX Runtime's
// intra-op threads allocate as their scheduling goes, which would only add noise.
thread_local bool counting = false;
std::atomic<long> allocations{0};
inline void count_one() {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  count_one();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  count_one();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  count_one();
  return __libc_realloc(block, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  count_one();
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
  count_one();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  count_one();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}
}

namespace {

int64_t now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr int kWarmup = 3;

struct LoopRun {
  std::vector<double> latencies;  // seconds
  int64_t wall_ns = 0;            // the whole call or loop, set-up included
  long allocations = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

// A: the library's timed loop, exactly n timed iterations after the warm-up.
LoopRun zk_loop(void* session, zk_tensors* inputs, int n) {
  const std::string config = "{\"warmup_iters\":" + std::to_string(kWarmup) +
                             ",\"min_iters\":" + std::to_string(n) +
                             ",\"max_iters\":" + std::to_string(n) + ",\"min_seconds\":0}";
  LoopRun run;
  double* latencies = nullptr;
  int32_t count = 0;
  char* kept_json = nullptr;
  zk_tensors* kept = nullptr;
  char* err = nullptr;
  allocations = 0;
  counting = true;
  const int64_t start = now_ns();
  const ZkStatus status =
      zk_session_timed_loop(session, inputs, 1, config.c_str(), nullptr, 0, nullptr, nullptr,
                            nullptr, &latencies, &count, &kept_json, &kept, &err);
  run.wall_ns = now_ns() - start;
  counting = false;
  run.allocations = allocations;
  if (status != ZK_STATUS_OK) {
    std::fprintf(stderr, "timed loop failed: %d %s\n", status, err != nullptr ? err : "");
    std::exit(1);
  }
  run.latencies.assign(latencies, latencies + count);
  zk_free(latencies);
  zk_free(kept_json);
  zk_tensors_free(kept, 1);
  return run;
}

// B: what a careful engineer writes with ONNX Runtime's C++ API: bind the input and a
// pre-allocated output once, warm up, then time each Run.
LoopRun plain_loop(Ort::Session& session, const char* input_name, Ort::Value& input,
                   const char* output_name, int n) {
  LoopRun run;
  run.latencies.resize(static_cast<size_t>(n));
  allocations = 0;
  counting = true;
  const int64_t start = now_ns();
  {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<Ort::Value> shaped =
        session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, &output_name, 1);
    const Ort::TensorTypeAndShapeInfo info = shaped[0].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    Ort::Value output =
        Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), info.GetElementType());
    Ort::IoBinding binding(session);
    binding.BindInput(input_name, input);
    binding.BindOutput(output_name, output);
    const Ort::RunOptions options{nullptr};
    for (int w = 0; w < kWarmup; ++w) session.Run(options, binding);
    for (int i = 0; i < n; ++i) {
      const int64_t t0 = now_ns();
      session.Run(options, binding);
      const int64_t t1 = now_ns();
      run.latencies[static_cast<size_t>(i)] = static_cast<double>(t1 - t0) / 1e9;
    }
  }
  run.wall_ns = now_ns() - start;
  counting = false;
  run.allocations = allocations;
  return run;
}

struct ModelCase {
  const char* file;
  std::vector<int64_t> shape;
  int iterations;  // per timed loop
  int rounds;      // A/B pairs
  double goal_ns;  // an overhead goal in ns that stands in for 1 %; 0 for none
};

void bench(const ModelCase& m) {
  const std::string path = std::string(ZK_ORT_TEST_MODELS) + "/" + m.file;
  char* err = nullptr;
  void* handle = zk_session_open("cpu", ("{\"path\":\"" + path + "\"}").c_str(), "{}", &err);
  if (handle == nullptr) {
    std::fprintf(stderr, "open %s: %s\n", m.file, err != nullptr ? err : "");
    std::exit(1);
  }
  auto* record = static_cast<zk::OrtBackendSession*>(handle);
  int64_t elements = 1;
  for (int64_t d : m.shape) elements *= d;
  std::vector<float> data(static_cast<size_t>(elements));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i % 13) * 0.01 - 0.05);
  std::string name = record->input_names[0];
  std::vector<int64_t> shape = m.shape;
  zk_tensor tensor{
      name.data(),  ZK_DTYPE_FLOAT32, static_cast<int32_t>(shape.size()),
      shape.data(), data.data(),      static_cast<int64_t>(data.size() * sizeof(float))};
  zk_tensors inputs{&tensor, 1};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input =
      Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape.data(), shape.size());
  const char* output_name = record->output_names[0].c_str();

  std::vector<double> median_a, median_b, overhead_ns, overhead_pct, outside_a, outside_b;
  for (int r = 0; r < m.rounds; ++r) {
    LoopRun a, b;
    if (r % 2 == 0) {
      a = zk_loop(handle, &inputs, m.iterations);
      b = plain_loop(record->session, name.c_str(), input, output_name, m.iterations);
    } else {
      b = plain_loop(record->session, name.c_str(), input, output_name, m.iterations);
      a = zk_loop(handle, &inputs, m.iterations);
    }
    const double ma = median(a.latencies) * 1e9;
    const double mb = median(b.latencies) * 1e9;
    median_a.push_back(ma);
    median_b.push_back(mb);
    overhead_ns.push_back(ma - mb);
    overhead_pct.push_back((ma - mb) / mb * 100);
    outside_a.push_back((static_cast<double>(a.wall_ns) - sum(a.latencies) * 1e9) / m.iterations);
    outside_b.push_back((static_cast<double>(b.wall_ns) - sum(b.latencies) * 1e9) / m.iterations);
  }

  // Per timed iteration, set-up cancelled: a long loop against a short one, five times each.
  const int long_n = m.iterations * 8;
  const int short_n = m.iterations * 2;
  std::vector<double> alloc_a, alloc_b, between_a, between_b;
  auto outside = [](const LoopRun& run) {
    return static_cast<double>(run.wall_ns) - sum(run.latencies) * 1e9;
  };
  // ONNX Runtime's own count per run can depend on what the previous run on the session left
  // behind, so each measured loop follows a loop of its own kind.
  auto a_after_a = [&](int n) {
    zk_loop(handle, &inputs, short_n);
    return zk_loop(handle, &inputs, n);
  };
  auto b_after_b = [&](int n) {
    plain_loop(record->session, name.c_str(), input, output_name, short_n);
    return plain_loop(record->session, name.c_str(), input, output_name, n);
  };
  for (int r = 0; r < 5; ++r) {
    const LoopRun a_long = a_after_a(long_n);
    const LoopRun a_short = a_after_a(short_n);
    const LoopRun b_long = b_after_b(long_n);
    const LoopRun b_short = b_after_b(short_n);
    const double span = long_n - short_n;
    alloc_a.push_back(static_cast<double>(a_long.allocations - a_short.allocations) / span);
    alloc_b.push_back(static_cast<double>(b_long.allocations - b_short.allocations) / span);
    between_a.push_back((outside(a_long) - outside(a_short)) / span);
    between_b.push_back((outside(b_long) - outside(b_short)) / span);
  }

  const double overhead = median(overhead_ns);
  const double pct = median(overhead_pct);
  std::printf(
      "%s: %d rounds of %d iterations, A = zk_session_timed_loop, B = plain IO-binding loop\n",
      m.file, m.rounds, m.iterations);
  std::printf("  median latency per iteration: A %.0f ns, B %.0f ns\n", median(median_a),
              median(median_b));
  const bool met = m.goal_ns > 0 ? std::abs(overhead) <= m.goal_ns : std::abs(pct) <= 1.0;
  std::printf("  overhead A - B: median %+.1f ns (%+.3f %%); goal within %s: %s\n", overhead, pct,
              m.goal_ns > 0 ? (std::to_string(static_cast<int>(m.goal_ns)) + " ns").c_str() : "1 %",
              met ? "met" : "NOT met");
  std::printf(
      "  outside the latencies, per call (set-up, warm-up, results): A %.0f us, B %.0f us\n",
      median(outside_a) * m.iterations / 1e3, median(outside_b) * m.iterations / 1e3);
  std::printf("  outside the latencies, per timed iteration: A %.1f ns, B %.1f ns\n",
              median(between_a), median(between_b));
  std::printf("  heap allocations per timed iteration: A %.2f, B %.2f, A - B %.2f\n",
              median(alloc_a), median(alloc_b), median(alloc_a) - median(alloc_b));
  zk_session_close(handle);
}

}  // namespace

int main() {
  zk::switch_off_runtime_telemetry();
  bench({"tiny.onnx", {1, 4}, 2000, 101, 300});
  bench({"matmul_chain.onnx", {1, 128}, 25, 301, 0});
  return 0;
}
