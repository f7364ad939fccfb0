// Numbering that keeps identical graphics cards and repeated keys apart.
#pragma once

#include <vector>

#include "ep_target.h"

namespace zk {

// Renames targets of `targets` in place: identical cards (one id, several adapters) get "#n" in
// their id and name and "-n" in their key (n > 1); a key that is still repeated gets "-" and the
// PCI device id in decimal, or "-" and its occurrence number.
void number_identical_cards(std::vector<EpTarget>& targets);

}  // namespace zk
