/*
 * Table tests that pin how a target device maps to a vendor, when a role and a device together
 * give a pool, and how a card number is read from a unit string. A PCI id with a known vendor
 * decides; otherwise the first word of the model does, in lower case. The pool is that vendor's
 * name, or no value when the card may not pool.
 */
#include "box_pools.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrik {
namespace {

TEST(BoxPools, VendorsPoolsAndCardNumbers) {
  struct Case {
    std::string role;
    std::optional<TargetDevice> device;
    std::string vendor;
    std::optional<std::string> pool;
  };
  const std::vector<Case> cases = {
      {"gpu", TargetDevice{"dgpu", "Some Card", "pci-10de-2684#1"}, "nvidia", "nvidia"},
      {"gpu", TargetDevice{"dgpu", "", "pci-1002-744c"}, "amd", "amd"},
      {"npu", TargetDevice{"npu", "", "pci-1022-1502"}, "amd", "amd"},
      {"gpu", TargetDevice{"dgpu", "AMD Radeon RX 7900 XTX", "gpu-0"}, "amd", "amd"},
      {"gpu", TargetDevice{"dgpu", "  Intel(R) Arc(TM) A770 ", ""}, "intel", "intel"},
      // An unknown PCI vendor falls back to the model.
      {"gpu", TargetDevice{"dgpu", "Moore Threads S80", "pci-1ed5-0100"}, "moore", "moore"},
      {"gpu", TargetDevice{"dgpu", "", ""}, "", std::nullopt},
      // Integrated GPUs and the CPU never pool; an NPU needs no discrete kind.
      {"gpu", TargetDevice{"igpu", "Intel Arc Graphics", "pci-8086-7d55"}, "intel", std::nullopt},
      {"cpu", TargetDevice{"cpu", "AMD Ryzen 9", ""}, "amd", std::nullopt},
      {"npu", TargetDevice{"npu", "Intel AI Boost", ""}, "intel", "intel"},
      {"npu", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The case with no device has no vendor to check, so it tests the pool alone.
    if (c.device) {
      EXPECT_EQ(vendorOf(*c.device), c.vendor) << c.device->id << c.device->model;
    }
    EXPECT_EQ(boxPool(c.role, c.device), c.pool) << c.role;
  }
  struct Number {
    const char* unit;
    int64_t number;
  };
  // The digits after the last '#' count, so "a#b#7" gives 7. A missing suffix, a suffix that is
  // not a number and one too large for int64_t give 0 instead of an error.
  for (const Number& n : std::vector<Number>{{"pci-10de-2684#2", 2},
                                             {"pci-10de-2684#10", 10},
                                             {"pci-10de-2684", 0},
                                             {"a#b#7", 7},
                                             {"gpu#", 0},
                                             {"gpu#x1", 0},
                                             {"gpu#99999999999999999999", 0}})
    EXPECT_EQ(cardNo(n.unit), n.number) << n.unit;
}

}  // namespace
}  // namespace zentrik
