/*
 * Opens a session by trying a cache first and falling back to the variant's own model file.
 * open_session_with tries at most one cache: the compiled one when the provider takes it by
 * default or the options force it, else the optimised one when that is wanted. A null session from
 * either leads to the plain create_session call, whose exception reaches the caller. The failure
 * record in the services links one open to the next: a provider noted there skips the compiled
 * cache.
 */
#include "session_open.h"

#include <exception>
#include <string_view>
#include <utility>

#include "backend_session.h"
#include "cache_lock.h"
#include "cache_paths.h"
#include "compiled_cache.h"
#include "optimised_cache.h"

namespace zk {
namespace {

// Step through the compiled cache at `path` (its lock held): a verified file is opened; a file
// that fails its check or cannot be opened is deleted and built again. Null when no session
// came of it.
std::unique_ptr<OrtBackendSession> open_via_context_cache(const OpeningServices& services,
                                                          const EpTarget& target,
                                                          const JsonValue& variant,
                                                          const JsonValue& options,
                                                          const std::string& path) {
  if (path_exists(path) && !verify_cache_sidecar(path, target, variant, options, services.memo)) {
    remove_cache_entry(path);
  }
  if (path_exists(path)) {
    try {
      return services.create_session(target, path, variant, options, false, "");
    } catch (const std::exception&) {
      // No return here: control goes on to the build below, so a file that passed its check but
      // will not open gets one rebuild.
      remove_cache_entry(path);
    }
  }
  // A failed build returns null before add_context_failure is reached; only a built file that will
  // not open is recorded below.
  if (!build_context_cache(target, variant, options, path, services.memo)) return nullptr;
  try {
    return services.create_session(target, path, variant, options, false, "");
  } catch (const std::exception&) {
    remove_cache_entry(path);
    // Recorded per provider, not per path: later opens with the same record skip the compiled
    // cache for all models of this provider.
    services.failures.add_context_failure(target.ep);
    return nullptr;
  }
}

}  // namespace

OpeningServices process_opening_services() {
  return {process_cache_failures(), process_digest_memo(), create_backend_session};
}

bool compiled_cache_by_default(const std::string& ep) {
  return ep == "QNNExecutionProvider" || ep == "OpenVINOExecutionProvider" ||
         ep == "VitisAIExecutionProvider";
}

bool optimized_cache_by_default(const std::string& ep) {
  // Per-provider defaults; a provider outside the table is off. All are off today, so the
  // optimised cache serves only opens that force it.
  static constexpr std::pair<std::string_view, bool> kDefaults[] = {
      {"CPUExecutionProvider", false},
      {"DmlExecutionProvider", false},
      {"CUDAExecutionProvider", false},
  };
  for (const auto& [name, on] : kDefaults) {
    if (ep == name) return on;
  }
  return false;
}

std::unique_ptr<OrtBackendSession> open_session_with(const OpeningServices& services,
                                                     const EpTarget& target,
                                                     const JsonValue& variant,
                                                     const JsonValue& options) {
  bool context_wanted =
      compiled_cache_by_default(target.ep) || member_is_true(options, "force_ctx_cache");
  // Clearing the flag also opens the way to the optimised cache below. A QNN target with a
  // recorded failure and force_opt_cache set goes there; without the option it gets the plain
  // session.
  if (context_wanted && services.failures.context_failed(target.ep)) context_wanted = false;
  if (context_wanted) {
    const std::string path = context_cache_path(target, variant, options);
    if (!path.empty()) {
      // The lock object lives to the end of this block, so it spans the check, the build and the
      // opening of the file. When the lock is not held, context_wanted stays true, and the open
      // goes straight to the plain session without trying the optimised cache.
      const CacheLock lock(path);
      if (lock.held()) {
        if (auto session = open_via_context_cache(services, target, variant, options, path)) {
          return session;
        }
      }
    }
  }
  if (!context_wanted &&
      (optimized_cache_by_default(target.ep) || member_is_true(options, "force_opt_cache"))) {
    if (auto session = open_via_optimized_cache(services, target, variant, options)) {
      return session;
    }
  }
  return services.create_session(target, member_text(variant, "path", ""), variant, options, false,
                                 "");
}

std::unique_ptr<OrtBackendSession> open_session_cached(const EpTarget& target,
                                                       const JsonValue& variant,
                                                       const JsonValue& options) {
  return open_session_with(process_opening_services(), target, variant, options);
}

}  // namespace zk
