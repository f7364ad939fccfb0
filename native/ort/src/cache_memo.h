// The digest memo: SHA-256 digests of cache files remembered per run, keyed by the file's path
// and stamp, so that one run hashes a large cache file at most once while it stays unchanged.
// It keeps the four most recent runs and counts, per run, verifications answered from the memo
// (hits) and those that had to hash (misses).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class DigestMemo {
 public:
  using Hasher = std::function<std::string(const std::string& path)>;

  // `hash` computes a file's digest ("" when unreadable); file_sha256_hex by default.
  DigestMemo();
  explicit DigestMemo(Hasher hash);

  // The digest of the file at `path` for run `run`: from the memo when the file's stamp is the
  // one remembered (a hit), else hashed (a miss) and remembered when the file did not change
  // while it was hashed. Without a run id or a stamp it just hashes and counts nothing.
  std::string file_digest(std::string_view run, const std::string& path);

  // Enters a digest computed elsewhere; nothing when run, digest or stamp is empty.
  void remember(std::string_view run, const std::string& path, const std::string& digest);

  struct Counts {
    int32_t hits = 0;
    int32_t misses = 0;
  };
  Counts counts(std::string_view run);

  // {"hits":H,"misses":M} of run `run`; 0 and 0 for a run the memo does not hold.
  std::string counters_json(std::string_view run);

 private:
  void touch_run(const std::string& run);  // with mutex_ held

  Hasher hash_;
  std::mutex mutex_;
  std::map<std::string, std::string> digests_;  // "<run>\n<path>\n<stamp>" -> digest
  std::vector<std::string> recent_runs_;        // least recently used first, at most 4
  std::map<std::string, Counts> run_counts_;
};

// The memo of the process; lives until the process ends.
DigestMemo& process_digest_memo();

// What zk_ort_cache_memo answers: the process memo's counters of `run`.
std::string cache_memo_json(std::string_view run);

}  // namespace zk
