/*
 * Makes NUL-terminated malloc copies of text in a throwing and a noexcept form; the store
 * functions pass such a copy out through an optional error pointer.
 */
#include "heap_text.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "json_writer.h"

namespace zk {

char* heap_copy(std::string_view text) {
  // The extra byte holds the NUL, so an empty text still gets a one-byte block and a null result
  // can only mean failure.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void store_error_text(char** err, std::string_view text) {
  if (err != nullptr) *err = heap_copy(text);
}

char* heap_copy_or_null(std::string_view text) noexcept {
  try {
    return heap_copy(text);
  } catch (...) {
    return nullptr;
  }
}

void store_error_noexcept(char** err, std::string_view text) noexcept {
  if (err != nullptr) *err = heap_copy_or_null(text);
}

std::string reason_document(std::string_view reason) {
  JsonWriter w;
  w.begin_object();
  w.key("reason");
  w.string(reason);
  w.end_object();
  return w.take();
}

}  // namespace zk
