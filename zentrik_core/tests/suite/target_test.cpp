/*
 * Checks how targets and their devices are parsed, compared, hashed and written back, and how a
 * backend pairs a target with a rival. The first three tests work on plain values, with tables of
 * cases where the input varies. The last one puts hand-made targets into a ListedBackend, so the
 * rival choice depends on nothing but the list it was given.
 */
#include "suite/target.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "suite/backend.h"
#include "listed_backend.h"
#include "pack_fixture.h"

namespace zentrik {
namespace {

using testing::ListedBackend;

TEST(TargetDevice, FromJsonAcceptsOnlyTheFiveKinds) {
  struct Case {
    const char* json;
    // nullopt stands for rejected input. The kind is case-sensitive ("GPU" fails), must be a
    // string and must be present. A model or id may be null or absent, and both read as an empty
    // string.
    std::optional<TargetDevice> expected;
  } cases[] = {
      {R"({"kind": "dgpu", "model": "RTX 4090", "id": "pci-10de#1"})",
       TargetDevice{"dgpu", "RTX 4090", "pci-10de#1"}},
      {R"({"kind": "npu", "model": null, "id": null})", TargetDevice{"npu", "", ""}},
      {R"({"kind": "igpu"})", TargetDevice{"igpu", "", ""}},
      {R"({"kind": "tpu"})", std::nullopt},
      {R"({"kind": "GPU"})", std::nullopt},
      {R"({"kind": 1})", std::nullopt},
      {R"({"model": "x"})", std::nullopt},
      {R"(["cpu"])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TargetDevice::fromJson(Json::parse(c.json)), c.expected) << c.json;
  EXPECT_EQ(TargetDevice({"gpu", "m", "i"}).toJson().dump(),
            R"({"kind":"gpu","model":"m","id":"i"})");
}

TEST(Target, IdentityIsBackendAndKey) {
  Target a = testing::makeTarget("onnxruntime", "dml-gpu", "gpu", {"fp16"});
  Target b = a;
  b.name = "another name";
  b.precisions = {};
  Target c = testing::makeTarget("cublaslt", "dml-gpu", "gpu", {"fp16"});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The hash has to agree with equality: a and b differ in name and precisions yet collapse into
  // one element, which leaves two.
  EXPECT_EQ(std::unordered_set<Target>({a, b, c}).size(), 2u);
  EXPECT_EQ(a.id(), "onnxruntime:dml-gpu");
  EXPECT_EQ(a.toString(), "Target(onnxruntime:dml-gpu)");
  a.options = Json::parse(R"({"ep": "DmlExecutionProvider", "auto": true})");
  EXPECT_TRUE(a.isAuto());
  std::vector<std::string> keys;
  // The named copy keeps the object alive while items() walks it; items() only refers to the
  // object it is called on.
  const Json json = a.toJson();
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // The list is compared in order, so moving a member in toJson() fails here just as dropping one
  // does.
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "key", "role", "name", "precisions",
                                            "vendor", "options", "device"}));
}

TEST(Target, UnitOfRoleAndDevice) {
  struct Case {
    const char* role;
    std::optional<TargetDevice> device;
    const char* unit;
  } cases[] = {
      {"cpu", TargetDevice{"cpu", "x", "cpu-id"}, "cpu"},
      {"gpu", TargetDevice{"igpu", "", ""}, "gpu"},
      {"gpu", TargetDevice{"dgpu", "", "pci-10de#2"}, "pci-10de#2"},
      {"npu", std::nullopt, "npu"},
  };
  // Only the dgpu with an id gives that id as its unit. The igpu without one falls back to its
  // role, and a cpu stays "cpu" although its device has the id "cpu-id".
  for (const auto& c : cases) EXPECT_EQ(unitOf(c.role, c.device), c.unit) << c.role;
}

TEST(Backend, RivalOfAnNpuIsTheFirstGpu) {
  Target npu = testing::makeTarget("listed", "npu", "npu", {});
  Target gpu1 = testing::makeTarget("listed", "gpu-1", "gpu", {});
  Target gpu2 = testing::makeTarget("listed", "gpu-2", "gpu", {});
  Target cpu = testing::makeTarget("listed", "cpu", "cpu", {});
  ListedBackend both("listed", {cpu, npu, gpu1, gpu2});
  // gpu-1 wins over gpu-2 because it is listed first. The pairing runs one way: neither a gpu nor
  // a cpu gets a rival, and an npu without a gpu beside it gets none.
  EXPECT_EQ(both.rivalTarget(npu), gpu1);
  EXPECT_EQ(both.rivalTarget(gpu1), std::nullopt);
  EXPECT_EQ(both.rivalTarget(cpu), std::nullopt);
  ListedBackend npuOnly("listed", {cpu, npu});
  EXPECT_EQ(npuOnly.rivalTarget(npu), std::nullopt);
  EXPECT_FALSE(npuOnly.compiles(npu));
  EXPECT_FALSE(ListedBackend("listed", {}).available());
}

}  // namespace
}  // namespace zentrik
