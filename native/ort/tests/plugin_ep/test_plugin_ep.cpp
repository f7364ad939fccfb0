// A minimal execution-provider library for the registration tests. Its one factory is named
// after the registration name it was registered under and offers one EP device for every CPU
// hardware device; it runs nothing (creating an EP fails).
#include <onnxruntime_c_api.h>  // declares the EP library interface too

#include <string>

// C linkage keeps the names unmangled, so that ONNX Runtime can look them up in the loaded
// library, and default visibility exports them even where the build hides symbols.
#define TEST_EP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Set by CreateEpFactories, which hands out no factory when it is null. The callbacks can
// therefore use it without a check.
const OrtApi* ort = nullptr;

struct TestFactory {
  OrtEpFactory base{};  // first member: ONNX Runtime hands the factory back as this
  // An owned copy; get_name returns a pointer into it, which holds until ReleaseEpFactory deletes
  // the factory.
  std::string name;
};

// The cast relies on `base` being at the start of TestFactory, so it takes only pointers that
// CreateEpFactories gave out.
const TestFactory& self(const OrtEpFactory* factory) {
  return *reinterpret_cast<const TestFactory*>(factory);
}

const char* ORT_API_CALL get_name(const OrtEpFactory* factory) noexcept {
  return self(factory).name.c_str();
}

const char* ORT_API_CALL get_vendor(const OrtEpFactory*) noexcept {
  return "Zentrik Tests";
}

uint32_t ORT_API_CALL get_vendor_id(const OrtEpFactory*) noexcept {
  return 0;
}

const char* ORT_API_CALL get_version(const OrtEpFactory*) noexcept {
  return "0.1.0";
}

OrtStatus* ORT_API_CALL get_supported_devices(OrtEpFactory* factory,
                                              const OrtHardwareDevice* const* devices,
                                              size_t num_devices, OrtEpDevice** ep_devices,
                                              size_t max_ep_devices,
                                              size_t* num_ep_devices) noexcept {
  const OrtEpApi* ep_api = ort->GetEpApi();
  size_t count = 0;
  // Stops when the caller's array is full: with two CPU devices and room for one, one is offered.
  for (size_t i = 0; i < num_devices && count < max_ep_devices; ++i) {
    // Other hardware is skipped without using up a slot.
    if (ort->HardwareDevice_Type(devices[i]) != OrtHardwareDeviceType_CPU) continue;
    if (OrtStatus* status =
            ep_api->CreateEpDevice(factory, devices[i], nullptr, nullptr, &ep_devices[count])) {
      return status;
    }
    // Raised only after a device was created, so the filled slots lie together from index 0.
    ++count;
  }
  *num_ep_devices = count;
  // In this interface a null status means success.
  return nullptr;
}

OrtStatus* ORT_API_CALL create_ep(OrtEpFactory*, const OrtHardwareDevice* const*,
                                  const OrtKeyValuePairs* const*, size_t, const OrtSessionOptions*,
                                  const OrtLogger*, OrtEp**) noexcept {
  // The registration tests need the devices listed, not a working provider, so a session that
  // picks this one gets an error.
  return ort->CreateStatus(ORT_NOT_IMPLEMENTED, "the test provider runs nothing");
}

// Nothing to free, since create_ep gives out no provider.
void ORT_API_CALL release_ep(OrtEpFactory*, OrtEp*) noexcept {}

OrtStatus* ORT_API_CALL
validate_compatibility(OrtEpFactory*, const OrtHardwareDevice* const*, size_t, const char*,
                       OrtCompiledModelCompatibility* compatibility) noexcept {
  *compatibility = OrtCompiledModelCompatibility_EP_NOT_APPLICABLE;
  return nullptr;
}

OrtStatus* ORT_API_CALL create_allocator(OrtEpFactory*, const OrtMemoryInfo*,
                                         const OrtKeyValuePairs*,
                                         OrtAllocator** allocator) noexcept {
  *allocator = nullptr;
  // Success with a null allocator says that the factory has none of its own; release_allocator is
  // empty for that reason.
  return nullptr;
}

void ORT_API_CALL release_allocator(OrtEpFactory*, OrtAllocator*) noexcept {}

OrtStatus* ORT_API_CALL create_data_transfer(OrtEpFactory*,
                                             OrtDataTransferImpl** data_transfer) noexcept {
  *data_transfer = nullptr;
  return nullptr;
}

bool ORT_API_CALL is_stream_aware(const OrtEpFactory*) noexcept {
  // Matches create_sync_stream, which gives a null stream.
  return false;
}

OrtStatus* ORT_API_CALL create_sync_stream(OrtEpFactory*, const OrtMemoryDevice*,
                                           const OrtKeyValuePairs*,
                                           OrtSyncStreamImpl** stream) noexcept {
  *stream = nullptr;
  return nullptr;
}

}  // namespace

TEST_EP_EXPORT OrtStatus* CreateEpFactories(const char* registered_name, const OrtApiBase* api_base,
                                            const OrtLogger*, OrtEpFactory** factories,
                                            size_t max_factories, size_t* num_factories) {
  // GetApi returns null for a version that the running library does not know.
  ort = api_base->GetApi(ORT_API_VERSION);
  *num_factories = 0;
  // An error status could not be made here either, since CreateStatus is itself reached through
  // this table.
  if (ort == nullptr) return nullptr;  // a runtime without this API version gets no factory
  if (max_factories < 1) return ort->CreateStatus(ORT_INVALID_ARGUMENT, "no room for a factory");
  // Owned by this library and freed in ReleaseEpFactory.
  auto* factory = new TestFactory;
  factory->name = registered_name;
  OrtEpFactory& f = factory->base;
  // Tells the runtime which version of the struct this library was built against, and so which of
  // its fields it may read.
  f.ort_version_supported = ORT_API_VERSION;
  f.GetName = get_name;
  f.GetVendor = get_vendor;
  f.GetSupportedDevices = get_supported_devices;
  f.CreateEp = create_ep;
  f.ReleaseEp = release_ep;
  f.GetVendorId = get_vendor_id;
  f.GetVersion = get_version;
  f.ValidateCompiledModelCompatibilityInfo = validate_compatibility;
  f.CreateAllocator = create_allocator;
  f.ReleaseAllocator = release_allocator;
  f.CreateDataTransfer = create_data_transfer;
  f.IsStreamAware = is_stream_aware;
  f.CreateSyncStreamForDevice = create_sync_stream;
  // The runtime gets the address of `base`, which is also that of the whole TestFactory.
  factories[0] = &f;
  *num_factories = 1;
  return nullptr;
}

TEST_EP_EXPORT OrtStatus* ReleaseEpFactory(OrtEpFactory* factory) {
  // Cast back to the type that was allocated, so that the name is destroyed too.
  delete reinterpret_cast<TestFactory*>(factory);
  return nullptr;
}
