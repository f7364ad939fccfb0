#include "bare_loops.h"

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace zk_bench {
namespace {

using Clock = std::chrono::steady_clock;

// One block: every chain does `kRepeat` steps between two looks at the clock.
constexpr int kRepeat = 4096;

// u8 x s8 on AVX2: VPMADDUBSW (32 byte products, summed in pairs), VPMADDWD against ones (pairs
// of those summed into 32-bit lanes), VPADDD into the accumulator: 32 multiply-adds per step,
// the sequence the runtime's AVX2 int8 kernels use.
#define ZK_INT8_AVX2_STEP(acc)                   \
  asm volatile(                                  \
      "vpmaddubsw %[b], %[a], %%ymm15\n\t"       \
      "vpmaddwd %[ones], %%ymm15, %%ymm15\n\t"   \
      "vpaddd %%ymm15, %[x], %[x]"               \
      : [x] "+x"(acc)                            \
      : [a] "x"(a), [b] "x"(b), [ones] "x"(ones) \
      : "xmm15")

__attribute__((target("avx2"))) uint64_t int8Avx2Block(int64_t blocks) {
  const __m256i a = _mm256_set1_epi8(3), b = _mm256_set1_epi8(-2), ones = _mm256_set1_epi16(1);
  __m256i x0 = _mm256_setzero_si256(), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0,
          x7 = x0;
  for (int64_t n = 0; n < blocks * kRepeat; ++n) {
    ZK_INT8_AVX2_STEP(x0);
    ZK_INT8_AVX2_STEP(x1);
    ZK_INT8_AVX2_STEP(x2);
    ZK_INT8_AVX2_STEP(x3);
    ZK_INT8_AVX2_STEP(x4);
    ZK_INT8_AVX2_STEP(x5);
    ZK_INT8_AVX2_STEP(x6);
    ZK_INT8_AVX2_STEP(x7);
  }
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(x0, x1), _mm256_add_epi32(x2, x3)),
                       _mm256_add_epi32(_mm256_add_epi32(x4, x5), _mm256_add_epi32(x6, x7)));
  return static_cast<uint64_t>(_mm256_extract_epi32(sum, 0));
}
constexpr double kInt8Avx2Ops = 8.0 * 32 * 2;  // per step of all chains

// u8 x s8 with AVX-VNNI: one VPDPBUSD does the 32 multiply-adds of the AVX2 sequence.
#define ZK_INT8_VNNI_STEP(acc) \
  asm volatile("%{vex%} vpdpbusd %[b], %[a], %[x]" : [x] "+x"(acc) : [a] "x"(a), [b] "x"(b))

__attribute__((target("avx2"))) uint64_t int8VnniBlock(int64_t blocks) {
  const __m256i a = _mm256_set1_epi8(3), b = _mm256_set1_epi8(-2);
  __m256i x0 = _mm256_setzero_si256(), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0,
          x7 = x0;
  for (int64_t n = 0; n < blocks * kRepeat; ++n) {
    ZK_INT8_VNNI_STEP(x0);
    ZK_INT8_VNNI_STEP(x1);
    ZK_INT8_VNNI_STEP(x2);
    ZK_INT8_VNNI_STEP(x3);
    ZK_INT8_VNNI_STEP(x4);
    ZK_INT8_VNNI_STEP(x5);
    ZK_INT8_VNNI_STEP(x6);
    ZK_INT8_VNNI_STEP(x7);
  }
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(x0, x1), _mm256_add_epi32(x2, x3)),
                       _mm256_add_epi32(_mm256_add_epi32(x4, x5), _mm256_add_epi32(x6, x7)));
  return static_cast<uint64_t>(_mm256_extract_epi32(sum, 0));
}

// float32: ten independent VFMADD231PS chains, enough to cover the latency of both FMA pipes.
#define ZK_FMA_STEP(acc) \
  asm volatile("vfmadd231ps %[b], %[a], %[x]" : [x] "+x"(acc) : [a] "x"(a), [b] "x"(b))

__attribute__((target("avx2,fma"))) uint64_t fp32FmaBlock(int64_t blocks) {
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-7f);
  __m256 x0 = _mm256_setzero_ps(), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0, x7 = x0,
         x8 = x0, x9 = x0;
  for (int64_t n = 0; n < blocks * kRepeat; ++n) {
    ZK_FMA_STEP(x0);
    ZK_FMA_STEP(x1);
    ZK_FMA_STEP(x2);
    ZK_FMA_STEP(x3);
    ZK_FMA_STEP(x4);
    ZK_FMA_STEP(x5);
    ZK_FMA_STEP(x6);
    ZK_FMA_STEP(x7);
    ZK_FMA_STEP(x8);
    ZK_FMA_STEP(x9);
  }
  const __m256 sum =
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(x0, x1), _mm256_add_ps(x2, x3)),
                                  _mm256_add_ps(_mm256_add_ps(x4, x5), _mm256_add_ps(x6, x7))),
                    _mm256_add_ps(x8, x9));
  return static_cast<uint64_t>(_mm256_cvtss_f32(sum));
}
constexpr double kFp32FmaOps = 10.0 * 8 * 2;

struct Kernel {
  uint64_t (*block)(int64_t);
  double opsPerStep;
  const char* name;
};

Kernel kernelFor(BareKind kind) {
  if (kind == BareKind::fp32) return {fp32FmaBlock, kFp32FmaOps, "VFMADD231PS ymm"};
  if (__builtin_cpu_supports("avxvnni")) return {int8VnniBlock, kInt8Avx2Ops, "VPDPBUSD ymm"};
  return {int8Avx2Block, kInt8Avx2Ops, "VPMADDUBSW+VPMADDWD+VPADDD ymm (no VNNI)"};
}

}  // namespace

BareResult runBareLoop(BareKind kind, int threads, double seconds) {
  const Kernel kernel = kernelFor(kind);
  std::atomic<bool> go{false};
  std::atomic<uint64_t> sink{0};
  std::vector<double> steps(static_cast<size_t>(threads), 0.0);
  const auto length = std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  Clock::time_point start;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) {
      }
      uint64_t local = 0;
      double done = 0;
      // Every thread stops at the same wall-clock deadline, so a thread that shares its CPU with
      // other work simply does less: the sum is what the CPUs could give at that moment.
      while (Clock::now() - start < length) {
        local += kernel.block(1);
        done += kRepeat;
      }
      steps[static_cast<size_t>(t)] = done;
      sink.fetch_add(local, std::memory_order_relaxed);
    });
  }
  start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& thread : pool) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double total = 0;
  for (double s : steps) total += s;
  return {total * kernel.opsPerStep / elapsed / 1e12, kernel.name};
}

}  // namespace zk_bench
