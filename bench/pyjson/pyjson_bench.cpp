// pyJsonDumps against CPython's json.dumps on the same large result-record-like document, in the
// same run. CPython is timed by a script this program starts on a file it writes; both sides
// also check that they wrote the same bytes. The figure of merit is CPython's time divided by
// ours (above 1: we are faster).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "json/pyjson.h"

namespace {

using zentrik::Json;

// A record in the shape the runner writes: system facts, then entries with their statistics,
// histograms, timelines and attempts, and a log of texts; non-ASCII names included.
Json makeRecord(size_t entries) {
  std::mt19937_64 rng(1234);
  std::uniform_real_distribution<double> ms(0.05, 250.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* names[] = {"Intel\xC2\xAE Core\xE2\x84\xA2 Ultra 7", "Qualcomm Hexagon NPU",
                         "AMD Radeon\xE2\x84\xA2 890M",
                         "NVIDIA GeForce RTX 4070 \xE2\x80\x94 dGPU"};
  Json record = Json::object();
  record["schema"] = 3;
  record["created"] = "2026-03-01T14:05:09+0100";
  record["system"] = Json::object({{"cpu", names[0]},
                                   {"os", "Linux"},
                                   {"ram_gb", 31.7},
                                   {"npu", Json::array({Json::object({{"name", names[1]}})})}});
  Json list = Json::array();
  for (size_t i = 0; i < entries; ++i) {
    Json stats = Json::object();
    stats["iterations"] = static_cast<int64_t>(rng() % 100000);
    for (const char* key : {"avg_ms", "std_ms", "median_ms", "p95_ms", "p99_ms", "best_ms",
                            "burst_ms", "drift", "ips", "sustain_pct", "tops"})
      stats[key] = ms(rng);
    stats["stable"] = rng() % 2 == 0;
    stats["gate_s"] = nullptr;
    Json hist = Json::array();
    for (int b = 0; b < 24; ++b) hist.push_back(std::round(unit(rng) * 1000.0) / 1000.0);
    stats["lat_hist"] = std::move(hist);
    Json timeline = Json::array();
    for (int b = 0; b < 40; ++b) timeline.push_back(ms(rng));
    stats["timeline_ms"] = std::move(timeline);
    Json attempts = Json::array();
    for (int a = 0; a < 3; ++a)
      attempts.push_back(Json::object({{"ips", ms(rng) * 10.0},
                                       {"load_s", unit(rng) * 4.0},
                                       {"note", "attempt " + std::to_string(a) + " ok"}}));
    Json entry = Json::object();
    entry["workload"] = "resnet50-v" + std::to_string(i % 7);
    entry["variant"] = i % 3 == 0 ? "int8" : "fp16";
    entry["target"] = std::string("ort:cpu:") + names[i % 4];
    entry["stats"] = std::move(stats);
    entry["attempts"] = std::move(attempts);
    entry["log"] = "line with \"quotes\", a tab\tand a path C:\\models\\m" + std::to_string(i);
    list.push_back(std::move(entry));
  }
  record["entries"] = std::move(list);
  return record;
}

struct Peer {
  double defaultSeconds = 0, indentSeconds = 0, canonicalSeconds = 0;
  bool identical = false;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

const Json& record() {
  static const Json r = makeRecord(6000);
  return r;
}

Peer timeCPython() {
  Peer peer;
  char tmpl[] = "/tmp/zentrik-pyjson-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return peer;
  const std::string dir = tmpl;
  const std::string ours[] = {zentrik::pyJsonDumps(record()),
                              zentrik::pyJsonDumps(record(), {.indent = 1}),
                              zentrik::canonicalJson(record())};
  spit(dir + "/doc.json", ours[0]);
  spit(dir + "/bench.py", R"PY(
import json, sys, time
d = sys.argv[1]
doc = json.load(open(d + '/doc.json'))
def best(n, f):
    t = float('inf')
    for _ in range(n):
        s = time.perf_counter(); out = f(); t = min(t, time.perf_counter() - s)
    return t, out
t0, a = best(5, lambda: json.dumps(doc))
t1, b = best(2, lambda: json.dumps(doc, indent=1))
t2, c = best(5, lambda: json.dumps(doc, sort_keys=True, separators=(',', ':')))
for name, text in (('a', a), ('b', b), ('c', c)):
    open(d + '/' + name + '.json', 'w').write(text)
print(t0, t1, t2)
)PY");
  const std::string cmd =
      std::string(ZENTRIK_PYTHON) + " " + dir + "/bench.py " + dir + " > " + dir + "/times.txt";
  if (std::system(cmd.c_str()) == 0) {
    std::istringstream(slurp(dir + "/times.txt")) >> peer.defaultSeconds >> peer.indentSeconds >>
        peer.canonicalSeconds;
    peer.identical = slurp(dir + "/a.json") == ours[0] && slurp(dir + "/b.json") == ours[1] &&
                     slurp(dir + "/c.json") == ours[2];
  }
  std::system(("rm -rf " + dir).c_str());
  return peer;
}

Peer& peer() {
  static Peer p = timeCPython();
  return p;
}

template <class F>
void run(benchmark::State& state, double peerSeconds, F&& write) {
  double best = 1e300;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string text = write();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["cpython_ms"] = peerSeconds * 1e3;
  state.counters["best_ms"] = best * 1e3;
  state.counters["cpython_over_ours"] = peerSeconds / best;
}

void DefaultForm(benchmark::State& state) {
  run(state, peer().defaultSeconds, [] { return zentrik::pyJsonDumps(record()); });
}
void Indent1Form(benchmark::State& state) {
  run(state, peer().indentSeconds, [] { return zentrik::pyJsonDumps(record(), {.indent = 1}); });
}
void CanonicalForm(benchmark::State& state) {
  run(state, peer().canonicalSeconds, [] { return zentrik::canonicalJson(record()); });
}

BENCHMARK(DefaultForm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Indent1Form)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CanonicalForm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Peer& p = peer();
  if (p.defaultSeconds <= 0) {
    std::fprintf(stderr, "CPython (%s) could not be timed\n", ZENTRIK_PYTHON);
    return 1;
  }
  std::printf(
      "CPython json.dumps best of runs: default %.1f ms, indent=1 %.1f ms, canonical %.1f ms;"
      " same bytes as ours: %s\n",
      p.defaultSeconds * 1e3, p.indentSeconds * 1e3, p.canonicalSeconds * 1e3,
      p.identical ? "yes" : "NO");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return p.identical ? 0 : 1;
}
