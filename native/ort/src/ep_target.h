// The target record: one execution provider on one device, with its text identity.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct OrtEpDevice;

namespace zk {

// A provider option handed to an execution provider: name and value. Lists keep their order and
// may repeat a name.
using ProviderOption = std::pair<std::string, std::string>;
using ProviderOptions = std::vector<ProviderOption>;

// Provider options that go with a registered provider library, by registration name.
using ExtraProviderOptions = std::map<std::string, ProviderOptions>;

struct EpTarget {
  std::string key;     // unique within the library after numbering
  std::string role;    // "cpu", "gpu" or "npu"
  std::string name;    // display name
  std::string vendor;  // hardware vendor, else the EP's; "" when unknown
  std::string ep;      // ONNX Runtime execution provider name
  std::vector<std::string> precisions;
  ProviderOptions provider_options;  // handed to the EP when a session is opened
  // The device a session selects this EP through; owned by the ONNX Runtime environment and
  // valid for the life of the process. Null for targets found by provider name only.
  const OrtEpDevice* ep_device = nullptr;
  std::string kind;   // "cpu", "npu", "gpu", "dgpu", "igpu"; "" for provider-name targets
  std::string model;  // hardware description; "" when unknown
  std::string id;     // "cpu" or "pci-vvvv-dddd" (with "#n" for identical cards); "" when unknown
  std::string adapter_key;  // physical adapter identity, used only to number identical cards
};

}  // namespace zk
