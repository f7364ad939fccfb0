/*
 * Reads the CPU affinity mask of the process and turns it into a thread count for ONNX Runtime
 * sessions, and writes CPU lists as text. process_cpu_threads passes the mask from process_cpus
 * and the online count to plan_cpu_threads, which reads no system state itself.
 */
#include "cpu_threads.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zk {

CpuThreads plan_cpu_threads(std::vector<int> cpus, int online_cpus) {
  CpuThreads plan;
  const int count = static_cast<int>(cpus.size());
  // A mask of 4 CPUs with 8 online gives 4 threads; an empty mask, or one as large as the online
  // count, leaves 0.
  if (count > 0 && count < online_cpus) plan.intra_op_threads = count;
  plan.cpus = std::move(cpus);
  return plan;
}

std::vector<int> process_cpus() {
  struct FreeSet {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  // The kernel refuses a set smaller than its own CPU count with EINVAL; the size doubles up to
  // a bound far above any machine.
  for (int size = 1024; size <= (1 << 16); size *= 2) {
    std::unique_ptr<cpu_set_t, FreeSet> set(CPU_ALLOC(size));
    if (!set) return {};
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(getpid(), bytes, set.get()) == 0) {
      std::vector<int> cpus;
      for (int cpu = 0; cpu < size; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set.get())) cpus.push_back(cpu);
      }
      return cpus;
    }
    if (errno != EINVAL) return {};
  }
  return {};
}

CpuThreads process_cpu_threads() {
  return plan_cpu_threads(process_cpus(), get_nprocs());
}

std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    // last advances to the end of the consecutive run that starts at i, so 0,1,2,3,8 becomes
    // "0-3,8".
    size_t last = i;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    if (last > i) text += "-" + std::to_string(cpus[last]);
    i = last + 1;
  }
  return text;
}

}  // namespace zk
