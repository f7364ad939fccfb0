// Which cards may be measured together: identical accelerator cards of one vendor form a pool.
// Shared by the box stage, which groups the cards of a pool, and by the card views, which show
// them side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "suite/target.h"

namespace zentrik {

// The vendor of a device: by the PCI vendor id of a "pci-<vendor>-..." device id (10de nvidia,
// 1002 and 1022 amd, 8086 intel), else the first word of the model, without "(R)", in lower
// case; "" when neither tells.
std::string vendorOf(const TargetDevice& device);

// The pool of a card: none for the cpu role, without a device, and for a gpu that is not a
// discrete one (integrated GPUs never group); otherwise the device's vendor, none when unknown.
std::optional<std::string> boxPool(const std::string& role,
                                   const std::optional<TargetDevice>& device);

// The card number of a unit id: the decimal number after its last "#", 0 when there is none.
int64_t cardNo(const std::string& unit);

}  // namespace zentrik
