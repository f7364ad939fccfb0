// The CPU peak score against the CPUs' own limit, with and without one busy core.
//
// Runs the a8w8 and fp32 variants of peak workloads on the ONNX Runtime CPU target through real
// zentrik-worker processes (job lines, the library's timed loop, the settings of a repeated peak
// attempt), once per intra-op thread setting, with no background load and with one process of
// our own spinning on one CPU. Right before each setting's attempts, under the same load, a bare
// multiply-add loop of our own runs on the same CPUs (bare_loops.h): the ratio of the worker's
// TOPS to that loop's is what the runtime makes of what the CPUs could give at that moment.
// Settings and loads are interleaved and repeated (the order of the settings turns around every
// round), so a machine whose other work comes and goes treats every setting alike.
//
// Settings: "product" is the worker and library as built. Every other setting preloads
// libzk_thread_settings_shim.so (thread_settings_shim.cpp) into the same worker, which applies a
// thread count, spinning and pinning on top of the library's session options: "runtime default"
// is the runtime's own thread count and placement whatever the process's mask, "n ..." and
// "n-1 ..." set n or n - 1 intra-op threads, n being the number of CPUs in the process's mask (run
// the bench under taskset to measure on fewer), pinned one to a CPU or free, spinning or not.
//
// Usage: cpu_peak_bench --pack DIR [--rounds R] [--seconds S] [--workloads a,b]
//                       [--settings x,y] [--loads idle,busy1] [--busy-cpu C]
//   DIR: a workload pack holding the peak workloads, for example one made by
//   tools/pack/make_pack.py --size full --only peak_2048x2048x4 peak_512x2048x8 --no-check.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arrays/stats.h"
#include "bare_loops.h"
#include "process_executor.h"
#include "run/job.h"
#include "suite/suite.h"

namespace {

namespace fs = std::filesystem;
using namespace zentrik;
using zk_bench::BareKind;

struct Setting {
  std::string name;
  std::string shim;  // ZK_CPU_PEAK_THREADS; empty for the product as built
};

std::vector<int> processCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

std::vector<Setting> allSettings(int n) {
  const std::string all = std::to_string(n), fewer = std::to_string(std::max(1, n - 1));
  return {
      {"product", ""},
      {"runtime default", "threads=0"},
      {"n pinned spin", "threads=" + all + ";spin=1;pin=1"},
      {"n pinned nospin", "threads=" + all + ";spin=0;pin=1"},
      {"n free spin", "threads=" + all + ";spin=1;pin=0"},
      {"n free nospin", "threads=" + all + ";spin=0;pin=0"},
      {"n-1 free spin", "threads=" + fewer + ";spin=1;pin=0"},
      {"n-1 free nospin", "threads=" + fewer + ";spin=0;pin=0"},
  };
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A process of our own that spins on one CPU until it is killed; it dies with the bench.
class BusyCore {
 public:
  explicit BusyCore(int cpu) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
      volatile uint64_t n = 0;
      for (;;) n = n + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~BusyCore() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

 private:
  pid_t pid_ = -1;
};

struct Sample {
  double ips = 0;
  double tops = 0;
  double ratio = 0;  // tops / bare loop tops under the same load, measured just before
};

using SampleKey = std::tuple<std::string, std::string, std::string>;  // variant, load, setting

double median(std::vector<double> values) {
  return values.empty() ? NAN : pyMedian(values);
}

// 1.4826 x median absolute deviation / median, as the runner's repeat_cv.
double robustCv(const std::vector<double>& values) {
  const double m = median(values);
  std::vector<double> deviations;
  for (double v : values) deviations.push_back(std::fabs(v - m));
  return m > 0 ? 1.4826 * median(deviations) / m : NAN;
}

double spread(const std::vector<double>& values) {
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return *lo > 0 ? *hi / *lo - 1 : NAN;
}

std::optional<Sample> attempt(ProcessExecutor& executor, const std::string& workload,
                              const std::string& variant, double flops, double seconds,
                              double bareTops) {
  Job job;
  job.backend = "onnxruntime";
  job.target = "onnxruntime:cpu";
  job.workload = workload;
  job.variantId = variant;
  // A repeated peak attempt as the runner makes it: no probes, no evaluation, at most 10
  // minimum iterations and 3 warm-up runs.
  job.cfg.minSeconds = seconds;
  job.cfg.minIters = 10;
  job.cfg.maxIters = 20000;
  job.cfg.warmupIters = 3;
  job.cfg.probes = "none";
  job.cfg.eval = false;
  job.cfg.rotateK = 1;
  const AttemptResult result = executor.run(
      job, [](double) {}, [] { return false; });
  const auto* done = std::get_if<AttemptDone>(&result);
  if (done == nullptr || !done->stats) {
    if (const auto* error = std::get_if<AttemptError>(&result))
      std::fprintf(stderr, "  %s: error: %s\n", variant.c_str(), error->message.c_str());
    else if (const auto* crash = std::get_if<AttemptCrashed>(&result))
      std::fprintf(stderr, "  %s: crashed: %s\n", variant.c_str(), crash->reason.c_str());
    else
      std::fprintf(stderr, "  %s: no statistics\n", variant.c_str());
    return std::nullopt;
  }
  const Json* ips = find(*done->stats, "ips");
  if (ips == nullptr || !isNumber(*ips)) return std::nullopt;
  Sample s;
  s.ips = asDouble(*ips);
  s.tops = flops * s.ips / 1e12;
  s.ratio = bareTops > 0 ? s.tops / bareTops : NAN;
  return s;
}

std::string cpuListText(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: cpu_peak_bench --pack DIR [--rounds R] [--seconds S] [--workloads a,b]\n"
               "                      [--settings x,y] [--loads idle,busy1] [--busy-cpu C]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pack;
  int rounds = 3;
  double seconds = 2.0;
  std::vector<std::string> workloads = {"peak_2048x2048x4", "peak_512x2048x8"};
  std::vector<std::string> loads = {"idle", "busy1"};
  std::optional<std::vector<std::string>> chosen;
  std::optional<int> busyCpu;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--pack")
      pack = value;
    else if (arg == "--rounds")
      rounds = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--seconds")
      seconds = std::atof(value.c_str());
    else if (arg == "--workloads")
      workloads = splitList(value);
    else if (arg == "--settings")
      chosen = splitList(value);
    else if (arg == "--loads")
      loads = splitList(value);
    else if (arg == "--busy-cpu")
      busyCpu = std::atoi(value.c_str());
    else
      return usage();
  }
  if (pack.empty()) return usage();

  const fs::path binDir = fs::canonical("/proc/self/exe").parent_path();
  const std::string worker = (binDir / "zentrik-worker").string();
  const std::string shim = (binDir / "libzk_thread_settings_shim.so").string();
  const std::vector<int> cpus = processCpus();
  const int n = static_cast<int>(cpus.size());
  const int busy = busyCpu.value_or(cpus[cpus.size() / 2]);

  std::vector<Setting> settings;
  for (const Setting& s : allSettings(n))
    if (!chosen || std::find(chosen->begin(), chosen->end(), s.name) != chosen->end())
      settings.push_back(s);

  const Suite suite = loadSuite(pack);
  struct Run {
    std::string workload, variant;
    double flops;
    BareKind kind;
  };
  std::vector<Run> runs;
  for (const std::string& id : workloads) {
    const Workload& w = *suite.get(id);
    if (!w.flops) throw std::runtime_error(id + " has no operation count");
    for (const char* precision : {"a8w8", "fp32"})
      runs.push_back({id, id + ".onnx." + precision, static_cast<double>(*w.flops),
                      std::string(precision) == "a8w8" ? BareKind::int8 : BareKind::fp32});
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string dataPattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk-cpu-peak-XXXXXX";
  std::vector<char> pattern(dataPattern.begin(), dataPattern.end());
  pattern.push_back('\0');
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string data = pattern.data();

  std::printf("CPUs of this process: %s (%d); busy core: CPU %d; %d rounds of %.1f s attempts\n",
              cpuListText(cpus).c_str(), n, busy, rounds, seconds);
  std::printf("bare loops: int8 %s, fp32 %s\n",
              zk_bench::runBareLoop(BareKind::int8, 1, 0.05).kernel.c_str(),
              zk_bench::runBareLoop(BareKind::fp32, 1, 0.05).kernel.c_str());
  std::fflush(stdout);

  std::map<SampleKey, std::vector<Sample>> samples;
  std::map<std::pair<std::string, std::string>, std::vector<double>> bare;  // (load, kind)
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& load : loads) {
      std::optional<BusyCore> hog;
      if (load == "busy1") hog.emplace(busy);
      std::vector<Setting> order = settings;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const Setting& setting : order) {
        const double int8Tops = zk_bench::runBareLoop(BareKind::int8, n, 1.0).tops;
        const double fp32Tops = zk_bench::runBareLoop(BareKind::fp32, n, 1.0).tops;
        bare[{load, "int8"}].push_back(int8Tops);
        bare[{load, "fp32"}].push_back(fp32Tops);
        if (setting.shim.empty()) {
          ::unsetenv("LD_PRELOAD");
          ::unsetenv("ZK_CPU_PEAK_THREADS");
        } else {
          ::setenv("LD_PRELOAD", shim.c_str(), 1);
          ::setenv("ZK_CPU_PEAK_THREADS", setting.shim.c_str(), 1);
        }
        ProcessExecutor executor({worker, "worker", "--workloads", pack, "--data", data}, data);
        for (const Run& r : runs) {
          const double limit = r.kind == BareKind::int8 ? int8Tops : fp32Tops;
          if (std::optional<Sample> s =
                  attempt(executor, r.workload, r.variant, r.flops, seconds, limit)) {
            samples[{r.variant, load, setting.name}].push_back(*s);
            std::printf("round %d %-5s %-16s %-28s %7.2f ips %6.3f TOPS  bare %6.3f  %5.1f%%\n",
                        round + 1, load.c_str(), setting.name.c_str(), r.variant.c_str(), s->ips,
                        s->tops, limit, 100 * s->ratio);
            std::fflush(stdout);
          }
        }
        executor.close();
      }
    }
  }
  ::unsetenv("LD_PRELOAD");
  std::error_code ignored;
  fs::remove_all(data, ignored);

  std::printf("\nbare loops (TOPS, over every setting and round):\n");
  for (const auto& [key, values] : bare)
    std::printf("  %-5s %-4s median %.3f  spread %.1f%%\n", key.first.c_str(), key.second.c_str(),
                median(values), 100 * spread(values));
  std::printf(
      "\n| variant | load | setting | attempts | median ips | spread | repeat_cv | "
      "median TOPS | TOPS / bare |\n|---|---|---|---|---|---|---|---|---|\n");
  for (const Run& r : runs) {
    for (const std::string& load : loads) {
      for (const Setting& setting : settings) {
        const auto found = samples.find({r.variant, load, setting.name});
        if (found == samples.end()) continue;
        std::vector<double> ips, tops, ratio;
        for (const Sample& s : found->second) {
          ips.push_back(s.ips);
          tops.push_back(s.tops);
          ratio.push_back(s.ratio);
        }
        std::printf("| %s | %s | %s | %zu | %.2f | %.1f%% | %.3f | %.3f | %.1f%% |\n",
                    r.variant.c_str(), load.c_str(), setting.name.c_str(), ips.size(), median(ips),
                    100 * spread(ips), robustCv(ips), median(tops), 100 * median(ratio));
      }
    }
  }
  return 0;
}
