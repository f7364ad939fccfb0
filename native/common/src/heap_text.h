// Texts handed to the caller of a native library: malloc'd copies that the caller gives back to
// the same library's zk_free, and the reason document of an unavailable backend.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// A malloc'd copy of `text` with a terminating NUL. Throws std::bad_alloc when memory runs out.
char* heap_copy(std::string_view text);

// Stores a heap copy of `text` through `err` when `err` is not null; does nothing otherwise.
void store_error_text(char** err, std::string_view text);

// A heap copy of `text`, or null when memory runs out. For the last answer of an export, which
// may not fail.
char* heap_copy_or_null(std::string_view text) noexcept;

// store_error_text that gives up silently when memory runs out.
void store_error_noexcept(char** err, std::string_view text) noexcept;

// The reason document of an unavailable backend: {"reason": <reason>} (compact JSON).
std::string reason_document(std::string_view reason);

}  // namespace zk
