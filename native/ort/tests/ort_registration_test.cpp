// Provider libraries registered with the real ONNX Runtime environment of this process: the test
// execution-provider library offered by a scripted catalog and named in "ep_libs". Every test
// uses registration names of its own, since the environment is shared by the whole process.
#include <gtest/gtest.h>

#include "discovery.h"
#include "ort_env.h"
#include "ort_test_support.h"
#include "provider_registration.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The process's own services, with a scripted catalog in place of the platform's.
RegistrationServices real_services(EpCatalog& catalog) {
  RegistrationServices services = platform_registration_services();
  services.catalog = &catalog;
  return services;
}

std::vector<DeviceView> devices_of(const std::string& ep) {
  std::vector<DeviceView> found;
  const std::optional<std::vector<DeviceView>> views = read_ep_device_views();
  for (const DeviceView& view : views.value()) {
    if (view.ep_name == ep) found.push_back(view);
  }
  return found;
}

TEST(OrtRegistration, CatalogAndConfiguredLibrariesGiveEpDevices) {
  zentrik::testing::TempDir dir;
  const fs::path from_catalog =
      testing::install_test_provider(fs::path(dir.path()) / "catalog" / "libcatalog_ep.so");
  const fs::path configured =
      testing::install_test_provider(fs::path(dir.path()) / "eps" / "libconfigured_ep.so");
  testing::FakeCatalog catalog;
  catalog.entries = {{"ZkCatalogOneExecutionProvider", from_catalog.string()}};

  ProviderRegistration state;
  store_config(state, ("{\"ep_libs\":[{\"name\":\"ZkCatalogOneExecutionProvider\",\"path\":\"" +
                       configured.string() +
                       "\"},{\"name\":\"ZkConfiguredOneExecutionProvider\",\"path\":\"" +
                       configured.string() + "\"}]}")
                          .c_str());
  register_plugin_providers(state, real_services(catalog));
  EXPECT_EQ(state.registered_providers,
            (Strings{"ZkCatalogOneExecutionProvider", "ZkConfiguredOneExecutionProvider"}));
  EXPECT_TRUE(state.registration_errors.empty()) << state.registration_errors.front();

  // The library's devices are listed by the runtime under the registration name, on the CPU.
  const std::vector<DeviceView> devices = devices_of("ZkConfiguredOneExecutionProvider");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].hardware_type, kHardwareCpu);
  EXPECT_EQ(devices[0].ep_version, "0.1.0");
  EXPECT_NE(devices[0].ep_device, nullptr);
  const std::vector<EpTarget> targets = targets_from_device_views(devices, {});
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].key, "zkconfiguredone-cpu");
  EXPECT_EQ(targets[0].name, "CPU (zkconfiguredone)");
  EXPECT_EQ(devices_of("ZkCatalogOneExecutionProvider").size(), 1u);
}

TEST(OrtRegistration, TheRuntimesMessageIsKeptWithoutFolders) {
  zentrik::testing::TempDir dir;
  const fs::path missing = fs::path(dir.path()) / "private-folder" / "libmissing_ep.so";
  testing::FakeCatalog catalog;
  ProviderRegistration state;
  store_config(state, ("{\"ep_libs\":[{\"name\":\"ZkMissingExecutionProvider\",\"path\":\"" +
                       missing.string() + "\"}]}")
                          .c_str());
  register_plugin_providers(state, real_services(catalog));
  EXPECT_TRUE(state.registered_providers.empty());
  ASSERT_EQ(state.registration_errors.size(), 1u);
  const std::string& error = state.registration_errors[0];
  EXPECT_EQ(error.rfind("ZkMissingExecutionProvider: ", 0), 0u) << error;
  EXPECT_NE(error.find("libmissing_ep.so"), std::string::npos) << error;
  EXPECT_EQ(error.find("private-folder"), std::string::npos) << error;
  EXPECT_EQ(error.find(dir.path()), std::string::npos) << error;
}

}  // namespace
}  // namespace zk
