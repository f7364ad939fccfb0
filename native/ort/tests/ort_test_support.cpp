/*
 * Runs the driver in a child process and splits its output into labels and texts, lays out
 * provider files for discovery to find, and replaces the catalog and the registrar with scripted
 * ones. Tests of the whole library go through run_driver and then driver_result. Tests of
 * registration alone fill a FakeCatalog and a RecordingRegistrar and pass both to
 * recorded_services. The services keep pointers to these two objects, so both must outlive them
 * and stay in place.
 */
#include "ort_test_support.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace zk::testing {

std::vector<std::pair<std::string, std::string>> run_driver(
    const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {ZK_ORT_DRIVER, ZK_ORT_LIBRARY};
  argv.insert(argv.end(), commands.begin(), commands.end());
  const zentrik::testing::ProgramRun result = zentrik::testing::runProgram(argv);
  std::cerr << result.err;
  // This check does not end the test, since a fatal one cannot be used in a function that returns
  // a value. The lines printed before a failure are still returned.
  EXPECT_EQ(result.exitCode, 0) << result.out;
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    // Only the first blank separates: "available 1 (none)" gives "available" and "1 (none)". A
    // line without a blank becomes a label with empty text.
    const size_t blank = line.find(' ');
    lines.emplace_back(line.substr(0, blank),
                       blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return lines;
}

// With no matching line the result is empty, and with several it is the last one; both also fail
// the test.
std::string driver_result(const std::vector<std::pair<std::string, std::string>>& lines,
                          const std::string& label) {
  std::string found;
  int count = 0;
  for (const auto& [name, text] : lines) {
    if (name == label) {
      found = text;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "result lines labelled " << label;
  return found;
}

fs::path make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).put('x');
  return path;
}

fs::path install_test_provider(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(ZK_TEST_PLUGIN_EP, path, fs::copy_options::overwrite_existing);
  return path;
}

// Only builds the path and creates nothing; depth 0 gives the root itself.
fs::path nested(const fs::path& root, int depth) {
  fs::path folder = root;
  for (int i = 1; i <= depth; ++i) folder /= "d" + std::to_string(i);
  return folder;
}

int32_t FakeCatalog::create(bool& out_opened) {
  out_opened = opened;
  return create_result;
}

// The handles are pointers into `entries`, so that vector must not change while they are in use.
// They are appended even when the result is a failure code.
int32_t FakeCatalog::enum_providers(std::vector<Provider>& providers) {
  for (const Entry& e : entries) providers.push_back(&e);
  return enum_result;
}

const FakeCatalog::Entry& FakeCatalog::entry(Provider provider) const {
  return *static_cast<const Entry*>(provider);
}

// The size counts the closing zero, so a name of three characters reports 4, and a buffer of that
// size receives a terminated string.
int32_t FakeCatalog::name_size(Provider provider, size_t& size) {
  size = entry(provider).name.size() + 1;
  return entry(provider).name_size_result;
}

int32_t FakeCatalog::name(Provider provider, char* buffer, size_t size) {
  std::strncpy(buffer, entry(provider).name.c_str(), size);
  return 0;
}

int32_t FakeCatalog::ensure_ready(Provider provider) {
  return entry(provider).ready_result;
}

// An empty path reports 0 and not 1, which tells a provider without a path from one with a path.
int32_t FakeCatalog::library_path_size(Provider provider, size_t& size) {
  size = entry(provider).path.empty() ? 0 : entry(provider).path.size() + 1;
  return 0;
}

int32_t FakeCatalog::library_path(Provider provider, char* buffer, size_t size) {
  std::strncpy(buffer, entry(provider).path.c_str(), size);
  return 0;
}

LibraryRegistrar RecordingRegistrar::registrar() {
  return [this](const std::string& name, const std::string& path) -> std::optional<std::string> {
    // Recorded before the failure is looked up, so refused registrations appear in `calls` too.
    calls.emplace_back(name, path);
    if (auto failure = failures.find(name); failure != failures.end()) return failure->second;
    return std::nullopt;
  };
}

RegistrationServices recorded_services(EpCatalog& catalog, RecordingRegistrar& recorder) {
  RegistrationServices services;
  services.catalog = &catalog;
  services.register_library = recorder.registrar();
  // Fixed answers keep the results independent of the NVIDIA files and environment variables of
  // the machine running the tests.
  services.cuda.driver_available = [] { return false; };
  services.cuda.on_search_path = [](const std::string&) { return false; };
  services.cuda.preload = [](const std::string&) { return std::nullopt; };
  services.cuda.environment = [](const char*) { return std::nullopt; };
  return services;
}

}  // namespace zk::testing
