// The lookup the reports panel makes for its rows, over a data folder of 2,000 recorded runs
// (history entries, record files and two report pages each): every run's line and whether it has
// a report, from one listing of the reports folder (ReportIndex), against the same answers from
// a listing per row (hasReport with the data folder), the way the panel looked them up before.
// The figure that matters is the printed ratio. BM_PanelFirstRows is what the panel does before
// it is shown (the history, the listing, its first rows): the panel opens within the frame after
// the key while that stays under a frame (16 ms); the other rows follow in batches.
//
// Usage: report_lookup_bench [benchmark flags]. The data folder lives in the temporary folder
// (ZENTRIK_BENCH_TMP to put it elsewhere) and is removed at the end.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/atomic_write.h"
#include "json/pyjson.h"
#include "run/results.h"
#include "state/history/report_lookup.h"

namespace fs = std::filesystem;
using zentrik::Json;

namespace {

constexpr int kRuns = 2000;
// The rows the panel makes before it is shown (ReportsPanel::kFirstRows).
constexpr size_t kFirstRows = 24;

struct Scratch {
  fs::path dir;
  Scratch() {
    const char* base = std::getenv("ZENTRIK_BENCH_TMP");
    std::string tmpl =
        ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "zentrik-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder");
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Scratch* scratch = nullptr;
double indexedSeconds = 0;
double perRowSeconds = 0;

// 2,000 runs, oldest first; every other run has its pages, the others only their record file.
void makeDataFolder(const fs::path& data) {
  fs::create_directories(data / "results");
  fs::create_directories(data / "reports");
  Json history = Json::array();
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = zentrik::uuid4();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "20260301-%06d", i);
    const std::string record =
        (data / "results" / (std::string(stamp) + "_" + id.substr(0, 8) + ".json")).string();
    zentrik::atomicWrite(record, "{}");
    if (i % 2 == 0) {
      zentrik::atomicWrite(
          (data / "reports" / (std::string(stamp) + "_" + id.substr(0, 8) + ".html")).string(),
          "<html></html>");
      zentrik::atomicWrite(
          (data / "reports" / (std::string(stamp) + "_" + id.substr(0, 8) + ".shared.html"))
              .string(),
          "<html></html>");
    }
    history.push_back(Json{{"id", id},
                           {"created", "2026-03-01T14:05:09+0100"},
                           {"score", 1.5 + i},
                           {"score_role", "cpu"},
                           {"score_precision", "fp32"},
                           {"quick", i % 3 == 0},
                           {"score_version", "3.3"},
                           {"comparable", true},
                           {"path", record}});
  }
  zentrik::atomicWrite((data / "history_v2.json").string(),
                       zentrik::pyJsonDumps(history, {.indent = 1}));
}

void BM_IndexedLookup(benchmark::State& state) {
  const std::string data = scratch->dir.string();
  int withReport = 0;
  for (auto _ : state) {
    const Json runs = zentrik::reportRuns(data);
    const zentrik::ReportIndex index(data);
    withReport = 0;
    for (const Json& run : runs) {
      benchmark::DoNotOptimize(zentrik::reportLine(run));
      withReport += index.hasReport(run);
    }
  }
  state.counters["runs_with_report"] = withReport;
}

void BM_ListingPerRow(benchmark::State& state) {
  const std::string data = scratch->dir.string();
  int withReport = 0;
  for (auto _ : state) {
    const Json runs = zentrik::reportRuns(data);
    withReport = 0;
    for (const Json& run : runs) {
      benchmark::DoNotOptimize(zentrik::reportLine(run));
      withReport += zentrik::hasReport(run, data);
    }
  }
  state.counters["runs_with_report"] = withReport;
}

// What the panel does before it is shown: the history, the listing and its first rows.
void BM_PanelFirstRows(benchmark::State& state) {
  const std::string data = scratch->dir.string();
  for (auto _ : state) {
    const Json runs = zentrik::reportRuns(data);
    const zentrik::ReportIndex index(data);
    for (size_t i = 0; i < kFirstRows && i < runs.size(); ++i) {
      benchmark::DoNotOptimize(zentrik::reportLine(runs[i]));
      benchmark::DoNotOptimize(index.hasReport(runs[i]));
    }
  }
}

BENCHMARK(BM_PanelFirstRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingPerRow)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps each benchmark's mean time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const double seconds = run.GetAdjustedRealTime() / 1e3;  // milliseconds to seconds
      if (run.benchmark_name().starts_with("BM_IndexedLookup")) indexedSeconds = seconds;
      if (run.benchmark_name().starts_with("BM_ListingPerRow")) perRowSeconds = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Scratch dir;
  scratch = &dir;
  makeDataFolder(dir.dir);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (indexedSeconds > 0 && perRowSeconds > 0)
    std::printf("%d runs: one listing for all rows %.1f ms, a listing per row %.1f ms (%.0fx)\n",
                kRuns, indexedSeconds * 1e3, perRowSeconds * 1e3, perRowSeconds / indexedSeconds);
  benchmark::Shutdown();
  return 0;
}
