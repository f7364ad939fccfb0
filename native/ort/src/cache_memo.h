// The counters of the cache digest memo, per run.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// The document {"hits":H,"misses":M} of run id `run`; 0 and 0 for a run the memo does not hold.
std::string cache_memo_json(std::string_view run);

}  // namespace zk
