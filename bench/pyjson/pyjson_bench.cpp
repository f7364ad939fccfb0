// pyJsonDumps against CPython's json.dumps on the same large result-record-like document, in the
// same run. CPython runs in a process this program starts and keeps; each round times one
// json.dumps there and then one of ours, the same number of rounds on both sides. Both sides also
// check that they wrote the same bytes. The figure of merit is the median over the rounds of
// CPython's time divided by ours (above 1: we are faster).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/atomic_write.h"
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

const Json& record() {
  static const Json r = makeRecord(6000);
  return r;
}

// CPython in a process of its own, kept for the whole run: each request names a form, and the
// answer is the time of one json.dumps of that form. Its outputs are written once, for the check.
class CPython {
 public:
  explicit CPython(const std::string& dir) {
    zentrik::atomicWrite(dir + "/bench.py", R"PY(
import json, sys, time
d = sys.argv[1]
doc = json.load(open(d + '/doc.json'))
forms = {'a': lambda: json.dumps(doc), 'b': lambda: json.dumps(doc, indent=1),
         'c': lambda: json.dumps(doc, sort_keys=True, separators=(',', ':'))}
for name, f in forms.items():
    open(d + '/' + name + '.json', 'w').write(f())
print('ready', flush=True)
for line in sys.stdin:
    f = forms[line.strip()]
    s = time.perf_counter(); f(); t = time.perf_counter() - s
    print(t, flush=True)
)PY");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = dir + "/bench.py";
      ::execl(ZENTRIK_PYTHON, ZENTRIK_PYTHON, script.c_str(), dir.c_str(), nullptr);
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    char word[16] = {};
    ready_ = std::fscanf(from_, "%15s", word) == 1 && std::string(word) == "ready";
  }
  ~CPython() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // Seconds of one json.dumps of form 'a', 'b' or 'c'; a negative value when CPython failed.
  double time(char form) {
    std::fprintf(to_, "%c\n", form);
    std::fflush(to_);
    double seconds = -1;
    if (std::fscanf(from_, "%lf", &seconds) != 1) return -1;
    return seconds;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

template <class F>
double timeOurs(F&& write) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = write();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(text);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Form {
  const char* name;
  char peer;
  int rounds;
  std::function<std::string()> write;
};

}  // namespace

int main() {
  // A scratch folder of its own under the system's temporary folder ($TMPDIR, else /tmp).
  std::error_code error;
  std::string dir =
      (std::filesystem::temp_directory_path(error) / "zentrik-pyjson-bench-XXXXXX").string();
  if (error || mkdtemp(dir.data()) == nullptr) {
    std::perror("pyjson_bench: cannot make a scratch folder");
    return 1;
  }
  const Form forms[] = {
      {"default", 'a', 31, [] { return zentrik::pyJsonDumps(record()); }},
      {"indent=1", 'b', 11, [] { return zentrik::pyJsonDumps(record(), {.indent = 1}); }},
      {"canonical", 'c', 31, [] { return zentrik::canonicalJson(record()); }},
  };
  zentrik::atomicWrite(dir + "/doc.json", forms[0].write());
  bool identical = true;
  int status = 0;
  {
    CPython python(dir);
    if (!python.ready()) {
      std::fprintf(stderr, "CPython (%s) could not be started\n", ZENTRIK_PYTHON);
      status = 1;
    }
    for (const Form& form : forms) {
      if (status != 0) break;
      const std::string ours = form.write();
      identical &=
          zentrik::readFile(dir + "/" + form.peer + ".json", zentrik::Links::refuse) == ours;
      // Equal rounds, interleaved, so that a change in the machine's load meets both sides.
      std::vector<double> peerTimes, ourTimes, ratios;
      for (int round = 0; round < form.rounds; ++round) {
        const double peer = python.time(form.peer);
        const double mine = timeOurs(form.write);
        if (peer <= 0) {
          status = 1;
          break;
        }
        peerTimes.push_back(peer);
        ourTimes.push_back(mine);
        ratios.push_back(peer / mine);
      }
      if (status != 0) break;
      std::printf(
          "%-10s %6.2f MB  CPython median %7.1f ms  ours median %6.1f ms  "
          "CPython / ours: median %.2f (%d interleaved rounds)\n",
          form.name, static_cast<double>(ours.size()) / 1e6, median(peerTimes) * 1e3,
          median(ourTimes) * 1e3, median(ratios), form.rounds);
    }
  }
  std::filesystem::remove_all(dir, error);
  std::printf("same bytes as CPython: %s\n", identical ? "yes" : "NO");
  return status != 0 || !identical ? 1 : 0;
}
