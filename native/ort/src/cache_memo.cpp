/*
 * Answers digest requests from a map whose key joins run, path and stamp, so a changed stamp
 * simply misses. Each keyed request first marks its run as the most recent, which may evict the
 * oldest run with its digests and counts. One mutex guards the map, the run order and the counts,
 * but hashing happens outside it.
 */
#include "cache_memo.h"

#include <algorithm>

#include "file_digest.h"
#include "json_writer.h"
#include "path_stamp.h"

namespace zk {
namespace {

constexpr size_t kRecentRuns = 4;

std::string memo_key(std::string_view run, const std::string& path, const std::string& stamp) {
  std::string key(run);
  key.append("\n").append(path).append("\n").append(stamp);
  return key;
}

}  // namespace

DigestMemo::DigestMemo() : DigestMemo(file_sha256_hex) {}

DigestMemo::DigestMemo(Hasher hash) : hash_(std::move(hash)) {}

// Moves the run to the back of the list, adding it if new. With a, b, c, d held, touching a gives
// b, c, d, a; touching e then drops b.
void DigestMemo::touch_run(const std::string& run) {
  recent_runs_.erase(std::remove(recent_runs_.begin(), recent_runs_.end(), run),
                     recent_runs_.end());
  recent_runs_.push_back(run);
  while (recent_runs_.size() > kRecentRuns) {
    const std::string oldest = recent_runs_.front();
    recent_runs_.erase(recent_runs_.begin());
    // The newline ends the run id, so evicting run "1" leaves the entries of run "12" alone. Keys
    // sharing a prefix are adjacent in the sorted map, so the scan stops at the first other key.
    const std::string prefix = oldest + "\n";
    for (auto it = digests_.lower_bound(prefix);
         it != digests_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      it = digests_.erase(it);
    }
    run_counts_.erase(oldest);
  }
}

std::string DigestMemo::file_digest(std::string_view run, const std::string& path) {
  if (run.empty()) return hash_(path);
  const std::string stamp = path_stamp(path);
  if (stamp.empty()) return hash_(path);
  const std::string key = memo_key(run, path, stamp);
  {
    // The lock ends with this block so that a long hash does not hold up other callers. Two
    // threads that miss on the same key may therefore both hash the file.
    std::lock_guard<std::mutex> lock(mutex_);
    touch_run(std::string(run));
    if (auto found = digests_.find(key); found != digests_.end()) {
      ++run_counts_[std::string(run)].hits;
      return found->second;
    }
    ++run_counts_[std::string(run)].misses;
  }
  const std::string digest = hash_(path);
  // The stamp is read again because a write during hashing could leave a digest that belongs to
  // neither content. Such a digest is still returned, but not stored.
  if (!digest.empty() && path_stamp(path) == stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests_[key] = digest;
  }
  return digest;
}

void DigestMemo::remember(std::string_view run, const std::string& path,
                          const std::string& digest) {
  if (run.empty() || digest.empty()) return;
  const std::string stamp = path_stamp(path);
  if (stamp.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Marks the run as recent but counts neither a hit nor a miss.
  touch_run(std::string(run));
  digests_[memo_key(run, path, stamp)] = digest;
}

DigestMemo::Counts DigestMemo::counts(std::string_view run) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = run_counts_.find(std::string(run));
  return found == run_counts_.end() ? Counts{} : found->second;
}

std::string DigestMemo::counters_json(std::string_view run) {
  const Counts c = counts(run);
  JsonWriter w;
  w.begin_object();
  w.key("hits");
  w.integer(c.hits);
  w.key("misses");
  w.integer(c.misses);
  w.end_object();
  return w.take();
}

DigestMemo& process_digest_memo() {
  static DigestMemo* memo = new DigestMemo();  // never freed: the memo lives for the process
  return *memo;
}

std::string cache_memo_json(std::string_view run) {
  return process_digest_memo().counters_json(run);
}

}  // namespace zk
