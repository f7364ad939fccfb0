/*
 * Opens a session through a cached copy of the optimised model. Under a lock on the cache path, a
 * file whose sidecar matches is opened as prebuilt; otherwise the session is created from the
 * variant's model, which writes the copy under a partial name that is then renamed and given its
 * sidecar. Failing to store the copy does not cost the caller the session.
 */
#include "optimised_cache.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "cache_lock.h"
#include "cache_paths.h"
#include "compiled_cache.h"
#include "file_digest.h"
#include "sidecar.h"

namespace zk {
namespace fs = std::filesystem;

std::string optimized_runtime_text(const EpTarget& target) {
  return cache_runtime_text(target) +
         (target.ep == "CPUExecutionProvider" ? " optimized extended" : " optimized all");
}

std::unique_ptr<OrtBackendSession> open_via_optimized_cache(const OpeningServices& services,
                                                            const EpTarget& target,
                                                            const JsonValue& variant,
                                                            const JsonValue& options) {
  // Failures are recorded per execution provider, not per model, so one failed write turns this
  // cache off for all targets that share the provider.
  if (services.failures.optimized_failed(target.ep)) return nullptr;
  const std::string path = optimized_cache_path(target, variant, options);
  if (path.empty()) return nullptr;
  // Held until the function returns, so that checking, replacing and describing the file count as
  // one step for others taking the same lock.
  const CacheLock lock(path);
  if (!lock.held()) return nullptr;

  const std::string run = member_text(options, "run", "");
  const std::string source = member_text(variant, "sha256", "");
  const std::string runtime = optimized_runtime_text(target);
  const std::string cache_key = member_text(options, "cache_key", "");
  if (path_exists(path)) {
    const std::string digest = services.memo.file_digest(run, path);
    if (sidecar_matches(sidecar_path(path), digest, source, runtime, cache_key)) {
      try {
        return services.create_session(target, path, variant, options, true, "");
      } catch (const std::exception&) {
        // an unopenable cache is written again below
      }
    }
    remove_cache_entry(path);
  }

  const std::string partial = partial_path(path);
  // A leftover from an interrupted run would otherwise be hashed below as if this session had
  // written it.
  remove_quietly(partial);
  std::unique_ptr<OrtBackendSession> session;
  try {
    session = services.create_session(target, member_text(variant, "path", ""), variant, options,
                                      false, partial);
  } catch (const std::exception&) {
    remove_quietly(partial);
    services.failures.add_optimized_failure(target.ep);
    return nullptr;
  }
  const std::string digest = path_exists(partial) ? file_sha256_hex(partial) : "";
  if (!digest.empty()) {
    std::error_code error;
    // The file gets its final name only once it is complete and hashed, and its sidecar follows
    // only after the rename succeeded.
    fs::rename(partial, path, error);
    if (!error) {
      write_sidecar(sidecar_path(path), digest, source, runtime, cache_key);
      services.memo.remember(run, path, digest);
    }
  }
  // After a successful rename nothing is left under this name; the call matters when hashing or
  // renaming failed.
  remove_quietly(partial);
  return session;
}

}  // namespace zk
