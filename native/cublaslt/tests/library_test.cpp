// The shipped libzentrik_cublaslt.so, loaded with dlopen in fresh driver processes on this
// machine, which has cuBLASLt's library but neither a GPU nor the NVIDIA driver.
#include <gtest/gtest.h>

#include <cublas_api.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "backend_exports.h"
#include "cublaslt_test_support.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using testing::fake_library;
using testing::quoted;
using testing::run_driver;

TEST(CublasltLibrary, ExportsExactlyTheInterfaceAndItsTable) {
  std::set<std::string> expected(kTableExports.begin(), kTableExports.end());
  expected.insert({"zk_cublaslt_configure", "zk_get_api_cublaslt"});
  EXPECT_EQ(zentrik::testing::definedDynamicSymbols(ZK_CUBLASLT_LIBRARY), expected);

  // Nothing NVIDIA is linked, and there is no RUNPATH through which a copy could be found.
  const zentrik::testing::ProgramRun dynamic =
      zentrik::testing::runProgram({"/usr/bin/readelf", "-d", ZK_CUBLASLT_LIBRARY});
  ASSERT_EQ(dynamic.exitCode, 0);
  std::istringstream entries(dynamic.out);
  for (std::string line; std::getline(entries, line);)
    if (line.find("(NEEDED)") != std::string::npos) {
      EXPECT_TRUE(line.find("cuda") == std::string::npos &&
                  line.find("cublas") == std::string::npos)
          << line;
    }
  EXPECT_EQ(dynamic.out.find("RUNPATH"), std::string::npos) << dynamic.out;
  EXPECT_EQ(dynamic.out.find("RPATH"), std::string::npos) << dynamic.out;

  EXPECT_EQ(run_driver({"table"}).one("table"), "ok");
}

TEST(CublasltLibrary, ThisMachineHasNoDriverAndNoTargets) {
  const testing::DriverRun run =
      run_driver({"available", "available-null", "targets", "versions", "open", "gpu",
                  R"({"precision":"fp16"})", "{}", "available"});
  const std::string no_driver = R"(0 {"reason":"no NVIDIA driver"})";
  EXPECT_EQ(run.all("available"), (std::vector<std::string>{no_driver, "0", no_driver}));
  EXPECT_EQ(run.one("targets"), "[]");
  // No cuBLASLt beside the library in bin/, no driver: neither version.
  EXPECT_EQ(run.one("versions"), "{}");
  EXPECT_EQ(run.one("open error"), "no NVIDIA driver");
}

TEST(CublasltLibrary, ADriverBesideTheLibraryIsNeverTaken) {
  // The test library, which would load and offer a GPU, lies beside a copy of the library (and
  // of the driver program) as libcuda.so.1: the system search does not look there.
  zentrik::testing::TempDir dir;
  const fs::path folder = dir.path();
  fs::copy_file(ZK_CUBLASLT_LIBRARY, folder / "libzentrik_cublaslt.so");
  fs::copy_file(fake_library(), folder / "libcuda.so.1");
  const testing::DriverRun run =
      run_driver({"available", "targets"}, {}, (folder / "libzentrik_cublaslt.so").string());
  EXPECT_EQ(run.one("available"), R"(0 {"reason":"no NVIDIA driver"})");
  EXPECT_EQ(run.one("targets"), "[]");
}

TEST(CublasltLibrary, TheConfiguredFolderGivesTheRealCublasLtVersion) {
  if (!fs::exists(std::string(ZK_CUDA_LIB_DIR) + "/libcublasLt.so.13"))
    GTEST_SKIP() << "no libcublasLt.so.13 in " << ZK_CUDA_LIB_DIR;
  const std::string header_version = std::to_string(CUBLAS_VER_MAJOR) + "." +
                                     std::to_string(CUBLAS_VER_MINOR) + "." +
                                     std::to_string(CUBLAS_VER_PATCH);
  const testing::DriverRun run = run_driver(
      {"configure", "{\"lib_dir\":" + quoted(ZK_CUDA_LIB_DIR) + "}", "versions", "available"});
  EXPECT_EQ(run.one("versions"), "{\"cublaslt\":\"" + header_version + "\"}");
  EXPECT_EQ(run.one("available"), R"(0 {"reason":"no NVIDIA driver"})");
}

TEST(CublasltLibrary, CublasLtIsLookedUpBesideTheLibraryWithoutAFolder) {
  // A number as lib_dir clears the setting; the library's own folder then holds cuBLASLt (here
  // the test library under cuBLASLt's file name, reporting a version of its own).
  zentrik::testing::TempDir dir;
  const fs::path folder = dir.path();
  fs::copy_file(ZK_CUBLASLT_LIBRARY, folder / "libzentrik_cublaslt.so");
  fs::copy_file(fake_library(), folder / "libcublasLt.so.13");
  const testing::DriverRun run =
      run_driver({"configure", R"({"lib_dir":7})", "versions"},
                 {{"ZKFAKE_CUDA_CONFIG", R"({"cublaslt_version":130205})"}},
                 (folder / "libzentrik_cublaslt.so").string());
  EXPECT_EQ(run.one("versions"), R"({"cublaslt":"13.2.5"})");
}

TEST(CublasltLibrary, AProductionBuildIgnoresTheTestLibrary) {
  const std::string fake = fake_library();
  const testing::DriverRun run =
      run_driver({"configure", "{\"fake_lib\":" + quoted(fake) + "}", "available", "targets"},
                 {{"ZKFAKE_LIB", fake}}, ZK_CUBLASLT_PRODUCTION_LIBRARY);
  EXPECT_EQ(run.one("available"), R"(0 {"reason":"no NVIDIA driver"})");
  EXPECT_EQ(run.one("targets"), "[]");
  // The development build takes it.
  EXPECT_EQ(testing::run_with_fake({"available"}).one("available"), "1 (none)");
}

}  // namespace
}  // namespace zk
