// What the executor tests share: the real zentrik-worker over the build's small pack, jobs for
// it, and small helpers around processes and results.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "executor.h"
#include "process_executor.h"
#include "run/job.h"
#include "test_support.h"

namespace zentrik::testing {

inline std::string binFile(const std::string& file) {
  return std::string(ZENTRIK_BINARY_DIR) + "/bin/" + file;
}

inline std::string workerProgram() { return binFile("zentrik-worker"); }
inline std::string smallPack() { return std::string(ZENTRIK_BINARY_DIR) + "/packs/small"; }

// The worker's command line over `workloads` and `data`.
inline std::vector<std::string> workerCommand(const std::string& workloads,
                                              const std::string& data) {
  return {workerProgram(), "worker", "--workloads", workloads, "--data", data};
}

// 30 to 100 timed iterations with evaluation on (so raw outputs are kept), no probes.
inline MeasureConfig quickConfig() {
  MeasureConfig c;
  c.minIters = 30;
  c.maxIters = 100;
  c.warmupIters = 2;
  c.probes = "none";
  c.eval = true;
  c.rotateK = 1;
  return c;
}

// A timed loop that would last a minute: an attempt to stop, freeze or kill.
inline MeasureConfig longConfig() {
  MeasureConfig c = quickConfig();
  c.minSeconds = 60.0;
  c.minIters = 1000000000;
  c.maxIters = 1000000000;
  return c;
}

// A job for the CPU target of ONNX Runtime on the fp32 variant of `workload`.
inline Job packJob(const std::string& workload, const MeasureConfig& cfg) {
  Job job;
  job.backend = "onnxruntime";
  job.target = "onnxruntime:cpu";
  job.workload = workload;
  job.variantId = workload + ".onnx.fp32";
  job.cfg = cfg;
  return job;
}

// A pidfd of any process (ours or not), to watch it end without reaping it.
inline int pidfdOf(int64_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// True when the process ends within `within` (or has already ended).
inline bool endsWithin(int64_t pid, std::chrono::milliseconds within) {
  const int fd = pidfdOf(pid);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  ::close(fd);
  return ended;
}

// Test times: the product's, with the waits that a test exercises shortened.
inline ProcessExecutorTimes quickTimes() {
  ProcessExecutorTimes t;
  t.stopKill = std::chrono::milliseconds(1500);
  t.exitWait = std::chrono::milliseconds(5000);
  return t;
}

template <class Kind>
const Kind& as(const AttemptResult& result) {
  const Kind* kind = std::get_if<Kind>(&result);
  if (!kind) {
    ADD_FAILURE() << "the result is of kind " << result.index();
    static const Kind none{};
    return none;
  }
  return *kind;
}

// The files left in `<data>/worker`, by name.
inline std::vector<std::string> exchangeFiles(const std::string& data) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(data + "/worker", ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace zentrik::testing
