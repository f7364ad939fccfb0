// The container walk shared by the Python-style writers (json.dumps and str/repr): brackets,
// separators and indentation around leaves and keys that the caller writes. The walk keeps its
// own stack, so the nesting depth of a value is limited by memory only, not by the call stack.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zentrik::detail {

struct WalkLayout {
  std::optional<int> indent;  // negative acts as 0
  std::string_view itemSeparator;
  std::string_view keySeparator;
  bool sortKeys = false;
};

// Appends the text of `root` to `out`. `leaf(out, value)` writes every value that is neither an
// array nor an object, `key(out, text)` every key; with sortKeys, `keyLess(a, b)` orders keys.
template <class Leaf, class Key, class KeyLess>
void walkJson(std::string& out, const Json& root, const WalkLayout& layout, Leaf&& leaf, Key&& key,
              KeyLess&& keyLess) {
  using Entry = Json::object_t::value_type;
  struct Frame {
    bool object;
    size_t next;
    size_t size;
    const Json* items;                 // array elements
    const Entry* entries;              // object entries in insertion order
    std::vector<const Entry*> sorted;  // object entries in key order, with sortKeys
  };

  const bool indented = layout.indent.has_value();
  const size_t indentWidth = indented ? static_cast<size_t>(std::max(0, *layout.indent)) : 0;
  auto newline = [&](size_t level) {
    out.push_back('\n');
    out.append(level * indentWidth, ' ');
  };

  std::vector<Frame> stack;
  // Writes `value`; a non-empty container opens a frame whose items the loop below writes.
  auto open = [&](const Json& value) {
    if (value.is_array()) {
      const auto& items = value.get_ref<const Json::array_t&>();
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      stack.push_back(Frame{false, 0, items.size(), items.data(), nullptr, {}});
    } else if (value.is_object()) {
      const auto& entries = value.get_ref<const Json::object_t&>();
      if (entries.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      Frame frame{true, 0, entries.size(), nullptr, entries.data(), {}};
      if (layout.sortKeys) {
        frame.sorted.reserve(entries.size());
        for (const Entry& e : entries) frame.sorted.push_back(&e);
        std::sort(frame.sorted.begin(), frame.sorted.end(),
                  [&](const Entry* a, const Entry* b) { return keyLess(a->first, b->first); });
      }
      stack.push_back(std::move(frame));
    } else {
      leaf(out, value);
    }
  };

  stack.reserve(16);
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.size) {
      const bool object = top.object;
      stack.pop_back();
      if (indented) newline(stack.size());
      out.push_back(object ? '}' : ']');
      continue;
    }
    const size_t i = top.next++;
    if (i > 0) out.append(layout.itemSeparator);
    if (indented) newline(stack.size());
    if (top.object) {
      const Entry& e = top.sorted.empty() ? top.entries[i] : *top.sorted[i];
      key(out, e.first);
      out.append(layout.keySeparator);
      open(e.second);  // may grow the stack: `top` is not used after this
    } else {
      open(top.items[i]);
    }
  }
}

}  // namespace zentrik::detail
