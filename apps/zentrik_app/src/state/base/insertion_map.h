// A small map that keeps its keys in the order they were first set, for the home screen's
// per-bar values: which bar came first decides ties, so the order is part of the value. Few
// entries (rows × units), so lookups walk the list.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zentrik {

// One bar of the live chart: a chart row ("peak" or a workload id) and a unit id.
struct BarKey {
  std::string row;
  std::string unit;
  bool operator==(const BarKey&) const = default;
};

template <class K, class V>
class InsertionMap {
 public:
  using Entry = std::pair<K, V>;

  const V* find(const K& key) const {
    for (const auto& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Replaces the value of a key in place, or appends the key.
  void set(const K& key, V value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(key, std::move(value));
  }

  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  bool operator==(const InsertionMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace zentrik
