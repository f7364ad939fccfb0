// Discovery through the shared library with the test library standing in for the driver:
// naming, precisions, versions, failing calls, missing entry points and the configuration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cublaslt_test_support.h"

namespace zk {
namespace {

using nlohmann::json;
using testing::fake_library;
using testing::quoted;
using testing::run_driver;
using testing::run_with_fake;

// `more` is pasted in after the adapter key, so it must bring its own leading comma, as in
// `,"cc":[8,9]`. The model and key are inserted without escaping and must not contain quotes or
// backslashes.
std::string device(const std::string& model, int pci_id, const std::string& adapter_key,
                   const std::string& more = "") {
  return R"({"model":")" + model + R"(","pci_id":)" + std::to_string(pci_id) +
         R"(,"adapter_key":")" + adapter_key + "\"" + more + "}";
}

// Here `more` lands after the closing bracket of the list, so it adds top-level settings such as
// `,"cuda_version":12080` rather than settings of one device. It too starts with a comma. An empty
// list gives `{"devices":[]}`.
std::string devices(const std::vector<std::string>& list, const std::string& more = "") {
  std::string out = R"({"devices":[)";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]" + more + "}";
}

// Collects one text per target, in target order, from t[outer] or, when `inner` is given, from
// t[outer][inner]. A missing member makes at() throw, which fails the test instead of yielding a
// shorter list.
std::vector<std::string> field(const json& targets, const char* outer,
                               const char* inner = nullptr) {
  std::vector<std::string> out;
  for (const json& t : targets) out.push_back(inner ? t.at(outer).at(inner) : t.at(outer));
  return out;
}

using Texts = std::vector<std::string>;

// The expected numbers in the keys are PCI ids in decimal: 0x1abc is 6844 and 0x1234 is 4660. The
// ids keep the same value in hexadecimal. A "#n" suffix is expected on ids and names only where
// the same model sits behind different adapter keys.
TEST(CublasltDiscovery, NamesCardsAndKeysAsTheExamplesShow) {
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    Texts keys, ids, names;
  };
  // Targets are expected in adapter key order, not in the order configured. In the case with two
  // pairs the list is d3, d0, d2, d1, yet the first target is Model A at d0, then B at d1, A at d2
  // and B at d3. Three devices sharing one adapter key get distinct target keys but identical ids
  // and names, without a suffix.
  const std::vector<Case> cases = {
      {"one card",
       {device("Model A", 0x1234, "d0")},
       {"gpu"},
       {"pci-10de-1234"},
       {"Model A (cuBLASLt)"}},
      {"two identical cards",
       {device("Model A", 0x1234, "d0"), device("Model A", 0x1234, "d1")},
       {"gpu", "gpu-2"},
       {"pci-10de-1234#1", "pci-10de-1234#2"},
       {"Model A (cuBLASLt) #1", "Model A (cuBLASLt) #2"}},
      {"two models",
       {device("Model A", 0x1234, "d0"), device("Model B", 0x1abc, "d1")},
       {"gpu", "gpu-6844"},
       {"pci-10de-1234", "pci-10de-1abc"},
       {"Model A (cuBLASLt)", "Model B (cuBLASLt)"}},
      {"two pairs, ordinals out of adapter order",
       {device("Model B", 0x1abc, "d3"), device("Model A", 0x1234, "d0"),
        device("Model A", 0x1234, "d2"), device("Model B", 0x1abc, "d1")},
       {"gpu", "gpu-6844", "gpu-2", "gpu-2-6844"},
       {"pci-10de-1234#1", "pci-10de-1abc#1", "pci-10de-1234#2", "pci-10de-1abc#2"},
       {"Model A (cuBLASLt) #1", "Model B (cuBLASLt) #1", "Model A (cuBLASLt) #2",
        "Model B (cuBLASLt) #2"}},
      {"three devices behind one adapter key",
       {device("Model A", 0x1234, "k"), device("Model A", 0x1234, "k"),
        device("Model A", 0x1234, "k")},
       {"gpu", "gpu-4660", "gpu-4660-2"},
       {"pci-10de-1234", "pci-10de-1234", "pci-10de-1234"},
       {"Model A (cuBLASLt)", "Model A (cuBLASLt)", "Model A (cuBLASLt)"}},
      {"identical pair and a third card",
       {device("Model A", 0x1234, "d0"), device("Model A", 0x1234, "d1"),
        device("Model B", 0x1abc, "d2")},
       {"gpu", "gpu-2", "gpu-6844"},
       {"pci-10de-1234#1", "pci-10de-1234#2", "pci-10de-1abc"},
       {"Model A (cuBLASLt) #1", "Model A (cuBLASLt) #2", "Model B (cuBLASLt)"}},
      {"an unidentified device is left out",
       {device("Model A", 0x1234, "d0", R"(,"identified":false)"), device("Model B", 0x1abc, "d1")},
       {"gpu"},
       {"pci-10de-1abc"},
       {"Model B (cuBLASLt)"}},
  };
  for (const Case& c : cases) {
    // Asking for the targets twice in one process lets the two documents be compared with each
    // other before the first is parsed.
    const testing::DriverRun run = run_with_fake({"targets", "targets"}, devices(c.devices));
    const Texts docs = run.all("targets");
    // This has to be an ASSERT, since the next lines index both documents.
    ASSERT_EQ(docs.size(), 2u) << c.what;
    EXPECT_EQ(docs[0], docs[1]) << c.what;  // byte-identical at every call
    const json targets = json::parse(docs[0]);
    EXPECT_EQ(field(targets, "key"), c.keys) << c.what;
    EXPECT_EQ(field(targets, "device", "id"), c.ids) << c.what;
    EXPECT_EQ(field(targets, "name"), c.names) << c.what;
  }
}

// The first device covers blanks, which are kept: the two at the end of the model plus the one
// before "(cuBLASLt)" make three in the name. The second covers failing attribute queries: it has
// capability 8.6, which otherwise brings tf32, but is expected without it and as a "dgpu". Its
// null uuid does not keep it off the list.
TEST(CublasltDiscovery, DescribesEachDevice) {
  const std::string config = devices(
      {device("Model A  ", 0x2684, "d0", R"(,"cc":[8,9],"integrated":true)"),
       device("Model B", 0x1abc, "d1", R"(,"cc":[8,6],"attributes_fail":true,"uuid":null)")});
  const testing::DriverRun run = run_with_fake({"targets"}, config);
  // The whole text is compared, so the order of members and the lack of blanks are part of what is
  // checked.
  EXPECT_EQ(run.one("targets"),
            R"x([{"key":"gpu","role":"gpu","name":"Model A   (cuBLASLt)","vendor":"NVIDIA",)x"
            R"x("precisions":["fp16","bf16","tf32","fp8","a8w8"],"options":{},)x"
            R"x("device":{"kind":"igpu","model":"Model A  ","id":"pci-10de-2684"}},)x"
            R"x({"key":"gpu-6844","role":"gpu","name":"Model B (cuBLASLt)","vendor":"NVIDIA",)x"
            R"x("precisions":["fp16","bf16","a8w8"],"options":{},)x"
            R"x("device":{"kind":"dgpu","model":"Model B","id":"pci-10de-1abc"}}])x");
}

// The cases sit on the edges of the ranges: tf32 appears from 8.0 on, while fp8 appears at 8.9, is
// still there at 12.0 and is gone at 13.0.
TEST(CublasltDiscovery, PrecisionsFollowTheComputeCapability) {
  const std::vector<std::pair<std::string, Texts>> cases = {
      {"[7,5]", {"fp16", "bf16", "a8w8"}},
      {"[8,0]", {"fp16", "bf16", "tf32", "a8w8"}},
      {"[8,6]", {"fp16", "bf16", "tf32", "a8w8"}},
      {"[8,9]", {"fp16", "bf16", "tf32", "fp8", "a8w8"}},
      {"[9,0]", {"fp16", "bf16", "tf32", "fp8", "a8w8"}},
      {"[12,0]", {"fp16", "bf16", "tf32", "fp8", "a8w8"}},
      {"[13,0]", {"fp16", "bf16", "tf32", "a8w8"}},
  };
  // All cases share one driver run, one device for each. PCI ids from 0x100 and adapter keys d0 to
  // d6 rise with the index, so target i belongs to case i. Keys beyond d9 might no longer sort in
  // that order.
  std::vector<std::string> list;
  for (size_t i = 0; i < cases.size(); ++i)
    list.push_back(device("M" + std::to_string(i), 0x100 + static_cast<int>(i),
                          "d" + std::to_string(i), ",\"cc\":" + cases[i].first));
  const json targets = json::parse(run_with_fake({"targets"}, devices(list)).one("targets"));
  ASSERT_EQ(targets.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(targets[i].at("precisions").get<Texts>(), cases[i].second) << cases[i].first;
}

// Being listed and being available are separate. The 12.8 driver still yields a target although it
// is reported as unavailable, and a failing version query only drops the "cuda_driver" member. A
// failing cuInit drops that member as well, while a failing device count keeps it.
TEST(CublasltDiscovery, AvailabilityAndVersionsFollowTheDriver) {
  struct Case {
    const char* what;
    std::string config;
    std::string available, targets_begin, versions;
  };
  const std::string one = device("Model A", 0x1234, "d0");
  // A cuda_version of 12080 reads as major 12080 / 1000 = 12 and minor 80 / 10 = 8, hence "12.8"
  // in both the reason and the versions.
  const std::vector<Case> cases = {
      {"CUDA 13", devices({one}), "1 (none)", R"([{"key":"gpu")",
       R"({"cublaslt":"13.1.0","cuda_driver":"13.0"})"},
      {"CUDA 12.8", devices({one}, R"(,"cuda_version":12080)"),
       R"(0 {"reason":"needs an NVIDIA driver with CUDA 13; this one reports 12.8"})",
       R"([{"key":"gpu")", R"({"cublaslt":"13.1.0","cuda_driver":"12.8"})"},
      {"a failing version query", devices({one}, R"(,"version_fails":true)"), "1 (none)",
       R"([{"key":"gpu")", R"({"cublaslt":"13.1.0"})"},
      {"no identified device", devices({device("Model A", 0x1234, "d0", R"(,"identified":false)")}),
       R"(0 {"reason":"no NVIDIA GPU could be identified"})", "[]",
       R"({"cublaslt":"13.1.0","cuda_driver":"13.0"})"},
      {"no device", devices({}), R"(0 {"reason":"no NVIDIA GPU could be identified"})", "[]",
       R"({"cublaslt":"13.1.0","cuda_driver":"13.0"})"},
      {"failing device count",
       devices({one}, R"(,"fail":[{"call":"cuDeviceGetCount","code":999}])"),
       R"(0 {"reason":"no NVIDIA GPU could be identified"})", "[]",
       R"({"cublaslt":"13.1.0","cuda_driver":"13.0"})"},
      {"failing cuInit", devices({one}, R"(,"fail":[{"call":"cuInit","code":100}])"),
       R"(0 {"reason":"no usable NVIDIA GPU"})", "[]", R"({"cublaslt":"13.1.0"})"},
  };
  for (const Case& c : cases) {
    const testing::DriverRun run = run_with_fake({"available", "targets", "versions"}, c.config);
    EXPECT_EQ(run.one("available"), c.available) << c.what;
    // rfind with position 0 tests for a prefix. Only the start is compared because the full
    // description of a target is checked in DescribesEachDevice.
    EXPECT_EQ(run.one("targets").rfind(c.targets_begin, 0), 0u) << c.what << run.one("targets");
    EXPECT_EQ(run.one("versions"), c.versions) << c.what;
  }
}

// Each run below is a process of its own, so a failed load in one cannot carry over to the next.
TEST(CublasltDiscovery, FailedLoadsAreReportedAgainAndNeverRetried) {
  const std::string fake = fake_library();
  // cuInit fails: the same text at every call, also after the test library is configured again.
  const testing::DriverRun init =
      run_with_fake({"available", "configure", "{\"fake_lib\":" + quoted(fake) + "}", "available",
                     "open", "gpu", R"({"precision":"fp16"})", "{}"},
                    R"({"fail":[{"call":"cuInit","code":100}]})");
  // The two answers stand on either side of the second configure command, so equal texts show that
  // configuring again did not change the outcome.
  EXPECT_EQ(init.all("available"), (Texts{R"(0 {"reason":"no usable NVIDIA GPU"})",
                                          R"(0 {"reason":"no usable NVIDIA GPU"})"}));
  // An open reports the bare reason, without the "0" and the JSON object that "available" wraps
  // around it.
  EXPECT_EQ(init.one("open error"), "no usable NVIDIA GPU");

  // A required driver entry missing.
  const testing::DriverRun sync =
      run_with_fake({"available", "targets"}, "{}", "zkfake_cuda_no_sync");
  EXPECT_EQ(sync.one("available"), R"(0 {"reason":"missing symbol cuStreamSynchronize"})");
  EXPECT_EQ(sync.one("targets"), "[]");

  // cuBLASLt's entries missing: discovery works; every open names the first missing entry.
  const testing::DriverRun lt =
      run_with_fake({"available", "versions", "open", "gpu", R"({"precision":"fp16"})", "{}",
                     "open", "gpu", R"({"precision":"fp16"})", "{}"},
                    "{}", "zkfake_cuda_no_cublaslt");
  // Availability depends on the driver alone here: it stays "1" although both opens in the same
  // process fail.
  EXPECT_EQ(lt.one("available"), "1 (none)");
  // The "cublaslt" member is absent rather than empty when the library's entries cannot be found.
  EXPECT_EQ(lt.one("versions"), R"({"cuda_driver":"13.0"})");
  EXPECT_EQ(lt.all("open error"),
            (Texts{"missing symbol cublasLtCreate", "missing symbol cublasLtCreate"}));

  // A driver without the optional entries loads and identifies through the test library.
  EXPECT_EQ(run_with_fake({"available"}, "{}", "zkfake_cuda_no_optional").one("available"),
            "1 (none)");
}

// These cases call run_driver directly, because run_with_fake would put its own configure command
// in front and hide the effect of the one under test.
TEST(CublasltDiscovery, ConfigurationCases) {
  const std::string fake = fake_library();
  const std::string named = "{\"fake_lib\":" + quoted(fake) + "}";
  const std::string no_driver = R"(0 {"reason":"no NVIDIA driver"})";
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    std::string available;
  };
  // Each command list is a sequence of configure steps, and the last one that parses counts: text
  // that is not JSON leaves the earlier setting, while valid JSON without a usable fake_lib
  // removes it. In the last case "available" has already triggered the load, so clearing the
  // settings afterwards comes too late.
  const std::vector<Case> cases = {
      {"the test library", {"configure", named}, "1 (none)"},
      {"a text that is not JSON changes nothing",
       {"configure", named, "configure", "not json"},
       "1 (none)"},
      {"null clears both settings", {"configure", named, "configure-null"}, no_driver},
      {"a document without fake_lib clears it", {"configure", named, "configure", "{}"}, no_driver},
      {"an array clears it", {"configure", named, "configure", "[1]"}, no_driver},
      {"the first of two members decides, not a string",
       {"configure", "{\"fake_lib\":5,\"fake_lib\":" + quoted(fake) + "}"},
       no_driver},
      {"the first of two members decides, a string",
       {"configure", "{\"fake_lib\":" + quoted(fake) + ",\"fake_lib\":5}"},
       "1 (none)"},
      {"a path that does not load",
       {"configure", R"({"fake_lib":"/nonexistent/lib.so"})"},
       no_driver},
      {"configured after the load changes nothing",
       {"configure", named, "available", "configure-null"},
       "1 (none)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> commands = c.commands;
    commands.push_back("available");
    // ZKFAKE_LIB is set in every case, so a "no NVIDIA driver" answer shows that the variable
    // alone does not select the test library.
    const testing::DriverRun run = run_driver(commands, {{"ZKFAKE_LIB", fake}});
    // The last answer is taken because the final case asks for availability twice.
    EXPECT_EQ(run.all("available").back(), c.available) << c.what;
  }
}

// Two identical cards are configured so that the result also shows the numbering, which needs the
// complete device list.
TEST(CublasltDiscovery, ConcurrentFirstCallsLoadOnce) {
  const std::string config =
      devices({device("Model A", 0x1234, "d0"), device("Model A", 0x1234, "d1")});
  const testing::DriverRun run = run_with_fake({"concurrent", "16"}, config);
  const std::string result = run.one("concurrent");
  // The text after "same" has the form of an ordinary "available" answer followed by the targets
  // document.
  EXPECT_EQ(result.rfind("same 1 (none) [{\"key\":\"gpu\"", 0), 0u) << result;
  EXPECT_NE(result.find("\"key\":\"gpu-2\""), std::string::npos) << result;
}

}  // namespace
}  // namespace zk
