#include "nvidia_components.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listed_backend.h"
#include "probe_process.h"
#include "test_support.h"

namespace zentrik {
namespace {

// True when the dynamic loader's cache names a real NVIDIA driver library on this machine.
bool systemHasDriver() {
  // A cache that cannot be opened gives no bytes, so the answer is then false. The file is binary
  // but holds library names as plain text, so a substring search does without parsing it.
  std::ifstream cache("/etc/ld.so.cache", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(cache)),
                          std::istreambuf_iterator<char>());
  return bytes.find("libcuda.so.1") != std::string::npos;
}

std::string driverAnswer(const std::string& libraryPath) {
  // A list that is not empty replaces the child's whole environment, so PATH has to be handed on
  // explicitly.
  std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + libraryPath};
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  testing::ProbeProcess probe({"driver"}, environment);
  if (!probe.started()) return "<not started>";
  const std::string line = probe.readLine();
  // A probe that crashes or does not end in time gives -1 here, which fails the test even when its
  // line was right.
  EXPECT_EQ(probe.finish(), 0);
  return line;
}

TEST(NvidiaDriver, PresentWhenTheDriverLibraryLoadsAndKeptLoaded) {
  // The loader reads LD_LIBRARY_PATH when a process starts, so each answer comes from a child.
  EXPECT_EQ(driverAnswer(ZENTRIK_FAKE_CUDA_DIR), "present stand-in");
  if (systemHasDriver()) GTEST_SKIP() << "this machine has an NVIDIA driver";
  testing::TempDir empty;
  EXPECT_EQ(driverAnswer(empty.path()), "absent");
}

Target target(const std::string& backend, const std::string& key, const std::string& role,
              Json options = Json::object()) {
  Target t;
  t.backend = backend;
  t.key = key;
  t.role = role;
  t.name = key;
  t.options = std::move(options);
  t.device = TargetDevice{"dgpu", "RTX 5090 " + key, "pci-10de-" + key};
  return t;
}

TEST(CudaStandIns, AddedForEachCublasltTargetOnlyWhenOnnxRuntimeLacksCuda) {
  auto ort = std::make_shared<testing::ListedBackend>("onnxruntime", std::vector<Target>{});
  auto cublaslt = std::make_shared<testing::ListedBackend>("cublaslt", std::vector<Target>{});
  const BackendTarget cpu{ort, target("onnxruntime", "cpu", "cpu")};
  const BackendTarget gpu0{cublaslt, target("cublaslt", "0", "gpu")};
  const BackendTarget gpu1{cublaslt, target("cublaslt", "1", "gpu")};
  const BackendTarget cuda{
      ort, target("onnxruntime", "cuda-0", "gpu", {{"ep", "CUDAExecutionProvider"}})};

  const std::vector<BackendTarget> two = {cpu, gpu0, gpu1};
  const std::vector<BackendTarget> extended = withCudaStandIns(two);
  ASSERT_EQ(extended.size(), 5u);
  for (size_t i = 0; i < two.size(); ++i) EXPECT_EQ(extended[i].second, two[i].second);
  for (size_t i = 0; i < 2; ++i) {
    const BackendTarget& standIn = extended[3 + i];
    const Target& from = two[1 + i].second;
    EXPECT_EQ(standIn.first, ort);
    EXPECT_EQ(standIn.second.toJson(), Json({{"backend", "onnxruntime"},
                                             {"key", "cuda-" + from.key},
                                             {"role", "gpu"},
                                             {"name", from.device.model + " (CUDA)"},
                                             {"precisions", {"fp16", "fp32", "tf32"}},
                                             {"vendor", "nvidia"},
                                             {"options", {{"ep", "CUDAExecutionProvider"}}},
                                             {"device", from.device.toJson()}}));
  }

  struct Unchanged {
    const char* what;
    std::vector<BackendTarget> pairs;
  } unchanged[] = {
      {"a CUDA target already there", {cpu, cuda, gpu0}},
      {"no ONNX Runtime backend", {gpu0, gpu1}},
      {"no cuBLASLt target", {cpu}},
  };
  for (const Unchanged& c : unchanged) {
    const std::vector<BackendTarget> result = withCudaStandIns(c.pairs);
    ASSERT_EQ(result.size(), c.pairs.size()) << c.what;
    for (size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i].second, c.pairs[i].second);
  }

  EXPECT_TRUE(wantsNvidiaFiles({cpu, gpu1}));
  EXPECT_FALSE(wantsNvidiaFiles({cpu, cuda}));
  EXPECT_FALSE(wantsNvidiaFiles({}));
}

}  // namespace
}  // namespace zentrik
