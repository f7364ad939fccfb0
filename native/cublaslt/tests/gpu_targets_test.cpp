// Identifying CUDA devices as PCI display adapters over made-up sysfs trees, and the rules of the
// driver table's optional groups over the test library's variants.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cublaslt_test_support.h"
#include "gpu_targets.h"
#include "pci_adapters.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// A driver of two devices whose bus ids and names the test sets.
struct SysfsDriver {
  // The driver table holds plain function pointers, which cannot carry an object, so the test's
  // data has to be static. Both lists are indexed by device, need the same length, and must be set
  // before the table is used.
  static inline std::vector<std::string> bus_ids;
  static inline std::vector<std::string> names;

  static CUresult count(int* n) {
    *n = static_cast<int>(bus_ids.size());
    return CUDA_SUCCESS;
  }
  // The device handle is simply the ordinal, which lets the functions below use it as an index
  // into the lists.
  static CUresult get(CUdevice* d, int ordinal) {
    *d = ordinal;
    return CUDA_SUCCESS;
  }
  static CUresult bus_id(char* out, int len, CUdevice d) {
    // An empty entry stands for a device whose bus id cannot be read.
    if (bus_ids[d].empty()) return CUDA_ERROR_INVALID_VALUE;
    std::snprintf(out, static_cast<size_t>(len), "%s", bus_ids[d].c_str());
    return CUDA_SUCCESS;
  }
  static CUresult name(char* out, int len, CUdevice d) {
    std::snprintf(out, static_cast<size_t>(len), "%s", names[d].c_str());
    return CUDA_SUCCESS;
  }
  // All the devices report compute capability 8.6, and any other attribute reads as 0. The
  // capability goes with the list of precisions expected below, which has no fp8.
  static CUresult attribute(int* value, CUdevice_attribute a, CUdevice) {
    *value = a == CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR   ? 8
             : a == CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR ? 6
                                                                 : 0;
    return CUDA_SUCCESS;
  }
  // Fails for every device, so the tests see what a target looks like without a UUID: uuid_hex
  // stays empty.
  static CUresult uuid(CUuuid*, CUdevice) { return CUDA_ERROR_NOT_SUPPORTED; }

  static CudaDriverApi table() {
    CudaDriverApi t;
    t.cuDeviceGetCount = count;
    t.cuDeviceGet = get;
    t.cuDeviceGetPCIBusId = bus_id;
    t.cuDeviceGetName = name;
    t.cuDeviceGetAttribute = attribute;
    t.cuDeviceGetUuid_v2 = uuid;
    return t;
  }
};

// Lays out one device as sysfs does: a folder named by its address, holding small text files whose
// values end in a line feed that the reader has to cope with.
void pci_device(const fs::path& root, const std::string& address, const char* device_class,
                const char* vendor, const char* device) {
  fs::create_directories(root / address);
  std::ofstream(root / address / "class") << device_class << "\n";
  std::ofstream(root / address / "vendor") << vendor << "\n";
  std::ofstream(root / address / "device") << device << "\n";
}

TEST(PciAdapters, ReadsAddressesInBothForms) {
  const auto full = parse_pci_address("0000:65:00.1");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (PciAddress{0, 0x65, 0, 1}));
  // The domain may be wider than four digits, and all the fields are hexadecimal. In the short
  // form used next, a missing domain means 0.
  EXPECT_EQ(*parse_pci_address("10000:01:1f.7"), (PciAddress{0x10000, 1, 0x1f, 7}));
  EXPECT_EQ(*parse_pci_address("01:00.0"), (PciAddress{0, 1, 0, 0}));
  // The driver's upper-case digits match sysfs's lower-case ones.
  EXPECT_EQ(*parse_pci_address("0000:AB:00.0"), *parse_pci_address("0000:ab:00.0"));
  // The rejected texts lack the function, exceed a field's range (device 0x20 over 0x1f, function
  // 8 over 7, bus 0x100 over 0xff), contain a digit that is not hexadecimal, or carry a character
  // after the end.
  for (const char* bad : {"", "0000:01:00", "0000:01:20.0", "0000:01:00.8", "0000:100:00.0",
                          "x000:01:00.0", "0000:01:00.0x"})
    EXPECT_FALSE(parse_pci_address(bad)) << bad;
}

TEST(PciAdapters, MatchesDevicesToNvidiaDisplayAdaptersInBusOrder) {
  zentrik::testing::TempDir dir;
  const fs::path root = dir.path();
  pci_device(root, "0000:00:02.0", "0x030000", "0x8086", "0x46a6");  // another vendor's display
  pci_device(root, "0000:00:1f.3", "0x040300", "0x8086", "0x51c8");  // audio: not counted
  pci_device(root, "0000:65:00.0", "0x030200", "0x10de", "0x2684");  // 3D controller
  pci_device(root, "0000:17:00.0", "0x030000", "0x10de", "0x1abc");
  // A name that is no PCI address must be passed over without an error.
  fs::create_directories(root / "not-a-device");

  // Five devices, of which two survive: the third belongs to another vendor, the fourth has no
  // folder in the tree and the fifth gives no bus id. The second writes its domain with eight
  // digits and must still match the folder with four.
  SysfsDriver::bus_ids = {"0000:65:00.0", "00000000:17:00.0", "0000:00:02.0", "0000:99:00.0", ""};
  SysfsDriver::names = {"Model A  ", "Model B", "Other", "Gone", "None"};
  const std::vector<GpuTarget> targets =
      build_gpu_targets(SysfsDriver::table(), false, root.string());
  ASSERT_EQ(targets.size(), 2u);
  // Display adapters in bus order: 00:02.0 (0), 17:00.0 (1), 65:00.0 (2).
  EXPECT_EQ(targets[0].adapter_key, "pci00000001");
  EXPECT_EQ(targets[0].model, "Model B");
  EXPECT_EQ(targets[0].id, "pci-10de-1abc");
  // The targets are sorted by bus, yet each keeps the driver's own ordinal. The device at bus 17
  // comes first here but is the driver's second.
  EXPECT_EQ(targets[0].ordinal, 1);
  EXPECT_EQ(targets[0].key, "gpu");
  EXPECT_EQ(targets[1].adapter_key, "pci00000002");
  EXPECT_EQ(targets[1].model, "Model A");  // trailing blanks cut
  EXPECT_EQ(targets[1].name, "Model A (cuBLASLt)");
  EXPECT_EQ(targets[1].pci_device_id, 0x2684);
  // The first target has the plain key "gpu"; this one adds its PCI device id in decimal, and
  // 0x2684 is 9860.
  EXPECT_EQ(targets[1].key, "gpu-9860");
  EXPECT_EQ(targets[1].uuid_hex, "");
  EXPECT_EQ(targets[1].precisions, (std::vector<std::string>{"fp16", "bf16", "tf32", "a8w8"}));

  // No tree at all: nothing is identified.
  EXPECT_TRUE(build_gpu_targets(SysfsDriver::table(), false, (root / "none").string()).empty());
}

// Resolves the table from variants of the library that lack some symbols. A missing optional
// symbol clears others of its group, so that a caller can test one pointer for the group, while a
// missing required symbol throws and names itself.
TEST(DriverTable, OptionalGroupsAreKeptOnlyWhole) {
  struct Case {
    const char* variant;
    bool luid, host_alloc, kernel, get_function;
  };
  const std::vector<Case> cases = {
      {"zkfake_cuda", true, true, true, true},
      {"zkfake_cuda_no_optional", false, false, false, false},
      // cuMemFreeHost and cuLaunchKernel are missing: both groups are withdrawn.
      {"zkfake_cuda_half_optional", true, false, false, true},
  };
  for (const Case& c : cases) {
    // The variants export the same names, so RTLD_LOCAL keeps them out of the global scope and the
    // lookups go through this module's handle.
    void* module = dlopen(testing::fake_library(c.variant).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    CudaDriverApi table;
    resolve_driver_table(module, table);
    EXPECT_EQ(table.module, module);
    EXPECT_EQ(table.cuDeviceGetLuid != nullptr, c.luid) << c.variant;
    EXPECT_EQ(table.cuMemHostAlloc != nullptr, c.host_alloc) << c.variant;
    EXPECT_EQ(table.cuMemFreeHost != nullptr, c.host_alloc) << c.variant;
    EXPECT_EQ(table.cuModuleLoadData != nullptr, c.kernel) << c.variant;
    // Listed apart from cuModuleLoadData because it stays set in the half variant, where that one
    // is cleared. Its presence alone therefore does not mean that a kernel can be launched.
    EXPECT_EQ(table.cuModuleGetFunction != nullptr, c.get_function) << c.variant;
    CublasLtApi lt;
    resolve_cublaslt_table(module, lt);
    EXPECT_NE(lt.cublasLtMatmul, nullptr);
    // The pointers in both tables are dead after this, so all the checks come before it.
    dlclose(module);
  }
  struct Missing {
    const char* variant;
    // Chooses which of the two resolvers is expected to throw.
    bool driver;
    const char* text;
  };
  for (const Missing& m :
       {Missing{"zkfake_cuda_no_sync", true, "missing symbol cuStreamSynchronize"},
        Missing{"zkfake_cuda_no_cublaslt", false, "missing symbol cublasLtCreate"}}) {
    void* module = dlopen(testing::fake_library(m.variant).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    try {
      CudaDriverApi driver;
      CublasLtApi lt;
      // Runs just one resolver, so the reported symbol can only come from the table under test.
      m.driver ? resolve_driver_table(module, driver) : resolve_cublaslt_table(module, lt);
      ADD_FAILURE() << m.variant << " resolved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), m.text);
    }
    dlclose(module);
  }
}

}  // namespace
}  // namespace zk
