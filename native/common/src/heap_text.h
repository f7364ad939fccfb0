// Texts handed to the caller of a native library: malloc'd copies that the caller gives back to
// the same library's zk_free.
#pragma once

#include <string_view>

namespace zk {

// A malloc'd copy of `text` with a terminating NUL. Throws std::bad_alloc when memory runs out.
char* heap_copy(std::string_view text);

// Stores a heap copy of `text` through `err` when `err` is not null; does nothing otherwise.
void store_error_text(char** err, std::string_view text);

}  // namespace zk
