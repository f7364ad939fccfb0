#include "cache_memo.h"

namespace zk {

// Placeholder until the digest memo is built: the memo holds no run.
std::string cache_memo_json(std::string_view) {
  return "{\"hits\":0,\"misses\":0}";
}

}  // namespace zk
