// Times latencyStats over a million iteration times and the same summary computed with NumPy
// calls in the oracle interpreter, in the same run, and prints the ratio. Both sides must also
// produce the very same figures, which the program checks.
//
// Usage: stats_bench [count (default 1000000)] [rounds (default 15)]

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "arrays/latency.h"
#include "latency_reference.h"

namespace {

// The spliced-in latency_summary sits between the imports and the wrapper that flattens its result
// into one list. One untimed summary runs before the timed rounds. The output is two lines: the
// seconds of each round, then each figure as the hex of its big-endian bits.
const std::string kNumPyScript = std::string(R"PY(
import struct, sys, time
import numpy as np
)PY") + zentrik::testing::kLatencySummaryPython +
                                 R"PY(
def summary(a):
    scalars, hist, lo, hi, timeline = latency_summary(a)
    return scalars + hist + [lo, hi] + (timeline or [])

a = np.fromfile(sys.argv[1], dtype='<f8')
rounds = int(sys.argv[2])
summary(a)
seconds = []
for _ in range(rounds):
    start = time.perf_counter()
    figures = summary(a)
    seconds.append(time.perf_counter() - start)
print(' '.join(repr(s) for s in seconds))
print(' '.join(struct.pack('>d', float(x)).hex() for x in figures))
)PY";

// Sixteen zero-padded digits, most significant first, match what struct.pack('>d') followed by
// hex() gives: 1.0 becomes 3ff0000000000000 on both sides. Comparing bits instead of decimal text
// lets no rounding hide a difference in the last place.
std::string hexBits(double v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
  return text;
}

// The summary's figures in the order the script prints them.
std::string figuresOf(const zentrik::Json& stats) {
  std::vector<double> figures;
  for (const char* key :
       {"avg_ms", "std_ms", "median_ms", "p95_ms", "p99_ms", "best_ms", "ips", "sustain_pct"}) {
    figures.push_back(stats[key].get<double>());
  }
  for (const auto& v : stats["lat_hist"]) figures.push_back(v.get<double>());
  figures.push_back(stats["hist_lo"].get<double>());
  figures.push_back(stats["hist_hi"].get<double>());
  // A null timeline adds no figures, just as the script's "timeline or []" adds none.
  if (!stats["timeline_ms"].is_null()) {
    for (const auto& v : stats["timeline_ms"]) figures.push_back(v.get<double>());
  }
  std::string text;
  // The space goes before every figure but the first, as ' '.join does, so the two lines can be
  // compared as whole strings.
  for (double f : figures) text += (text.empty() ? "" : " ") + hexBits(f);
  return text;
}

// Sorts its own copy, so the caller's rounds keep their order. The list must not be empty; 15
// values give index 7, the middle one, and an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and so ends in the usage message below.
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  if (count == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: stats_bench [count > 0] [rounds > 0]\n");
    return 2;
  }

  // Iteration times of a device around 2 ms with a slow tail and rare spikes.
  std::mt19937_64 rng(42);
  // The median of this distribution is exp(log(0.002)), which is 2 ms in seconds; about one draw
  // in a thousand is then made 8 times longer.
  std::lognormal_distribution<double> spread(std::log(0.002), 0.15);
  std::vector<double> times(count);
  for (double& t : times) t = spread(rng) * (rng() % 1000 == 0 ? 8.0 : 1.0);

  // This untimed call matches the script's own summary before its timed rounds.
  zentrik::Json stats = zentrik::latencyStats(times);
  std::vector<double> ours;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    stats = zentrik::latencyStats(times);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  const auto dir = std::filesystem::temp_directory_path() /
                   ("zentrik-stats-bench-" + std::to_string(static_cast<long>(getpid())));
  std::filesystem::create_directories(dir);
  {
    // The inner block closes both streams, so their contents are written out before the
    // interpreter opens the files.
    std::ofstream data(dir / "times.f64", std::ios::binary);
    data.write(reinterpret_cast<const char*>(times.data()),
               static_cast<std::streamsize>(times.size() * sizeof(double)));
    std::ofstream script(dir / "summary.py");
    script << kNumPyScript;
  }
  const std::string command = std::string(ZENTRIK_PYTHON) + " " + (dir / "summary.py").string() +
                              " " + (dir / "times.f64").string() + " " + std::to_string(rounds);
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, got);
    // A failed exit status discards any partial output, so the line reads below fail and the
    // program returns 1.
    if (pclose(pipe) != 0) output.clear();
  }
  // The script reads its files while it runs, so the folder goes only after pclose has waited for
  // it.
  std::filesystem::remove_all(dir);
  std::istringstream lines(output);
  std::string secondsLine, figuresLine;
  if (!std::getline(lines, secondsLine) || !std::getline(lines, figuresLine)) {
    std::fprintf(stderr, "NumPy side failed to run: %s\n", command.c_str());
    return 1;
  }
  std::vector<double> theirs;
  std::istringstream secondsIn(secondsLine);
  for (double s; secondsIn >> s;) theirs.push_back(s);

  const bool same = figuresLine == figuresOf(stats);
  const double oursMs = median(ours) * 1e3;
  const double theirsMs = median(theirs) * 1e3;
  std::printf("latencyStats over %zu iteration times, %d rounds each (median, best)\n", count,
              rounds);
  std::printf("  C++ latencyStats      %8.2f ms  %8.2f ms\n", oursMs,
              *std::min_element(ours.begin(), ours.end()) * 1e3);
  std::printf("  NumPy %-15s %8.2f ms  %8.2f ms\n", "equivalent", theirsMs,
              *std::min_element(theirs.begin(), theirs.end()) * 1e3);
  std::printf("  ratio NumPy / C++: %.2fx (at least 1 means at least as fast as NumPy)\n",
              theirsMs / oursMs);
  std::printf("  figures identical to NumPy's: %s\n", same ? "yes" : "NO");
  // Only a difference in the figures fails the run; a slow ratio does not.
  return same ? 0 : 1;
}
