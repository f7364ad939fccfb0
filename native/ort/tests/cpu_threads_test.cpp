// The CPUs of the process's mask and the intra-op threads planned on them, against the kernel's
// own account of the mask in /proc.
#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_threads.h"

namespace zk {
namespace {

// The "Cpus_allowed_list" line of /proc/self/status: the kernel's text of the process's mask.
std::string kernel_cpu_list() {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = "Cpus_allowed_list:";
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      const size_t start = line.find_first_not_of(" \t", key.size());
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "?";
}

TEST(CpuThreads, ListsCpusAsTheKernelWritesThem) {
  struct Case {
    std::vector<int> cpus;
    const char* text;
  };
  const Case cases[] = {{{}, ""},
                        {{3}, "3"},
                        {{0, 1, 2, 3}, "0-3"},
                        {{0, 2, 4, 5, 6, 9}, "0,2,4-6,9"},
                        {{7, 8, 1023, 1024}, "7-8,1023-1024"}};
  for (const Case& c : cases) EXPECT_EQ(cpu_list_text(c.cpus), c.text);
}

TEST(CpuThreads, ANarrowerMaskGetsOneThreadPerCpuAndTheWholeMachineTheRuntimesOwn) {
  struct Case {
    std::vector<int> cpus;
    int online;
    int threads;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 15, 0},
      {{8, 9, 10, 11, 12, 13, 14}, 15, 7},
      {{5}, 15, 1},
      {{}, 15, 0},           // the mask could not be read: nothing is set
      {{0, 1, 2, 3}, 0, 0},  // nor when the online count is unknown
  };
  for (const Case& c : cases) {
    const CpuThreads plan = plan_cpu_threads(c.cpus, c.online);
    EXPECT_EQ(plan.intra_op_threads, c.threads) << cpu_list_text(c.cpus);
    EXPECT_EQ(plan.cpus, c.cpus);
  }
}

TEST(CpuThreads, ReadsTheProcessMaskAlsoWhenItIsNarrowed) {
  const std::vector<int> all = process_cpus();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(cpu_list_text(all), kernel_cpu_list());

  // The test runs on the process's main thread, whose mask is the process's.
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  CPU_SET(all.back(), &narrow);
  if (all.size() > 2) CPU_SET(all.front(), &narrow);
  ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
  const std::vector<int> confined = process_cpus();
  const std::string kernel = kernel_cpu_list();
  cpu_set_t restore;
  CPU_ZERO(&restore);
  for (int cpu : all) CPU_SET(cpu, &restore);
  ASSERT_EQ(sched_setaffinity(0, sizeof restore, &restore), 0);

  EXPECT_EQ(cpu_list_text(confined), kernel);
  EXPECT_EQ(confined.size(), all.size() > 2 ? 2u : 1u);
  EXPECT_EQ(confined.back(), all.back());
  EXPECT_EQ(process_cpus(), all);
}

}  // namespace
}  // namespace zk
