// Opening sessions through the shared library with the test library: the failure texts in the
// order of the steps, what a failed or closed session leaves behind, and the small pack's files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "cublaslt_test_support.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::quoted;
using testing::run_with_fake;

// No digest goes into the document, only the precision and the path. Both pass through quoted, so
// a path that needs escaping still gives valid JSON.
std::string variant(const std::string& precision, const std::string& path) {
  return "{\"precision\":" + quoted(precision) + ",\"path\":" + quoted(path) + "}";
}

// Counts of the test library with nothing left of any session (the context stays retained).
void expect_nothing_left(const std::string& counts_text, const std::string& what) {
  // Counters are read with at(), which throws on a missing name, so a counter renamed in the test
  // library fails the test instead of passing as zero. context_retains is left out of the list
  // because it stays at one after a close.
  const json counts = json::parse(counts_text);
  for (const char* name : {"allocations", "streams", "lt_handles", "descs", "layouts",
                           "preferences", "modules", "host_buffers"})
    EXPECT_EQ(counts.at(name), 0) << what << ": " << name << " in " << counts_text;
}

// Gives every test its own folder with one small valid GEMM file per precision, so failures come
// from the planted cause and not from the input.
class CublasltOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizes 8, 16 and 3 come back in the expectations below: shape [8,16] for input and
    // output, and three weight blocks among the allocations. Change them together.
    for (const char* precision : {"fp16", "bf16", "tf32", "fp8", "a8w8"}) {
      const std::string path = dir_.file(std::string(precision) + ".gemm");
      zentrik::testing::writeBytes(path, testing::valid_gemm(precision, 8, 16, 3));
      files_[precision] = path;
    }
  }
  // at() throws for a precision that SetUp did not write; operator[] would insert an empty path
  // and turn a typo into a "cannot read" error.
  std::string file(const std::string& precision) { return files_.at(precision); }

  zentrik::testing::TempDir dir_;
  std::map<std::string, std::string> files_;
};

// Plants one fault per case and compares the whole error text, then checks that whatever the
// earlier steps had acquired was released.
TEST_F(CublasltOpen, FailsWithEachStepsTextAndLeavesNothingBehind) {
  const std::string fp16 = variant("fp16", file("fp16"));
  const std::string fp8 = variant("fp8", file("fp8"));
  // `after` is the number of calls that still succeed. With fail("cuMemAlloc_v2", 2, 1) the first
  // allocation works and the second returns 2, so a buffer is already held when the opening fails.
  auto fail = [](const char* call, int code, int after) {
    return std::string(R"({"fail":[{"call":")") + call + R"(","code":)" + std::to_string(code) +
           R"(,"after":)" + std::to_string(after) + "}]}";
  };
  struct Case {
    const char* what;
    std::string key, variant, options, config, error;
  };
  // Rows follow the order of the opening steps: key, JSON, precision, device, context, cuBLASLt
  // handle, file, stream, buffers, scales. Where two things are wrong, the earlier step must win:
  // "gpu-9" with a broken variant reports the target, not the JSON. For fp8, which makes seven
  // allocations, `after` 5 fails the sixth, and the first upload is already that of the scales.
  const std::vector<Case> cases = {
      {"null key", "(null)", fp16, "{}", "{}", "unknown target "},
      {"unknown key before the documents", "gpu-9", "{not json", "{}", "{}",
       "unknown target gpu-9"},
      {"malformed variant", "gpu", "{not json", "{}", "{}", "cublaslt: malformed JSON"},
      {"malformed options", "gpu", fp16, "[", "{}", "cublaslt: malformed JSON"},
      {"no precision", "gpu", "{}", "{}", "{}", "unsupported precision "},
      {"upper case", "gpu", variant("FP16", file("fp16")), "{}", "{}",
       "unsupported precision FP16"},
      {"an array", "gpu", "[1,2]", "{}", "{}", "unsupported precision "},
      {"the first precision counts", "gpu", R"({"precision":1,"precision":"fp16"})", "{}", "{}",
       "unsupported precision "},
      {"cuDeviceGet", "gpu", fp16, "{}", fail("cuDeviceGet", 1, 1),
       "cuDeviceGet: invalid argument"},
      {"primary context", "gpu", fp16, "{}", fail("cuDevicePrimaryCtxRetain", 2, 0),
       "context: out of memory"},
      {"cuCtxSetCurrent", "gpu", fp16, "{}", fail("cuCtxSetCurrent", 201, 0),
       "cuCtxSetCurrent: 201"},
      {"cublasLtCreate", "gpu", fp16, "{}", fail("cublasLtCreate", 3, 0),
       "cublasLtCreate: CUBLAS_STATUS_ALLOC_FAILED"},
      {"no path", "gpu", R"({"precision":"fp16"})", "{}", "{}", "cannot read "},
      {"a missing file", "gpu", variant("fp16", "/nonexistent/x.gemm"), "{}", "{}",
       "cannot read /nonexistent/x.gemm"},
      {"a label of another precision", "gpu", variant("bf16", file("fp16")), "{}", "{}",
       "gemm: label is not bf16"},
      {"stream", "gpu", fp16, "{}", fail("cuStreamCreate", 999, 0), "stream: unknown error"},
      {"second activation buffer", "gpu", fp16, "{}", fail("cuMemAlloc_v2", 2, 1),
       "device memory: out of memory"},
      {"a weight buffer", "gpu", fp8, "{}", fail("cuMemAlloc_v2", 2, 5),
       "device memory: out of memory"},
      {"fp8 scale upload", "gpu", fp8, "{}", fail("cuMemcpyHtoDAsync_v2", 1, 0),
       "upload scales: invalid argument"},
      {"fp8 scale wait", "gpu", fp8, "{}", fail("cuStreamSynchronize", 999, 0),
       "sync: unknown error"},
      {"the device's memory runs out", "gpu", fp16, "{}",
       R"({"devices":[{"model":"Small","memory":1000}]})", "device memory: out of memory"},
  };
  for (const Case& c : cases) {
    // Every case gets a run of its own with its own configuration, so `after` counts from the
    // start of that run. The trailing "counts" command reports what remains once the opening has
    // failed.
    const testing::DriverRun run =
        run_with_fake({"open", c.key, c.variant, c.options, "counts"}, c.config);
    EXPECT_EQ(run.one("open error"), c.error) << c.what;
    expect_nothing_left(run.one("counts"), c.what);
  }
}

TEST_F(CublasltOpen, OpensEachPrecisionAndClosesCleanly) {
  struct Case {
    const char* precision;
    const char* dtype;
    int allocations;  // two activations and three weight blocks, fp8's C matrix and scales
    int modules;
  };
  // Only fp16 exposes its own type to the caller; the other formats take and return float32. The
  // two 8-bit formats also load a module, and fp8 alone needs two further buffers.
  const std::vector<Case> cases = {{"fp16", "float16", 5, 0},
                                   {"bf16", "float32", 5, 0},
                                   {"tf32", "float32", 5, 0},
                                   {"fp8", "float32", 7, 1},
                                   {"a8w8", "float32", 5, 1}};
  for (const Case& c : cases) {
    const testing::DriverRun run = run_with_fake(
        {"open", "gpu", variant(c.precision, file(c.precision)), R"({"data_dir":""})", "counts"});
    // Compared as text, so the order of the members and the compact spacing are part of what is
    // checked.
    EXPECT_EQ(run.one("open ok"),
              std::string(R"({"inputs":[{"name":"x","dtype":")") + c.dtype +
                  R"(","shape":[8,16]}],"outputs":[{"name":"y","dtype":")" + c.dtype +
                  R"(","shape":[8,16]}],"supports_batch":false,"supports_concurrency":false,)"
                  R"("timer":"cublaslt"})")
        << c.precision;
    // "open counts" is taken while the session is alive, "counts" after the driver has closed it.
    // The pair shows that the resources existed and were then given back.
    const json open = json::parse(run.one("open counts"));
    EXPECT_EQ(open.at("allocations"), c.allocations) << c.precision;
    EXPECT_EQ(open.at("streams"), 1) << c.precision;
    EXPECT_EQ(open.at("lt_handles"), 1) << c.precision;
    EXPECT_EQ(open.at("modules"), c.modules) << c.precision;
    const std::string after = run.one("counts");
    expect_nothing_left(after, c.precision);
    EXPECT_EQ(json::parse(after).at("context_retains"), 1) << c.precision;
  }
}

TEST_F(CublasltOpen, The8BitFormatsOpenWithoutTheKernelSet) {
  // With either of these libraries no module is loaded, where the test above sees one, and the
  // opening must succeed all the same. Tuning can then still choose among the paths that run ReLU
  // on the host.
  for (const char* variant_name : {"zkfake_cuda_no_optional", "zkfake_cuda_half_optional"}) {
    for (const char* precision : {"fp8", "a8w8"}) {
      const testing::DriverRun run = run_with_fake(
          {"open", "gpu", variant(precision, file(precision)), "{}", "counts"}, "{}", variant_name);
      EXPECT_FALSE(run.one("open ok").empty()) << variant_name << " " << precision;
      EXPECT_EQ(json::parse(run.one("open counts")).at("modules"), 0) << variant_name;
      expect_nothing_left(run.one("counts"), precision);
    }
  }
  // A module that loads but offers no function is unloaded again.
  const testing::DriverRun run =
      run_with_fake({"open", "gpu", variant("fp8", file("fp8")), "{}", "counts"},
                    R"({"fail":[{"call":"cuModuleGetFunction","code":500}]})");
  EXPECT_EQ(json::parse(run.one("open counts")).at("modules"), 0);
}

TEST(CublasltOpenPack, EveryGemmFileOfTheSmallPackOpens) {
  std::vector<std::string> commands;
  int files = 0;
  // Looks exactly one level down: files directly in the pack's root and in deeper folders are
  // passed over.
  for (const auto& folder : fs::directory_iterator(ZK_SMALL_PACK)) {
    if (!folder.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().extension() != ".gemm") continue;
      const std::string stem = entry.path().stem().string();
      // The precision is what follows the last underscore: peak_2048x2048x4_fp16 gives fp16. A
      // stem without an underscore is taken whole, since npos + 1 wraps to 0, and would then fail
      // as an unsupported precision.
      const std::string precision = stem.substr(stem.rfind('_') + 1);
      commands.insert(commands.end(),
                      {"open", "gpu", variant(precision, entry.path().string()), "{}"});
      ++files;
    }
  }
  // Without this check an empty pack would pass, as zero openings would match zero files.
  ASSERT_GT(files, 10) << "the small pack has its GEMM files";
  commands.push_back("counts");
  // All files open in one run, one after another, so anything a session leaves behind adds up and
  // shows in the single count at the end.
  const testing::DriverRun run = run_with_fake(commands);
  EXPECT_EQ(run.all("open ok").size(), static_cast<size_t>(files));
  EXPECT_EQ(run.all("open error"), std::vector<std::string>{});
  expect_nothing_left(run.one("counts"), "after the pack");
}

}  // namespace
}  // namespace zk
