// Reads and writes a 256 MiB stored NPZ file against NumPy's np.load and np.savez on the same
// file, and hashes a 1 GiB file against `openssl dgst -sha256`. The peers run in this process's
// run (NumPy in /usr/bin/python3, timed inside the interpreter so its start-up is not counted);
// the figures that matter are the printed ratios. Big files live in a scratch folder that is
// removed at the end. Set ZENTRIK_BENCH_TMP to put it elsewhere than the temporary folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "suite/hashing.h"
#include "arrays/ndarray.h"
#include "arrays/npz.h"

namespace fs = std::filesystem;
using zentrik::ArrayMap;
using zentrik::DType;
using zentrik::NDArray;

namespace {

constexpr int64_t kNpzElements = int64_t{64} << 20;  // float32: 256 MiB
constexpr size_t kHashBytes = size_t{1} << 30;       // 1 GiB

// Owns one fresh folder for the big files: the constructor makes it, and the destructor deletes it
// with everything inside.
struct Scratch {
  fs::path dir;
  Scratch() {
    const char* base = std::getenv("ZENTRIK_BENCH_TMP");
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string, which
    // then holds the real path. A variable that is set but empty counts as unset.
    std::string tmpl =
        ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "zentrik-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder");
    dir = tmpl;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string file(const char* name) const { return (dir / name).string(); }
};

// Points at main's Scratch without owning it. Benchmark functions receive only a State, so main
// must set this before it runs them.
Scratch* scratch;
// The best times start at infinity so that the first measured run always replaces them.
double bestRead = std::numeric_limits<double>::infinity();
double bestWrite = std::numeric_limits<double>::infinity();
double bestHash = std::numeric_limits<double>::infinity();
long readPeakExtraKiB = 0;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Returns the number after `key` in this process's status, or 0 when no line starts with it. The
// key needs its colon: strtol then skips the blanks and stops at the unit, so "VmRSS:   2048 kB"
// gives 2048.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

// Every value is a multiple of 0.5 no larger than 50001, which float32 holds exactly, so sums can
// later be compared without a tolerance.
NDArray makeArray() {
  NDArray a = NDArray::zeros(DType::float32, {kNpzElements / 1024, 1024});
  float* p = a.mutableData<float>();
  for (int64_t i = 0; i < kNpzElements; ++i) p[i] = static_cast<float>(i % 100003) * 0.5f;
  return a;
}

// The array is built before the loop and stays out of the timing. The file left behind is the
// input of BM_ReadNpz and of the NumPy script.
void BM_WriteNpz(benchmark::State& state) {
  ArrayMap arrays;
  arrays.set("x", makeArray());
  const std::string path = scratch->file("ours.npz");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    zentrik::writeNpz(path, arrays);
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    bestWrite = std::min(bestWrite, s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kNpzElements * 4);
}

void BM_ReadNpz(benchmark::State& state) {
  const std::string path = scratch->file("ours.npz");
  for (auto _ : state) {
    // Reset the peak-RSS mark so the figure below is this read's own.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Taken after the reset and before the read, so subtracting it from the peak leaves only what
    // the read added.
    const long before = statusKiB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    ArrayMap arrays = zentrik::readNpz(path);
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    // Overwritten on each pass, so the printed figure belongs to the last read, unlike the best
    // times.
    readPeakExtraKiB = statusKiB("VmHWM:") - before;
    benchmark::DoNotOptimize(arrays.at("x").bytes().data());
    bestRead = std::min(bestRead, s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * kNpzElements * 4);
}

void BM_Sha256File(benchmark::State& state) {
  const std::string path = scratch->file("big.bin");
  std::string digest;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    digest = zentrik::sha256File(path);
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    bestHash = std::min(bestHash, s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHashBytes));
  state.SetLabel(digest.substr(0, 16));
}

// Registration order matters: the write must run before the read that opens its file. Manual time
// makes the library use the seconds given to SetIterationTime, and five iterations match the five
// runs of each peer.
BENCHMARK(BM_WriteNpz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadNpz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256File)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

std::string runCapture(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is drained to its end first, so the command cannot block on a full pipe. A non-zero
  // exit throws instead of returning partial output.
  if (pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

// Writes 1024 blocks of 1 MiB. The first byte of each carries the low eight bits of the block's
// index, so neighbouring blocks differ.
void writeHashInput(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
  for (size_t written = 0; written < kHashBytes; written += block.size()) {
    block[0] = static_cast<char>(written >> 20);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Takes seconds and prints milliseconds: 0.2 for ours and 0.3 for the peer print 200.0, 300.0 and
// a ratio of 1.50.
void printRatio(const char* what, double ours, double peer, const char* peerName) {
  std::printf("%-34s ours %8.1f ms   %-26s %8.1f ms   peer / ours %.2f\n", what, ours * 1e3,
              peerName, peer * 1e3, peer / ours);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Scratch dir;
  scratch = &dir;
  // Must precede the benchmarks, since BM_Sha256File only reads this file.
  writeHashInput(dir.file("big.bin"));
  benchmark::RunSpecifiedBenchmarks();

  // NumPy on the file we wrote, and writing the same array back.
  const std::string script = R"PY(
import json, os, sys, time
import numpy as np
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def best(f):
    times = []
    for _ in range(n):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    return min(times)
def load():
    with np.load(src) as z:
        return z['x']
a = load()
def save():
    np.savez(dst, x=a)
def save_fsync():
    np.savez(dst, x=a)
    fd = os.open(dst, os.O_RDONLY); os.fsync(fd); os.close(fd)
print(json.dumps({'read': best(load), 'write': best(save), 'write_fsync': best(save_fsync),
                  'sum': float(a.ravel()[:1000].astype(np.float64).sum())}))
)PY";
  { std::ofstream(dir.file("peer.py")) << script; }
  // The last argument is the run count. Indexing z['x'] inside the timed load matters, because
  // np.load on an NPZ reads a member only when it is asked for.
  const auto numpy = nlohmann::json::parse(
      runCapture(std::string(ZENTRIK_PYTHON) + " " + dir.file("peer.py") + " " +
                 dir.file("ours.npz") + " " + dir.file("numpy.npz") + " 5"));
  // Both readers must agree on what they read.
  const ArrayMap back = zentrik::readNpz(dir.file("numpy.npz"));
  double sum = 0;
  for (int i = 0; i < 1000; ++i) sum += back.at("x").getDouble(i);
  // Exact equality is sound here: the first 1000 values are 0, 0.5, up to 499.5, and add up to
  // 249750 in any order. A mismatch only prints a warning.
  if (sum != numpy["sum"].get<double>()) std::fprintf(stderr, "NumPy read other values\n");

  double bestOpenssl = std::numeric_limits<double>::infinity();
  std::string opensslOut;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    opensslOut = runCapture("openssl dgst -sha256 " + dir.file("big.bin"));
    // Unlike NumPy's figures, this time includes starting the shell and openssl.
    bestOpenssl = std::min(bestOpenssl, seconds(std::chrono::steady_clock::now() - t0));
  }
  const std::string ours = zentrik::sha256File(dir.file("big.bin"));
  // openssl prints the file name beside the digest, so ours is searched for within its output.
  if (opensslOut.find(ours) == std::string::npos)
    std::fprintf(stderr, "openssl disagrees: %s", opensslOut.c_str());

  std::printf("\nBest of 5 runs each; the peer's time divided by ours, above 1: ours is faster.\n");
  printRatio("readNpz 256 MiB stored", bestRead, numpy["read"].get<double>(), "np.load()['x']");
  // The same write time is set against NumPy with and without fsync; the fsync row compares like
  // with like.
  printRatio("writeNpz 256 MiB (fsync+rename)", bestWrite, numpy["write_fsync"].get<double>(),
             "np.savez + fsync");
  printRatio("writeNpz 256 MiB (fsync+rename)", bestWrite, numpy["write"].get<double>(),
             "np.savez (no fsync)");
  printRatio("sha256File 1 GiB", bestHash, bestOpenssl, "openssl dgst -sha256");
  std::printf("readNpz peak memory above the start: %ld MiB for a %lld MiB array\n",
              readPeakExtraKiB / 1024, static_cast<long long>(kNpzElements * 4 >> 20));
  benchmark::Shutdown();
  return 0;
}
