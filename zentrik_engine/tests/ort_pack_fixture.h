// The real ONNX Runtime backend library of this build over the small workload pack that the
// build generates: the library loaded through the application's loader, a backend over it, its
// CPU target and the loaded suite. Tests skip when the build has no ONNX Runtime library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/build_config.h"
#include "engine_fixture.h"
#include "ffi_backend.h"
#include "native_library.h"
#include "ort_backend.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik::testing {

class OrtPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string file = binFile("libzentrik_ort.so");
    // The build always makes the library: a missing one is a broken build, not a reason to skip.
    ASSERT_TRUE(std::filesystem::exists(file)) << "the build made no " << file;
    pack_ = std::string(ZENTRIK_BINARY_DIR) + "/packs/small";
    ASSERT_TRUE(std::filesystem::exists(pack_ + "/manifest.json"))
        << "the small pack was not generated";
    library_ = NativeLibrary::load(file);
    ASSERT_TRUE(library_) << "cannot load " << file;
    const BuildConfig config(BuildEnv::dev, "https://results.invalid/v1/submissions", {});
    backend_ = ortBackendFrom(*library_, &config, data_.path(), {});
    ASSERT_TRUE(backend_);
    ASSERT_TRUE(backend_->available()) << backend_->reason().value_or("");
    for (const Target& t : backend_->targets())
      if (t.role == "cpu") cpu_ = t;
    ASSERT_TRUE(cpu_) << "no CPU target";
    suite_ = loadSuite(pack_);
  }

  std::string pack_;
  TempDir data_;
  std::optional<NativeLibrary> library_;
  std::unique_ptr<FfiBackend> backend_;
  std::optional<Target> cpu_;
  Suite suite_;
};

}  // namespace zentrik::testing
