// The shipped libzentrik_ort.so, loaded with dlopen in fresh driver processes: discovery on this
// machine, configured provider libraries, the documents, session-opening errors and the set of
// exported symbols.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "backend_exports.h"
#include "ort_test_support.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::driver_result;
using testing::run_driver;

// Takes the members as raw JSON text, with the commas between them already in place.
std::string config_with(const std::string& members) {
  return "{" + members + "}";
}

// Adds the quotes and escapes nothing, so the path must not contain a quote or a backslash.
std::string json_text(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

// The "Cpus_allowed_list" of /proc/self/status: the kernel's text of this process's CPU mask.
std::string kernel_cpu_list() {
  std::ifstream status("/proc/self/status");
  // The colon belongs to the prefix, and the value follows it after white space. The extraction
  // below skips that space and stops at the next, so "Cpus_allowed_list:\t0-3" gives "0-3".
  const std::string key = "Cpus_allowed_list:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream rest(line.substr(key.size()));
      std::string list;
      rest >> list;
      return list;
    }
  }
  return "?";
}

std::vector<std::string> keys_of(const json& targets) {
  std::vector<std::string> keys;
  for (const json& target : targets) keys.push_back(target.at("key"));
  return keys;
}

TEST(OrtLibrary, ThisMachineHasTheCpuTarget) {
  // Each command prints one line, so the indexes below follow the order of the commands. The text
  // "1 (none)" means that the library is available and left the reason pointer null;
  // "available-null" passes no pointer for a reason and prints the number alone.
  const auto lines = run_driver({"available", "available-null", "targets", "versions"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, "1 (none)");
  EXPECT_EQ(lines[1].second, "1");

  // The runtime may list more devices on another machine: the CPU target and its EP device must
  // be among them, whatever else is.
  const json targets = json::parse(lines[2].second);
  const auto found = std::find_if(targets.begin(), targets.end(),
                                  [](const json& t) { return t.at("key") == "cpu"; });
  ASSERT_NE(found, targets.end()) << targets;
  const json& cpu = *found;
  EXPECT_EQ(cpu.at("role"), "cpu");
  EXPECT_EQ(cpu.at("name"), "CPU (ONNX Runtime)");
  EXPECT_EQ(cpu.at("precisions"), json({"fp32", "a8w8", "w8", "w4", "xint8"}));
  EXPECT_EQ(cpu.at("device").at("kind"), "cpu");
  EXPECT_EQ(cpu.at("device").at("id"), "cpu");
  // The driver runs on this process's CPUs; the runtime keeps its own threads on a whole machine.
  cpu_set_t mask;
  // A child process inherits the CPU mask of its parent, so the mask read here is also the one the
  // driver sees.
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const int count = CPU_COUNT(&mask);
  // The thread count is given only when the mask leaves out some of the machine's CPUs. With 4 of
  // 8 allowed the expected value is 4; with all 8 it is null.
  const json threads = {{"cpus", kernel_cpu_list()},
                        {"intra_op_threads", count < get_nprocs() ? json(count) : json(nullptr)}};
  json options =
      json::parse(R"({"ep":"CPUExecutionProvider","device_api":true,"provider_options":{}})");
  options["threads"] = threads;
  EXPECT_EQ(cpu.at("options"), options);
  // Members in their fixed order.
  std::vector<std::string> members;
  // The plain json type sorts object members by name, which would hide the order in the text, so
  // the text is parsed again with a type that keeps it. Array order is the same in both parses, so
  // the position of the CPU target found above can be used here.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(lines[2].second);
  for (const auto& [key, value] : ordered[static_cast<size_t>(found - targets.begin())].items())
    members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"key", "role", "name", "vendor", "precisions",
                                               "device", "options"}));

  const json versions = json::parse(lines[3].second);
  EXPECT_EQ(versions.at("onnxruntime"), "1.30.0");
  EXPECT_NE(std::find(versions.at("providers").begin(), versions.at("providers").end(),
                      "CPUExecutionProvider"),
            versions.at("providers").end());
  const json& devices = versions.at("ep_devices");
  EXPECT_NE(std::find(devices.begin(), devices.end(), "CPUExecutionProvider:CPU:1.30.0"),
            devices.end())
      << devices;
  EXPECT_FALSE(versions.contains("plugin_eps"));
  // Compared on the raw text, because parsing would lose both the order of the members and the
  // absence of spaces.
  EXPECT_EQ(lines[3].second.rfind("{\"onnxruntime\":\"1.30.0\",\"providers\":[", 0), 0u);
}

TEST(OrtLibrary, ConfiguredProviderLibrariesBecomeTargets) {
  zentrik::testing::TempDir dir;
  const fs::path root = dir.path();
  // A provider library six folder levels below a search root is found; seven levels is too deep.
  testing::install_test_provider(testing::nested(root / "roots" / "a", 5) /
                                 "libonnxruntime_providers_openvino.so");
  // The folders "a" and "b" are themselves the first level below "roots", so depth 5 makes six
  // levels and depth 6 makes seven.
  testing::install_test_provider(testing::nested(root / "roots" / "b", 6) /
                                 "libonnxruntime_providers_qnn.so");
  const fs::path listed = testing::install_test_provider(root / "eps" / "libzk_listed.so");
  // Nothing is created at this path, so registering it has to fail. Its folder must not show up in
  // the error checked at the end.
  const fs::path missing = root / "private" / "libzk_missing.so";

  // The first configuration is malformed and must not stop the second from taking effect. Both
  // come before "targets", since a configuration that arrives after discovery is ignored.
  const auto lines = run_driver(
      {"configure", "not json", "configure",
       config_with(
           "\"search_roots\":[" + json_text(root / "roots") +
           "],\"ep_libs\":[{\"name\":\"ZkListedExecutionProvider\",\"path\":" + json_text(listed) +
           "},{\"name\":\"ZkMissingExecutionProvider\",\"path\":" + json_text(missing) + "}]"),
       "targets", "versions"});
  const json targets = json::parse(driver_result(lines, "targets"));
  // The key of a configured library comes from its registration name, in lower case without the
  // "ExecutionProvider" ending, plus the device type: ZkListedExecutionProvider gives
  // "zklisted-cpu". There is no qnn key, because that library lies too deep.
  EXPECT_EQ(keys_of(targets), (std::vector<std::string>{"cpu", "openvino-cpu", "zklisted-cpu"}));
  EXPECT_EQ(targets[1].at("name"), "CPU (openvino)");
  EXPECT_EQ(targets[1].at("options").at("ep"), "OpenVINOExecutionProvider");
  EXPECT_EQ(targets[1].at("options").at("device_api"), true);

  const json versions = json::parse(driver_result(lines, "versions"));
  EXPECT_EQ(versions.at("ep_devices"),
            json({"CPUExecutionProvider:CPU:1.30.0", "OpenVINOExecutionProvider:CPU:0.1.0",
                  "ZkListedExecutionProvider:CPU:0.1.0"}));
  const json& plugin_eps = versions.at("plugin_eps");
  EXPECT_EQ(plugin_eps.at("registered"),
            json({"OpenVINOExecutionProvider", "ZkListedExecutionProvider"}));
  // One library that fails leaves the others registered. The message starts with the registration
  // name and keeps the file name, but the temporary folder's path is cut out of it.
  const std::string error = plugin_eps.at("error");
  EXPECT_EQ(error.rfind("ZkMissingExecutionProvider: ", 0), 0u) << error;
  EXPECT_NE(error.find("libzk_missing.so"), std::string::npos) << error;
  EXPECT_EQ(error.find(dir.path()), std::string::npos) << error;
}

TEST(OrtLibrary, TheApplicationFolderOffersQnn) {
  zentrik::testing::TempDir dir;
  // The file is a copy of the same test library as elsewhere, so it is the file name that makes it
  // the QNN provider.
  testing::install_test_provider(fs::path(dir.path()) / "libonnxruntime_providers_qnn.so");
  const auto lines =
      run_driver({"configure", config_with("\"bundled_dir\":" + json_text(dir.path())), "targets",
                  "versions"});
  const json targets = json::parse(driver_result(lines, "targets"));
  EXPECT_EQ(keys_of(targets), (std::vector<std::string>{"cpu", "qnn-cpu"}));
  // Once something is registered the member "plugin_eps" is present, and "error" is null when
  // nothing failed.
  EXPECT_EQ(json::parse(driver_result(lines, "versions")).at("plugin_eps"),
            json::parse(R"({"registered":["QNNExecutionProvider"],"error":null})"));
}

TEST(OrtLibrary, WithoutTheNvidiaDriverTheCudaProviderIsLeftOutSilently) {
  // Where the driver can be loaded, the premise of this test does not hold, so it is skipped. The
  // handle was needed just for the probe and is closed at once.
  if (void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
    dlclose(driver);
    GTEST_SKIP() << "this machine has the NVIDIA driver";
  }
  zentrik::testing::TempDir dir;
  testing::install_test_provider(fs::path(dir.path()) / "libonnxruntime_providers_cuda.so");
  // This file holds a single byte and cannot be loaded as a library; it only puts the expected
  // file name beside the provider copied below.
  testing::make_file(fs::path(dir.path()) / "nvidia" / "libcublas.so.13");
  testing::install_test_provider(fs::path(dir.path()) / "nvidia" /
                                 "libonnxruntime_providers_cuda.so");
  const auto lines =
      run_driver({"configure",
                  config_with("\"bundled_dir\":" + json_text(dir.path()) +
                              ",\"nvidia_dir\":" + json_text(fs::path(dir.path()) / "nvidia")),
                  "targets", "versions"});
  EXPECT_EQ(keys_of(json::parse(driver_result(lines, "targets"))),
            (std::vector<std::string>{"cpu"}));
  // Both folders hold a CUDA provider, yet neither a registration nor an error may be reported, so
  // the whole member has to be absent.
  EXPECT_FALSE(json::parse(driver_result(lines, "versions")).contains("plugin_eps"));
}

TEST(OrtLibrary, ConfigurationAfterDiscoveryChangesNothing) {
  zentrik::testing::TempDir dir;
  const fs::path listed = testing::install_test_provider(fs::path(dir.path()) / "libzk_late.so");
  // Here "available" runs discovery before the configuration arrives. The same kind of "ep_libs"
  // entry gives a target when it comes first, so a lone cpu key shows that it was ignored.
  const auto lines =
      run_driver({"versions", "available", "configure",
                  config_with("\"ep_libs\":[{\"name\":\"ZkLateExecutionProvider\",\"path\":" +
                              json_text(listed) + "}]"),
                  "targets", "versions"});
  // Versions asked before any discovery report no registration.
  EXPECT_EQ(keys_of(json::parse(driver_result(lines, "targets"))),
            (std::vector<std::string>{"cpu"}));
  // The label "versions" occurs twice, before and after the configuration, so driver_result, which
  // expects a single line, cannot be used.
  for (const auto& [label, text] : lines) {
    if (label == "versions") {
      EXPECT_FALSE(json::parse(text).contains("plugin_eps")) << text;
    }
  }
}

TEST(OrtLibrary, SessionOpeningErrors) {
  // Each "open" takes a key, a variant and options. The driver prints "open error" and the
  // message, and the label ends at the first blank, so the text starts with "error". In the third
  // call both documents are malformed and the variant is the one reported. Keys are matched with
  // their case.
  const auto lines = run_driver({"open", "cpu-x", "{}", "{}", "open", "CPU", "{}", "{}", "open",
                                 "cpu", "{", "[1,]", "open", "cpu", "{}", "[1,]"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, "error unknown target cpu-x");
  EXPECT_EQ(lines[1].second, "error unknown target CPU");
  EXPECT_EQ(lines[2].second, "error malformed variant JSON");
  EXPECT_EQ(lines[3].second, "error malformed options JSON");
}

TEST(OrtLibrary, ExportsExactlyTheInterface) {
  // The sets are compared for equality, so an extra symbol fails the test just as a missing one
  // does. A new export has to be added to kTableExports or to the names below.
  std::set<std::string> expected(kTableExports.begin(), kTableExports.end());
  expected.insert(
      {"zk_get_api_onnxruntime", "zk_ort_configure", "zk_ort_cache_memo", "zk_ort_number_cards"});
  EXPECT_EQ(zentrik::testing::definedDynamicSymbols(ZK_ORT_LIBRARY), expected);
}

}  // namespace
}  // namespace zk
