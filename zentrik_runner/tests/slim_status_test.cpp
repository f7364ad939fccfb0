// The slim preview's status over the fake ONNX Runtime and cuBLASLt libraries: whether the NVIDIA
// files are wanted, the substitute CUDA steps that count their files, and the restart flag.
#include <gtest/gtest.h>

#include <filesystem>

#include "plan_fixture.h"
#include "planner.h"
#include "slim_status.h"
#include "suite/hashing.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

// Checks slimStatus against a component table of one file, a suite of one workload and fake
// backends. SetUp builds the table, a store over a fresh data folder, and a workload with an ONNX
// and a cuBLASLt variant. status() runs discovery and passes the resulting pairs to slimStatus.
// The tests vary two things: whether the cuBLASLt backend takes part, and whether the listed file
// is on disk. This text is hashed into the table and later written as that file, so both uses need
// the same bytes.
const std::string kLt = "cuBLASLt stand-in";

// The sha and size follow from the content; the gz fields are fixed values that do not depend on
// it.
Json row(const std::string& content) {
  return {{"gz_sha", std::string(64, '1')},
          {"gz_size", 3},
          {"kind", "file"},
          {"sha", sha256Hex(content)},
          {"size", static_cast<int64_t>(content.size())}};
}

class SlimStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both fake libraries are built with the tests: one that does not load is a broken build.
    ASSERT_TRUE(testing::fakeOrt().loaded()) << "cannot load " << testing::fakeOrt().path();
    ASSERT_TRUE(testing::fakeCublaslt().loaded())
        << "cannot load " << testing::fakeCublaslt().path();
    // The NVIDIA entry and the component row carry the same hash, which ties the file name to its
    // sizes.
    Json document = {{"components", Json::array({row(kLt)})},
                     {"nvidia", {{"linux-x64", {{"libcublasLt.so.13", sha256Hex(kLt)}}}}}};
    store_.emplace(data_.path(),
                   std::make_shared<const ComponentTable>(ComponentTable::fromJson(document, "{}")),
                   "linux-x64");
    fs::create_directories(pack_.file("w"));
    // One byte each: the paths exist, but hold no usable model or arrays.
    for (const char* f : {"w/inputs.npz", "w/identity.onnx", "w/identity.gemm"})
      testing::writeBytes(pack_.file(f), "x");
    const auto variant = [](const char* id, const char* format, const char* path) {
      return Json{{"id", id}, {"format", format}, {"precision", "fp16"}, {"path", path}};
    };
    testing::writeBytes(
        pack_.file("manifest.json"),
        Json{{"suite", "zentrik"},
             {"workloads",
              Json::array({{{"id", "w"},
                            {"inputs", "w/inputs.npz"},
                            {"variants",
                             Json::array({variant("w.onnx", "onnx", "w/identity.onnx"),
                                          variant("w.gemm", "cublaslt", "w/identity.gemm")})}}})}}
            .dump());
    suite_ = loadSuite(pack_.path());
    config_ = testing::appConfig();
    config_.roles = {"gpu"};
  }

  // Discovery runs again on each call, over the same fake backends, so a second call differs only
  // by what is on disk.
  SlimStatus status(bool withCublaslt) {
    std::vector<std::shared_ptr<Backend>> backends = {testing::fakeOrt().backend()};
    if (withCublaslt) backends.push_back(testing::fakeCublaslt().backend());
    return slimStatus(*store_, config_, suite_, discover(config_, backends).pairs);
  }

  // Declared before the store so that the folder outlives it.
  testing::TempDir data_;
  testing::TempDir pack_;
  std::optional<ComponentStore> store_;
  Suite suite_;
  RunConfig config_;
};

TEST_F(SlimStatusTest, WithoutACublasltTargetTheNvidiaFilesAreNotWanted) {
  const SlimStatus s = status(false);
  EXPECT_EQ(testing::planLines(s.steps), std::vector<std::string>{"w onnxruntime:gpu w.onnx 5/3"});
  EXPECT_FALSE(s.missing.nvidiaMissing);
  // The file is absent here too, so nothing counts as missing only because no cuBLASLt target
  // wants it.
  EXPECT_TRUE(s.missing.isEmpty());
  EXPECT_FALSE(s.restart);
}

TEST_F(SlimStatusTest, WantedFilesAddCudaStandInsUntilTheyArriveThenAskForARestart) {
  SlimStatus s = status(true);
  // The third step is the substitute: it pairs the ONNX variant with a CUDA target that discovery
  // was given no backend for.
  EXPECT_EQ(testing::planLines(s.steps),
            (std::vector<std::string>{"w onnxruntime:gpu w.onnx 5/3", "w cublaslt:gpu w.gemm 5/3",
                                      "w onnxruntime:cuda-gpu w.onnx 5/3"}));
  EXPECT_TRUE(s.missing.nvidiaMissing);
  // Fatal on failure, because the next line indexes the first element.
  ASSERT_EQ(s.missing.files.size(), 1u);
  EXPECT_EQ(fs::path(s.missing.files[0].path).filename(), "libcublasLt.so.13");
  EXPECT_FALSE(s.restart);

  // The files arrived after this process opened its backends.
  fs::create_directories(*store_->nvidiaDir());
  testing::writeBytes(*store_->nvidiaDir() + "/libcublasLt.so.13", kLt);
  s = status(true);
  EXPECT_FALSE(s.missing.nvidiaMissing);
  EXPECT_TRUE(s.restart);
  // Still three: the substitute step stays while the restart is pending.
  EXPECT_EQ(s.steps.size(), 3u);
}

}  // namespace
}  // namespace zentrik
