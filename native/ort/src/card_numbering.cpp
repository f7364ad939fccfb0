/*
 * Works in three passes over the targets: fill in missing adapter keys, number ids that several
 * adapters share, then separate keys that still repeat. The order matters, as each pass reads what
 * the one before wrote.
 */
#include "card_numbering.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace zk {
namespace {

bool takes_part(const EpTarget& target) {
  return target.role != "cpu" && !target.id.empty();
}

// The PCI device id of an un-numbered "pci-vvvv-dddd" id.
bool pci_device_id(const std::string& id, unsigned* device) {
  if (id.size() < 4 || id.compare(0, 4, "pci-") != 0 || id.find('#') != std::string::npos) {
    return false;
  }
  // The first hex group is skipped and the second stored, so "pci-1234-0010" yields 16.
  return std::sscanf(id.c_str(), "pci-%*4x-%4x", device) == 1;
}

}  // namespace

void number_identical_cards(std::vector<EpTarget>& targets) {
  // Adapters without an identity are told apart by their order under one EP and id.
  std::map<std::string, int> synthetic_counts;
  for (EpTarget& target : targets) {
    if (!takes_part(target) || !target.adapter_key.empty()) continue;
    const int count = ++synthetic_counts[target.ep + "\n" + target.id];
    char key[24];
    // Zero padding makes text order match numeric order in the set below: "#000002" sorts before
    // "#000010".
    std::snprintf(key, sizeof key, "#%06d", count);
    target.adapter_key = key;
  }

  std::map<std::string, std::set<std::string>> adapters_of_id;
  for (const EpTarget& target : targets) {
    if (takes_part(target)) adapters_of_id[target.id].insert(target.adapter_key);
  }

  for (EpTarget& target : targets) {
    if (!takes_part(target)) continue;
    const std::set<std::string>& adapters = adapters_of_id[target.id];
    if (adapters.size() < 2) continue;
    // The number is the adapter's rank in the sorted set, so one adapter listed under several EPs
    // gets the same number each time. Of two adapters, the first becomes "#1" with its key
    // unchanged, the second "#2" with "-2" on its key.
    const auto before = std::distance(adapters.begin(), adapters.find(target.adapter_key));
    const std::string number = std::to_string(before + 1);
    target.id += "#" + number;
    target.name += " #" + number;
    if (before > 0) target.key += "-" + number;
  }

  std::map<std::string, int> key_counts;
  for (EpTarget& target : targets) {
    // Counts the key as it stood before this pass changes it; the first holder keeps it.
    const int occurrence = ++key_counts[target.key];
    if (occurrence < 2) continue;
    unsigned device = 0;
    if (pci_device_id(target.id, &device)) {
      target.key += "-" + std::to_string(device);
    } else {
      target.key += "-" + std::to_string(occurrence);
    }
  }
}

}  // namespace zk
