// What the engine tests share: the fake backend libraries loaded once per process, backends over
// them in either binding mode, and a check that a test leaves no library memory or session
// behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_library.h"
#include "ffi_backend.h"
#include "json/json.h"
#include "native_library.h"
#include "arrays/ndarray.h"
#include "suite/suite.h"

namespace zentrik::testing {

// One fake build, loaded into the process on first use (and never unloaded, as in the
// application), with its test-only exports.
struct Fake {
  FakeLibrary library;
  FakeApi api;
  explicit Fake(const std::string& file) : library(file), api(library) {}

  // The same file as the application's loader opens it.
  NativeLibrary native() const {
    std::optional<NativeLibrary> opened = NativeLibrary::load(library.path());
    if (!opened) throw std::runtime_error("cannot load " + library.path());
    return *opened;
  }
  std::string lastOpen() const { return api.take(api.zk_fake_last_open()); }
  std::string lastConfigure() const { return api.take(api.zk_fake_last_configure()); }
  std::string callLog() const { return api.take(api.zk_fake_call_log()); }
};

// The fake builds: the table-bound "fake", the symbol-bound one, and the two that stand in for
// the ONNX Runtime and cuBLASLt libraries.
Fake& tableFake();
Fake& symbolFake();
Fake& ortFake();
Fake& cublasltFake();

// The path of a library file in the build's bin folder.
std::string binFile(const std::string& file);

// How a test binds the fake: through its table or export by export.
enum class Mode { table, symbols };
Fake& fakeFor(Mode mode);
std::string modeName(const ::testing::TestParamInfo<Mode>& info);

// A backend over a fake build, format "onnx", open options {"data_dir": "/data"}.
std::unique_ptr<FfiBackend> fakeBackend(Fake& fake,
                                        const Json& openOptions = {{"data_dir", "/data"}});

// A variant of one of the fake's models ("identity", "affine", "failing") in element type `act`.
Variant fakeVariant(const std::string& model, const std::string& act = "fp32");

// The fake's target `key` as its backend lists it.
Target targetOf(FfiBackend& backend, const std::string& key);

// A float32 array of `values` with `shape`.
NDArray floats(Shape shape, std::vector<float> values);

// Resets a fake's overrides and, when the test ends, checks that every block and session the
// fake handed out during the test came back and nothing was freed twice.
class FakeTest : public ::testing::Test {
 protected:
  explicit FakeTest(Fake& fake) : fake_(fake) {}
  void SetUp() override;
  void TearDown() override;
  Fake& fake_;

 private:
  int64_t blocks_ = 0;
  int64_t sessions_ = 0;
};

}  // namespace zentrik::testing
