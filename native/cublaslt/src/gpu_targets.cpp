/*
 * Builds the list of GPUs offered as targets. Each driver ordinal is identified, either by
 * matching its PCI address against the display adapters or through the test hook, then described
 * with its compute capability, UUID and precisions. The list is sorted by adapter key before
 * duplicates are numbered, because the numbering and the choice of the card that keeps the plain
 * key follow that order. The public entry point runs this once under a lock and keeps the result,
 * even an empty one.
 */
#include "gpu_targets.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "pci_adapters.h"

namespace zk {
namespace {

constexpr uint32_t kNvidiaVendor = 0x10de;

// The identity hook of the test library (never exported by this library).
using FakeIdentityFn = int32_t (*)(int32_t ordinal, int32_t* pci_device_id, char* adapter_key,
                                   int32_t key_size, char* model, int32_t model_size);

std::string trim_trailing_blanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A missing hook and a hook that returns 0 both mean "not identified", and the target is left
// untouched in either case.
bool identify_fake(const CudaDriverApi& driver, int32_t ordinal, GpuTarget& target) {
  auto hook = reinterpret_cast<FakeIdentityFn>(dlsym(driver.module, "zkfake_identity"));
  if (hook == nullptr) return false;
  int32_t pci_id = 0;
  char key[64] = {};
  char model[256] = {};
  if (hook(ordinal, &pci_id, key, sizeof key, model, sizeof model) == 0) return false;
  // Terminates the buffers by force, so a hook that fills one completely cannot make the string
  // assignments read past its end.
  key[sizeof key - 1] = '\0';
  model[sizeof model - 1] = '\0';
  target.adapter_key = key;
  target.model = model;
  target.pci_device_id = pci_id;
  return true;
}

// A failed query reads as 0. The device then stays "dgpu", or gets compute capability 0.0 and with
// it just fp16, bf16 and a8w8.
int32_t attribute(const CudaDriverApi& driver, CUdevice device, CUdevice_attribute which) {
  int value = 0;
  if (driver.cuDeviceGetAttribute(&value, which, device) != CUDA_SUCCESS) return 0;
  return value;
}

std::string hex_of(const unsigned char* bytes, size_t count) {
  std::string out;
  // Two hex digits and the terminator.
  char digits[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

}  // namespace

bool identify_adapter(const CudaDriverApi& driver, CUdevice device, GpuTarget& target,
                      bool use_fake_identity, const std::string& pci_root) {
  if (use_fake_identity) return identify_fake(driver, target.ordinal, target);
  char bus_id[64] = {};
  if (driver.cuDeviceGetPCIBusId(bus_id, sizeof bus_id, device) != CUDA_SUCCESS) return false;
  bus_id[sizeof bus_id - 1] = '\0';
  const std::optional<PciAddress> address = parse_pci_address(bus_id);
  if (!address) return false;
  const std::vector<DisplayAdapter> adapters = display_adapters(pci_root);
  // The place counts adapters of every vendor, so an NVIDIA card listed third gets "pci00000002"
  // even if the first two are from others. Zero padding makes text order equal numeric order,
  // which the later sort by adapter_key relies on.
  for (size_t place = 0; place < adapters.size(); ++place) {
    const DisplayAdapter& adapter = adapters[place];
    if (adapter.address != *address) continue;
    if (adapter.vendor != kNvidiaVendor) return false;
    char name[256] = {};
    // The name is optional: if the query fails, the model stays as it was and the card is still
    // identified.
    if (driver.cuDeviceGetName(name, sizeof name, device) == CUDA_SUCCESS) {
      name[sizeof name - 1] = '\0';
      target.model = trim_trailing_blanks(name);
    }
    char key[32];
    std::snprintf(key, sizeof key, "pci%08u", static_cast<unsigned>(place));
    target.adapter_key = key;
    target.pci_device_id = static_cast<int32_t>(adapter.device_id);
    return true;
  }
  return false;
}

std::vector<std::string> precisions_for(int32_t cc_major, int32_t cc_minor) {
  std::vector<std::string> precisions = {"fp16", "bf16"};
  if (cc_major >= 8) precisions.push_back("tf32");
  // 8.9 and 9.x to 12.x offer fp8; 8.6, for example, gets tf32 but not fp8.
  if ((cc_major == 8 && cc_minor == 9) || (cc_major >= 9 && cc_major <= 12))
    precisions.push_back("fp8");
  precisions.push_back("a8w8");
  return precisions;
}

void disambiguate_targets(std::vector<GpuTarget>& targets) {
  // Ids are grouped before any is changed. With adapter keys pci00000000 and pci00000002 under one
  // id, the sorted set gives the cards numbers 1 and 2: their ids end in "#1" and "#2", while
  // their keys become "gpu" and "gpu-2".
  std::map<std::string, std::set<std::string>> keys_by_id;
  for (const GpuTarget& t : targets) keys_by_id[t.id].insert(t.adapter_key);
  for (GpuTarget& t : targets) {
    const std::set<std::string>& keys = keys_by_id[t.id];
    if (keys.size() < 2) continue;
    const size_t n = static_cast<size_t>(std::distance(keys.begin(), keys.find(t.adapter_key))) + 1;
    const std::string number = std::to_string(n);
    t.id += "#" + number;
    t.name += " #" + number;
    if (n > 1) t.key += "-" + number;
  }
  // Cards with different ids can still share the key "gpu". The first one keeps it and a later one
  // gets its PCI device id in decimal appended, plus a count if that key has been seen too.
  std::map<std::string, int> seen;
  for (GpuTarget& t : targets) {
    if (++seen[t.key] == 1) continue;
    t.key += "-" + std::to_string(t.pci_device_id);
    const int count = ++seen[t.key];
    if (count > 1) t.key += "-" + std::to_string(count);
  }
}

std::vector<GpuTarget> build_gpu_targets(const CudaDriverApi& driver, bool use_fake_identity,
                                         const std::string& pci_root) {
  std::vector<GpuTarget> targets;
  int count = 0;
  if (driver.cuDeviceGetCount(&count) != CUDA_SUCCESS) return targets;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    // A device that fails here or in identification is skipped without ending the scan, so a
    // target's ordinal can differ from its index in the list.
    CUdevice device = 0;
    if (driver.cuDeviceGet(&device, ordinal) != CUDA_SUCCESS) continue;
    GpuTarget t;
    t.ordinal = ordinal;
    if (!identify_adapter(driver, device, t, use_fake_identity, pci_root)) continue;
    if (attribute(driver, device, CU_DEVICE_ATTRIBUTE_INTEGRATED) != 0) t.kind = "igpu";
    t.cc_major = attribute(driver, device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
    t.cc_minor = attribute(driver, device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR);
    CUuuid uuid{};
    if (driver.cuDeviceGetUuid_v2(&uuid, device) == CUDA_SUCCESS)
      t.uuid_hex = hex_of(reinterpret_cast<const unsigned char*>(uuid.bytes), sizeof uuid.bytes);
    char id[32];
    std::snprintf(id, sizeof id, "pci-10de-%04x", static_cast<unsigned>(t.pci_device_id));
    t.id = id;
    t.name = t.model + " (cuBLASLt)";
    t.precisions = precisions_for(t.cc_major, t.cc_minor);
    targets.push_back(std::move(t));
  }
  std::stable_sort(targets.begin(), targets.end(), [](const GpuTarget& a, const GpuTarget& b) {
    return a.adapter_key < b.adapter_key;
  });
  disambiguate_targets(targets);
  return targets;
}

const std::vector<GpuTarget>& enumerate_gpu_targets() {
  // The enumeration lock; the loading lock is taken inside it (load_cuda_driver), never around.
  static std::mutex lock;
  static std::vector<GpuTarget> targets;
  static bool attempted = false;
  std::lock_guard<std::mutex> guard(lock);
  if (!attempted) {
    // Set before the attempt, so a failed load is not tried again.
    attempted = true;
    if (const CudaDriverApi* driver = load_cuda_driver()) {
      try {
        targets = build_gpu_targets(*driver, !configured_fake_lib().empty(), kPciDevicesRoot);
      } catch (...) {
        targets.clear();  // memory ran out: the list stays empty
      }
    }
  }
  return targets;
}

}  // namespace zk
