// The timed loop's cost over a plain loop of the same calls. On one fp16 session (the test
// library standing in for the driver and cuBLASLt), it runs zk_session_timed_loop and a plain
// loop of what one inference is — the input upload, the L cublasLtMatmul calls with the
// session's plan and algorithm, the download and the stream wait — in alternation (A B B A ...)
// and prints, per shape:
//   - the median per-iteration latency of each and the median difference (ns and percent);
//   - the time per iteration outside the reported latencies, for each;
//   - heap allocations per timed iteration on the measuring thread (a malloc interposer; a long
//     loop against a short one, so set-up cancels). The test library's own arithmetic allocates
//     in both loops alike; the difference is the timed loop's own.
// Goal: the timed loop's latencies within 1 % of the plain loop's, and no allocation of its own.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "checks.h"
#include "conversions.h"
#include "native_files.h"
#include "nvidia_api.h"
#include "session.h"
#include "zk_api.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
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
  int64_t wall_ns = 0;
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

// B: one inference written out by hand with the session's plan, algorithm and buffers, from an
// input already in the device format in page-locked memory.
LoopRun plain_loop(zk::CublasLtSession& s, const float* input, int n) {
  LoopRun run;
  run.latencies.resize(static_cast<size_t>(n));
  allocations = 0;
  counting = true;
  const int64_t start = now_ns();
  {
    const zk::CudaDriverApi& d = *s.driver;
    const zk::CublasLtApi& lt = zk::load_cublaslt();
    void* staged_in = nullptr;
    void* staged_out = nullptr;
    zk::check_cuda(d, d.cuMemHostAlloc(&staged_in, s.act_bytes, 0), "host memory");
    zk::check_cuda(d, d.cuMemHostAlloc(&staged_out, s.act_bytes, 0), "host memory");
    zk::encode_input(s, input, ZK_DTYPE_FLOAT32, static_cast<uint8_t*>(staged_in));
    const uint16_t one = 0x3c00, zero = 0;
    const bool swap = s.path.layout == zk::kTnSwap;
    auto once = [&] {
      d.cuMemcpyHtoDAsync_v2(s.act[0], staged_in, s.act_bytes, s.stream);
      for (int32_t i = 0; i < s.layers; ++i) {
        const CUdeviceptr in = s.act[i % 2], out = s.act[1 - i % 2];
        const CUdeviceptr a = swap ? s.weights[static_cast<size_t>(i)] : in;
        const CUdeviceptr b = swap ? in : s.weights[static_cast<size_t>(i)];
        lt.cublasLtMatmul(s.lt_handle, s.descs[static_cast<size_t>(i)], &one,
                          reinterpret_cast<void*>(a), s.layout_a, reinterpret_cast<void*>(b),
                          s.layout_b, &zero, reinterpret_cast<void*>(out), s.layout_c,
                          reinterpret_cast<void*>(out), s.layout_d, &s.algo,
                          reinterpret_cast<void*>(s.workspace), s.workspace_bytes, s.stream);
      }
      d.cuMemcpyDtoHAsync_v2(staged_out, s.act[s.layers % 2], s.act_bytes, s.stream);
      d.cuStreamSynchronize(s.stream);
    };
    for (int w = 0; w < kWarmup; ++w) once();
    for (int i = 0; i < n; ++i) {
      const int64_t t0 = now_ns();
      once();
      const int64_t t1 = now_ns();
      run.latencies[static_cast<size_t>(i)] = static_cast<double>(t1 - t0) / 1e9;
    }
    d.cuMemFreeHost(staged_in);
    d.cuMemFreeHost(staged_out);
  }
  run.wall_ns = now_ns() - start;
  counting = false;
  run.allocations = allocations;
  return run;
}

struct ShapeCase {
  const char* label;
  std::string file;
  int iterations;
  int rounds;
};

// The scratch folder of this run under the system's temporary folder ($TMPDIR, else /tmp),
// removed when the program ends, also through std::exit on a failure.
struct ScratchFolder {
  std::string path;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
} scratch;

// A fp16 GEMM file of shape [m, k, layers] with small weights, in the folder `dir`.
std::string write_gemm(const std::string& dir, int m, int k, int layers) {
  const std::string path = dir + "/" + std::to_string(m) + "x" + std::to_string(k) + "x" +
                           std::to_string(layers) + ".gemm";
  std::string header = "{\"shape\":[" + std::to_string(m) + "," + std::to_string(k) + "," +
                       std::to_string(layers) + "],\"label\":\"fp16\",\"data_offset\":128}";
  header.resize(127, ' ');
  std::string bytes = header + "\n";
  for (int i = 0; i < layers * k * k; ++i) {
    const uint16_t h = zk::float_to_half(static_cast<float>((i % 7) - 3) / 16.0f);
    bytes.append(reinterpret_cast<const char*>(&h), 2);
  }
  if (!zk::write_file_atomically(path, bytes, 0600)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return path;
}

void bench(const ShapeCase& c) {
  char* err = nullptr;
  const std::string variant = "{\"precision\":\"fp16\",\"path\":\"" + c.file + "\"}";
  void* handle = zk_session_open("gpu", variant.c_str(), "{}", &err);
  if (handle == nullptr) {
    std::fprintf(stderr, "open %s: %s\n", c.file.c_str(), err != nullptr ? err : "");
    std::exit(1);
  }
  auto& s = *static_cast<zk::CublasLtSession*>(handle);
  std::vector<float> data(static_cast<size_t>(s.m) * static_cast<size_t>(s.k));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i % 13) * 0.01 - 0.05);
  int64_t shape[2] = {s.m, s.k};
  zk_tensor tensor{const_cast<char*>("x"),
                   ZK_DTYPE_FLOAT32,
                   2,
                   shape,
                   data.data(),
                   static_cast<int64_t>(data.size() * sizeof(float))};
  zk_tensors inputs{&tensor, 1};

  std::vector<double> median_a, median_b, overhead_ns, overhead_pct, outside_a, outside_b;
  for (int r = 0; r < c.rounds; ++r) {
    LoopRun a, b;
    if (r % 2 == 0) {
      a = zk_loop(handle, &inputs, c.iterations);
      b = plain_loop(s, data.data(), c.iterations);
    } else {
      b = plain_loop(s, data.data(), c.iterations);
      a = zk_loop(handle, &inputs, c.iterations);
    }
    const double ma = median(a.latencies) * 1e9, mb = median(b.latencies) * 1e9;
    median_a.push_back(ma);
    median_b.push_back(mb);
    overhead_ns.push_back(ma - mb);
    overhead_pct.push_back((ma - mb) / mb * 100);
    outside_a.push_back((static_cast<double>(a.wall_ns) - sum(a.latencies) * 1e9) / c.iterations);
    outside_b.push_back((static_cast<double>(b.wall_ns) - sum(b.latencies) * 1e9) / c.iterations);
  }
  const int long_n = c.iterations * 4, short_n = c.iterations;
  std::vector<double> alloc_a, alloc_b;
  for (int r = 0; r < 3; ++r) {
    const LoopRun a_long = zk_loop(handle, &inputs, long_n);
    const LoopRun a_short = zk_loop(handle, &inputs, short_n);
    const LoopRun b_long = plain_loop(s, data.data(), long_n);
    const LoopRun b_short = plain_loop(s, data.data(), short_n);
    alloc_a.push_back(static_cast<double>(a_long.allocations - a_short.allocations) /
                      (long_n - short_n));
    alloc_b.push_back(static_cast<double>(b_long.allocations - b_short.allocations) /
                      (long_n - short_n));
  }
  std::printf("%s [%d, %d, %d] path %s, %d rounds of %d iterations\n", c.label, s.m, s.k, s.layers,
              s.path.name, c.rounds, c.iterations);
  std::printf("  median latency: timed loop %.0f ns, plain loop %.0f ns\n", median(median_a),
              median(median_b));
  std::printf("  overhead per iteration: %.0f ns (%.2f %%)\n", median(overhead_ns),
              median(overhead_pct));
  std::printf("  outside the latencies per iteration: timed loop %.0f ns, plain loop %.0f ns\n",
              median(outside_a), median(outside_b));
  std::printf(
      "  allocations per timed iteration: timed loop %.2f, plain loop %.2f, difference %.2f\n",
      median(alloc_a), median(alloc_b), median(alloc_a) - median(alloc_b));
  zk_session_close(handle);
}

}  // namespace

int main() {
  zk_cublaslt_configure(
      (std::string("{\"fake_lib\":\"") + ZK_CUBLASLT_FAKE_LIBRARY + "\"}").c_str());
  std::error_code error;
  std::string dir =
      (std::filesystem::temp_directory_path(error) / "zentrik-cublaslt-bench-XXXXXX").string();
  if (error || mkdtemp(dir.data()) == nullptr) {
    std::perror("cublaslt_timed_loop_bench: cannot make a scratch folder");
    return 1;
  }
  scratch.path = dir;
  bench({"tiny", write_gemm(dir, 4, 8, 2), 2000, 11});
  bench({"about 1 ms", std::string(ZK_SMALL_PACK) + "/peak_2048x2048x4/peak_2048x2048x4_fp16.gemm",
         200, 11});
  return 0;
}
