// The intra-op threads of sessions on the runtime's own CPU provider: which CPUs the process may
// use, and what the library asks of the runtime's thread pool on them.
//
// Left alone, the runtime sizes its pool by the machine's cores and pins one thread to each,
// whatever CPU mask the process was started with. A process confined to fewer CPUs (taskset, a
// cpuset) instead gets one intra-op thread per CPU of its mask, unpinned: the pool's threads
// inherit the mask, so the whole session stays on the CPUs it was given.
#pragma once

#include <string>
#include <vector>

namespace zk {

struct CpuThreads {
  std::vector<int> cpus;     // the CPUs the process may use, ascending; empty when unknown
  int intra_op_threads = 0;  // 0: the runtime's own count and placement
};

// The plan for a process whose mask holds `cpus` on a machine with `online_cpus` CPUs online:
// the runtime's defaults when the mask holds them all (or cannot be read), else one thread per
// CPU of the mask.
CpuThreads plan_cpu_threads(std::vector<int> cpus, int online_cpus);

// The CPUs of the process's mask (its main thread's), ascending; empty when it cannot be read.
std::vector<int> process_cpus();

// The plan for this process, read now.
CpuThreads process_cpu_threads();

// "0-3,8,10-11": the CPUs as ascending runs; "" for none.
std::string cpu_list_text(const std::vector<int>& cpus);

}  // namespace zk
