// The CUDA provider's preparation over a scripted machine: driver, loader search path,
// environment, toolkit and cuDNN folders, and what gets preloaded before the registration.
#include <gtest/gtest.h>

#include "cuda_prep.h"
#include "file_search.h"
#include "ort_test_support.h"
#include "provider_registration.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using testing::make_file;
using Strings = std::vector<std::string>;

// A scripted machine for one preparation run. A test sets the fields and creates files below the
// temporary folder, calls run() once, then reads state, recorder and preloaded. Everything the
// preparation would ask of the real system is answered from these fields, so the outcome does not
// depend on whether the host has a driver or a toolkit.
struct CudaMachine {
  zentrik::testing::TempDir dir;
  fs::path app = fs::path(dir.path()) / "app";
  fs::path toolkits = fs::path(dir.path()) / "toolkits";
  fs::path cudnns = fs::path(dir.path()) / "cudnns";
  bool driver = true;
  Strings on_path;
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> preload_failures;  // file name -> loader message

  ProviderRegistration state;
  testing::FakeCatalog catalog;
  testing::RecordingRegistrar recorder;
  Strings preloaded;

  // Puts a provider library in the bundled folder, so a test that expects no registration has to
  // get it from the driver or the libraries, not from a missing provider.
  CudaMachine() { make_file(app / "libonnxruntime_providers_cuda.so"); }

  // Replaces the services with lambdas over this object, stores a configuration and registers. The
  // lambdas capture this and read the fields when called, while the two base folders are handed
  // over here, so a test must finish its setup before the call. The configuration has to be stored
  // first, because the registration works on the same state.
  void run(const std::string& nvidia_dir = "") {
    RegistrationServices services = testing::recorded_services(catalog, recorder);
    services.cuda.driver_available = [this] { return driver; };
    services.cuda.on_search_path = [this](const std::string& name) {
      return std::find(on_path.begin(), on_path.end(), name) != on_path.end();
    };
    // The path is recorded before the failure is looked up, so preloaded lists attempts, including
    // one that fails. Failures are keyed by file name alone, whatever the folder; nullopt stands
    // for a successful load.
    services.cuda.preload = [this](const std::string& path) -> std::optional<std::string> {
      preloaded.push_back(path);
      auto failure = preload_failures.find(fs::path(path).filename().string());
      if (failure != preload_failures.end()) return failure->second;
      return std::nullopt;
    };
    // A name absent from the map reads as an unset variable, which differs from one set to an
    // empty text.
    services.cuda.environment = [this](const char* name) -> std::optional<std::string> {
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    services.cuda.toolkit_base = toolkits;
    services.cuda.cudnn_base = cudnns;
    // The paths enter the JSON unescaped, so they must not contain quotes or backslashes. Without
    // an NVIDIA folder the key is left out altogether instead of being written as an empty text.
    std::string config = "{\"bundled_dir\":\"" + app.string() + "\"";
    if (!nvidia_dir.empty()) config += ",\"nvidia_dir\":\"" + nvidia_dir + "\"";
    store_config(state, (config + "}").c_str());
    register_plugin_providers(state, services);
  }

  bool registered() const {
    return std::find(state.registered_providers.begin(), state.registered_providers.end(),
                     "CUDAExecutionProvider") != state.registered_providers.end();
  }
};

TEST(CudaPreparation, NoDriverMeansNoProviderAndNoError) {
  CudaMachine machine;
  // The provider library is there and no CUDA library is, yet the error list stays empty: without
  // a driver the missing libraries are not reported either.
  machine.driver = false;
  machine.run();
  EXPECT_TRUE(machine.recorder.calls.empty());
  EXPECT_TRUE(machine.state.registration_errors.empty());
  EXPECT_TRUE(machine.preloaded.empty());
}

TEST(CudaPreparation, AVerifiedNvidiaFolderIsPreloadedWithoutSearching) {
  CudaMachine machine;
  const fs::path nvidia = fs::path(machine.dir.path()) / "nvidia";
  // The folder has the provider and both cuBLAS files but no cuDNN, and that is enough: the run
  // registers the provider without naming cuDNN as missing.
  make_file(nvidia / "libonnxruntime_providers_cuda.so");
  make_file(nvidia / "libcublas.so.13");
  make_file(nvidia / "libcublasLt.so.13");
  machine.environment["CUDA_PATH"] = "/nonexistent";  // would be a search root; never consulted
  machine.run(nvidia.string());
  // cublasLt comes first although it was created second. libcublas depends on it, so loading it
  // beforehand lets the loader resolve that dependency from what is already in the process.
  EXPECT_EQ(machine.preloaded, (Strings{(nvidia / "libcublasLt.so.13").string(),
                                        (nvidia / "libcublas.so.13").string()}));
  EXPECT_EQ(
      machine.recorder.calls,
      (std::vector<std::pair<std::string, std::string>>{
          {"CUDAExecutionProvider", (nvidia / "libonnxruntime_providers_cuda.so").string()}}));
  EXPECT_TRUE(machine.state.registration_errors.empty());
}

TEST(CudaPreparation, AnNvidiaFolderWithoutCublasIsSearchedLikeTheAppFolder) {
  CudaMachine machine;
  const fs::path nvidia = fs::path(machine.dir.path()) / "nvidia";
  make_file(nvidia / "libonnxruntime_providers_cuda.so");
  machine.run(nvidia.string());
  // Nothing is on the search path, in the environment or below the two bases, so all three
  // libraries are named. The message lists cublas before cublasLt, the reverse of the preload
  // order.
  EXPECT_EQ(machine.state.registration_errors,
            (Strings{"CUDAExecutionProvider: needs the CUDA 13 toolkit and cuDNN 9 (not found: "
                     "libcublas.so.13, libcublasLt.so.13, libcudnn.so.9)"}));
  EXPECT_TRUE(machine.recorder.calls.empty());
}

TEST(CudaPreparation, LibrariesOnTheSearchPathNeedNothing) {
  CudaMachine machine;
  machine.on_path = {"libcublas.so.13", "libcublasLt.so.13", "libcudnn.so.9"};
  machine.run();
  EXPECT_TRUE(machine.preloaded.empty());
  EXPECT_TRUE(machine.registered());
}

TEST(CudaPreparation, LibrariesFoundBelowTheRootsArePreloaded) {
  CudaMachine machine;
  const fs::path toolkit = fs::path(machine.dir.path()) / "cuda";
  // This toolkit lies outside the toolkits base, so CUDA_PATH is what leads to it. The cuDNN file
  // is reached through its base instead, three folders down, without any variable.
  make_file(toolkit / "lib64" / "libcublas.so.13");
  make_file(toolkit / "lib64" / "libcublasLt.so.13");
  make_file(machine.cudnns / "cudnn-9.10" / "x" / "lib" / "libcudnn.so.9");
  machine.environment["CUDA_PATH"] = toolkit.string();
  machine.run();
  EXPECT_EQ(machine.preloaded,
            (Strings{(toolkit / "lib64" / "libcublasLt.so.13").string(),
                     (toolkit / "lib64" / "libcublas.so.13").string(),
                     (machine.cudnns / "cudnn-9.10" / "x" / "lib" / "libcudnn.so.9").string()}));
  EXPECT_TRUE(machine.registered());
  EXPECT_TRUE(machine.state.registration_errors.empty());
}

TEST(CudaPreparation, OnlyTheMissingLibrariesAreNamed) {
  CudaMachine machine;
  // Each library has a different fate: cublas is on the search path, cublasLt is found below the
  // toolkit base and cudnn is not found. Only the last may appear in the error.
  machine.on_path = {"libcublas.so.13"};
  make_file(machine.toolkits / "cuda-13.0" / "lib64" / "libcublasLt.so.13");
  make_file(fs::path(machine.dir.path()) / "deep" / "a" / "b" / "c" / "d" / "e" / "libcudnn.so.9");
  machine.environment["CUDNN_PATH"] = machine.dir.path() + "/deep";  // five levels: too deep
  machine.run();
  EXPECT_EQ(machine.state.registration_errors,
            (Strings{"CUDAExecutionProvider: needs the CUDA 13 toolkit and cuDNN 9 (not found: "
                     "libcudnn.so.9)"}));
  EXPECT_FALSE(machine.registered());
  // cublasLt was found but is not loaded: preloading waits until the whole set is complete.
  EXPECT_TRUE(machine.preloaded.empty());
}

TEST(CudaPreparation, TheEarlierToolkitVersionIsSearchedFirst) {
  CudaMachine machine;
  machine.on_path = {"libcudnn.so.9"};
  // The newest version is created first, so creation order cannot explain the result. The 12.9
  // folder sorts ahead of 13.0 and holds files of the right names, yet it is passed over because
  // its version does not match.
  for (const char* version : {"cuda-13.1", "cuda-13.0", "cuda-12.9"}) {
    make_file(machine.toolkits / version / "lib64" / "libcublas.so.13");
    make_file(machine.toolkits / version / "lib64" / "libcublasLt.so.13");
  }
  machine.run();
  EXPECT_EQ(machine.preloaded,
            (Strings{(machine.toolkits / "cuda-13.0" / "lib64" / "libcublasLt.so.13").string(),
                     (machine.toolkits / "cuda-13.0" / "lib64" / "libcublas.so.13").string()}));
}

TEST(CudaPreparation, ALibraryThatDoesNotLoadStopsTheRegistration) {
  CudaMachine machine;
  machine.on_path = {"libcublas.so.13", "libcublasLt.so.13"};
  make_file(machine.cudnns / "cudnn-9.1" / "lib" / "libcudnn.so.9");
  const std::string found = (machine.cudnns / "cudnn-9.1" / "lib" / "libcudnn.so.9").string();
  // The loader message starts with the full path, while the expected error keeps only the file
  // name, so this also covers the removal of folders from messages.
  machine.preload_failures["libcudnn.so.9"] = found + ": invalid ELF header";
  machine.run();
  EXPECT_EQ(machine.state.registration_errors,
            (Strings{"CUDAExecutionProvider: libcudnn.so.9: invalid ELF header"}));
  EXPECT_FALSE(machine.registered());
}

TEST(VersionFolders, FoldersWithThePrefixInComponentOrder) {
  zentrik::testing::TempDir dir;
  const fs::path base = dir.path();
  // Names are compared as text, not as numbers: v13.10 comes before v13.2 because '1' sorts before
  // '2'. v12.4 fails the prefix, and V13.5 fails it by case.
  for (const char* name : {"v13.2", "v13.10", "v13.1", "v13.0", "v12.4", "V13.5"}) {
    fs::create_directories(base / name);
  }
  make_file(base / "v13.9");  // a file, not a folder
  zentrik::testing::TempDir target;
  fs::create_directory_symlink(target.path(), base / "v13.7");  // links are followed
  Strings names;
  for (const fs::path& folder : version_folders(base, "v13")) names.push_back(folder.filename());
  EXPECT_EQ(names, (Strings{"v13.0", "v13.1", "v13.10", "v13.2", "v13.7"}));
  // An empty prefix accepts every folder: the six created in the loop and the link make seven, and
  // the plain file v13.9 is still left out.
  EXPECT_EQ(version_folders(base, "").size(), 7u);
  // A base that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(version_folders(base / "missing", "v13").empty());
}

}  // namespace
}  // namespace zk
