/*
 * Keeps two independent lists of provider names behind one mutex, each searched linearly and
 * appended to only when the name is new.
 */
#include "cache_failures.h"

#include <algorithm>

namespace zk {
namespace {

bool holds(const std::vector<std::string>& set, const std::string& ep) {
  return std::find(set.begin(), set.end(), ep) != set.end();
}

// Must run under the caller's lock, so that the search and the push count as one step.
void insert(std::vector<std::string>& set, const std::string& ep) {
  if (!holds(set, ep)) set.push_back(ep);
}

}  // namespace

bool CacheFailures::context_failed(const std::string& ep) {
  std::lock_guard<std::mutex> lock(mutex_);
  return holds(failed_ctx_providers_, ep);
}

void CacheFailures::add_context_failure(const std::string& ep) {
  std::lock_guard<std::mutex> lock(mutex_);
  insert(failed_ctx_providers_, ep);
}

bool CacheFailures::optimized_failed(const std::string& ep) {
  std::lock_guard<std::mutex> lock(mutex_);
  return holds(failed_opt_providers_, ep);
}

void CacheFailures::add_optimized_failure(const std::string& ep) {
  std::lock_guard<std::mutex> lock(mutex_);
  insert(failed_opt_providers_, ep);
}

// Initialisation of the static is thread-safe, and with no destructor at exit, late threads can
// still use the object.
CacheFailures& process_cache_failures() {
  static CacheFailures* failures = new CacheFailures();  // never freed: lives for the process
  return *failures;
}

}  // namespace zk
