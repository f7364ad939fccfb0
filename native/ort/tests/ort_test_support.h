// Helpers of the ONNX Runtime library's tests: child processes, file trees, a catalog that
// offers what a test says, and a registrar that records instead of registering.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ep_catalog.h"
#include "registration_services.h"

namespace zk::testing {

// Runs the driver on the shared library in a fresh process with `commands` (a bounded wait; its
// standard error is copied to the test's); the result lines by label ("targets", "versions", ...),
// in order. Fails the test when the driver fails.
std::vector<std::pair<std::string, std::string>> run_driver(
    const std::vector<std::string>& commands);
// The text of the only result line of `label`.
std::string driver_result(const std::vector<std::pair<std::string, std::string>>& lines,
                          const std::string& label);

// Creates an empty file at `path` with its missing parent folders; returns the path.
std::filesystem::path make_file(const std::filesystem::path& path);
// Copies the test execution-provider library to `path`, creating the folders on the way.
std::filesystem::path install_test_provider(const std::filesystem::path& path);

// A folder `depth` levels below `root` ("root/d1/d2/...").
std::filesystem::path nested(const std::filesystem::path& root, int depth);

// A catalog that offers the providers a test lists.
class FakeCatalog final : public EpCatalog {
 public:
  struct Entry {
    std::string name;
    std::string path;
    int32_t name_size_result = 0;
    int32_t ready_result = 0;
  };

  int32_t create_result = 0;
  bool opened = true;
  int32_t enum_result = 0;
  std::vector<Entry> entries;

  int32_t create(bool& out_opened) override;
  int32_t enum_providers(std::vector<Provider>& providers) override;
  int32_t name_size(Provider provider, size_t& size) override;
  int32_t name(Provider provider, char* buffer, size_t size) override;
  int32_t ensure_ready(Provider provider) override;
  int32_t library_path_size(Provider provider, size_t& size) override;
  int32_t library_path(Provider provider, char* buffer, size_t size) override;

 private:
  const Entry& entry(Provider provider) const;
};

// Records every registration; the names in `failures` fail with their message.
struct RecordingRegistrar {
  std::vector<std::pair<std::string, std::string>> calls;  // name, path
  std::map<std::string, std::string> failures;
  LibraryRegistrar registrar();
};

// Services over a catalog and a recording registrar, on a machine without the NVIDIA driver.
RegistrationServices recorded_services(EpCatalog& catalog, RecordingRegistrar& recorder);

}  // namespace zk::testing
