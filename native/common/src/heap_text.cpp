#include "heap_text.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zk {

char* heap_copy(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void store_error_text(char** err, std::string_view text) {
  if (err != nullptr) *err = heap_copy(text);
}

}  // namespace zk
