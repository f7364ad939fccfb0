// The providers given up for a cache kind in this process: those whose freshly compiled model
// could not be opened, and those whose optimised model could not be written. Both sets only grow.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zk {

class CacheFailures {
 public:
  bool context_failed(const std::string& ep);
  void add_context_failure(const std::string& ep);
  bool optimized_failed(const std::string& ep);
  void add_optimized_failure(const std::string& ep);

 private:
  std::mutex mutex_;                               // held only for one lookup or insertion
  std::vector<std::string> failed_ctx_providers_;  // in insertion order
  std::vector<std::string> failed_opt_providers_;
};

// The sets of the process; they live until the process ends.
CacheFailures& process_cache_failures();

}  // namespace zk
