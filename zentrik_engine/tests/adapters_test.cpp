// The ONNX Runtime, cuBLASLt and LiteRT adapters over the fake libraries that stand in for them.
// The fakes are loaded into the process first, so the library search finds them there (as it
// finds a library that an earlier search loaded); the ...From functions take any opened library,
// so the same checks can run against the real libraries.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/compact_json.h"
#include "cublaslt_backend.h"
#include "current_build_config.h"
#include "engine_fixture.h"
#include "base/errors.h"
#include "suite/hashing.h"
#include "litert_backend.h"
#include "native_library.h"
#include "ort_backend.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::Fake;
using testing::FakeTest;

// The ".invalid" top-level domain is reserved and never resolves, so a configuration built on this
// URL cannot reach a real host.
const char* kResultsUrl = "https://results.invalid/v1/submissions";

// Knobs are handed over in the map instead of being set in the process environment, so each test
// chooses its own and leaves nothing behind for the next one.
BuildConfig devConfig(std::map<std::string, std::string> environment = {}) {
  return BuildConfig(BuildEnv::dev, kResultsUrl, std::move(environment));
}

// The last argument supplies the build key: byte i holds the value i, giving the same key on every
// run. With it cacheKey() has a value, which the production test needs in order to compare the
// open options.
BuildConfig prodConfig(std::map<std::string, std::string> environment = {}) {
  return BuildConfig(BuildEnv::prod, kResultsUrl, std::move(environment), [] {
    uint8_t bytes[BuildKey::kSize];
    for (size_t i = 0; i < BuildKey::kSize; ++i) bytes[i] = static_cast<uint8_t>(i);
    return std::optional<BuildKey>(BuildKey(bytes));
  });
}

// The returned lookup holds its own copy of the folder, so it may outlive this call. It also
// checks the data folder it is asked about, so tests using it must open their adapter with
// "/data".
NvidiaDirLookup nvidiaAt(std::string folder) {
  return [folder](const BuildConfig&, const std::string& dataDir) -> std::optional<std::string> {
    EXPECT_EQ(dataDir, "/data");
    return folder;
  };
}

// Computed at run time because the folder of the test executable differs between build trees;
// expected documents must not spell it out.
std::string bundledDir() {
  return std::filesystem::path(bundleExecutable()).parent_path().string();
}

TEST(EpLibs, KnobItemsAreSplitAndTrimmed) {
  struct Case {
    std::optional<std::string> text;
    std::vector<EpLib> libs;
  };
  // Items are separated at ";" and then split at their first "=", so "a=b=c" gives the name "a"
  // and the path "b=c". Blanks, tabs and line feeds around both parts are dropped. An item without
  // "=", such as "c", yields nothing, while an empty name or an empty path is kept.
  const std::vector<Case> cases = {
      {" a = x.dll ; ;b=y;c", {{"a", "x.dll"}, {"b", "y"}}},
      {std::nullopt, {}},
      {"", {}},
      {";;", {}},
      {"=x", {{"", "x"}}},
      {"x=", {{"x", ""}}},
      {"a=b=c;\td = /opt/lib/d.so \n", {{"a", "b=c"}, {"d", "/opt/lib/d.so"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseEpLibs(c.text), c.libs) << c.text.value_or("(none)");
}

// The documents are compared as text, so key order and escaping count. An absent NVIDIA folder
// leaves its key out altogether, whereas "ep_libs" is written even when the list is empty.
// Non-ASCII characters stay as they are; quotes and backslashes are escaped.
TEST(ConfigurationDocuments, AreWrittenByteForByte) {
  EXPECT_EQ(compactJson(ortConfiguration("/app", std::nullopt, {})),
            R"({"bundled_dir":"/app","ep_libs":[]})");
  EXPECT_EQ(compactJson(ortConfiguration("/app dir/ü", "/store/nvidia/0123456789abcdef",
                                         {{"a", "C:\\x.dll"}, {"", "y\"z"}})),
            R"({"bundled_dir":"/app dir/ü","nvidia_dir":"/store/nvidia/0123456789abcdef",)"
            R"("ep_libs":[{"name":"a","path":"C:\\x.dll"},{"name":"","path":"y\"z"}]})");
  EXPECT_EQ(compactJson(cublasltConfiguration("/x/fake.so", "/nv")),
            R"({"fake_lib":"/x/fake.so","lib_dir":"/nv"})");
  EXPECT_EQ(compactJson(cublasltConfiguration(std::nullopt, "/nv")), R"({"lib_dir":"/nv"})");
  EXPECT_EQ(compactJson(cublasltConfiguration("/f", std::nullopt)), R"({"fake_lib":"/f"})");
}

TEST(OrtCompiles, OnlyTheProvidersThatCompileAhead) {
  // The provider name must match exactly, including case. A missing "ep" or one that is not a
  // string answers false and must not throw.
  const std::vector<std::pair<Json, bool>> cases = {
      {{{"ep", "QNNExecutionProvider"}}, true},
      {{{"ep", "OpenVINOExecutionProvider"}}, true},
      {{{"ep", "VitisAIExecutionProvider"}}, true},
      {{{"ep", "CUDAExecutionProvider"}}, false},
      {{{"ep", "qnnexecutionprovider"}}, false},
      {{{"ep", 1}}, false},
      {Json::object(), false},
  };
  for (const auto& [options, compiles] : cases) {
    Target target;
    target.options = options;
    EXPECT_EQ(ortCompiles(target), compiles) << options.dump();
  }
}

class OrtAdapter : public FakeTest {
 protected:
  OrtAdapter() : FakeTest(testing::ortFake()) {}
};

TEST_F(OrtAdapter, ConfiguresTheLibraryBeforeAnyDiscovery) {
  const BuildConfig config = devConfig({{"ZENTRIK_EP_LIBS", " a = x.dll ; ;b=y;c"}});
  std::unique_ptr<FfiBackend> backend = openOrtBackend(&config, "/data", nvidiaAt("/nv"));
  ASSERT_TRUE(backend);
  // The whole log is compared, which fixes the order: the interface version is checked first, then
  // the library is configured, and only then is it asked for its name. This check stands before
  // the later questions to the backend, as those may call the library again.
  EXPECT_EQ(fake_.callLog(),
            "zk_get_api_onnxruntime\nzk_abi_version\nzk_ort_configure\nzk_backend_name\n");
  EXPECT_EQ(
      fake_.lastConfigure(),
      compactJson(
          Json{{"bundled_dir", bundledDir()},
               {"nvidia_dir", "/nv"},
               {"ep_libs", {{{"name", "a"}, {"path", "x.dll"}}, {{"name", "b"}, {"path", "y"}}}}}));
  EXPECT_EQ(backend->name(), "onnxruntime");
  EXPECT_EQ(backend->format(), "onnx");
  EXPECT_EQ(compactJson(backend->openOptions()), R"({"data_dir":"/data"})");
  EXPECT_EQ(backend->targets().size(), 3u);
  EXPECT_GT(fake_.api.zk_fake_table_calls(), 0);
}

// The knob names a library, yet "ep_libs" stays empty. The empty lookup leaves "nvidia_dir" out.
TEST_F(OrtAdapter, AProductionBuildSendsItsCacheKeyAndIgnoresTheKnob) {
  const BuildConfig config = prodConfig({{"ZENTRIK_EP_LIBS", "a=x.dll"}});
  std::unique_ptr<FfiBackend> backend = openOrtBackend(&config, "/data", {});
  ASSERT_TRUE(backend);
  EXPECT_EQ(fake_.lastConfigure(), R"({"bundled_dir":")" + bundledDir() + R"(","ep_libs":[]})");
  // Stops the test here if there is no key, because the next lines dereference it.
  ASSERT_TRUE(config.cacheKey());
  EXPECT_EQ(compactJson(backend->openOptions()),
            R"({"data_dir":"/data","cache_key":")" + *config.cacheKey() + R"("})");

  // The run must be set before the load to appear in what the library receives. The options arrive
  // in a fixed order: the target's own, then the backend's open options, then the run. The loaded
  // model is closed at once, since only the recorded open request matters.
  backend->setRun("r");
  backend->load(testing::fakeVariant("identity"), testing::targetOf(*backend, "npu"))->close();
  EXPECT_EQ(Json::parse(fake_.lastOpen())["options"],
            R"({"ep":"FakeNPU","device_api":false,"provider_options":{},"data_dir":"/data",)"
            R"("cache_key":")" +
                *config.cacheKey() + R"(","run":"r"})");
}

// A version mismatch gives an empty pointer, not an exception, and the log ends at the version
// check: nothing is sent to a library whose interface is not the expected one.
TEST_F(OrtAdapter, ALibraryOfAnotherInterfaceVersionIsNotUsed) {
  fake_.api.zk_fake_set_abi_version(3);
  const BuildConfig config = devConfig();
  EXPECT_FALSE(openOrtBackend(&config, "/data", nvidiaAt("/nv")));
  EXPECT_EQ(fake_.lastConfigure(), "<null>");
  EXPECT_EQ(fake_.callLog(), "zk_get_api_onnxruntime\nzk_abi_version\n");
}

// This library lacks the configure export, and the ONNX Runtime adapter then skips that step and
// still yields a backend. No fixture is used, so the fake is reset by hand to start with an empty
// log.
TEST(OrtAdapterWithoutConfiguration, ALibraryWithoutTheExportIsNotConfigured) {
  Fake& fake = testing::symbolFake();
  fake.api.zk_fake_reset();
  const BuildConfig config = devConfig();
  std::unique_ptr<FfiBackend> backend = ortBackendFrom(fake.native(), &config, "/data", {});
  ASSERT_TRUE(backend);
  EXPECT_EQ(fake.callLog(), "zk_abi_version\nzk_backend_name\n");
}

class CublasltAdapter : public FakeTest {
 protected:
  CublasltAdapter() : FakeTest(testing::cublasltFake()) {}
};

TEST_F(CublasltAdapter, IsConfiguredOnlyWithSomethingToSay) {
  struct Case {
    const char* what;
    BuildConfig config;
    NvidiaDirLookup nvidia;
    std::string sent;  // "<null>": not configured
  };
  const std::vector<Case> cases = {
      {"nothing to say", devConfig(), {}, "<null>"},
      {"no verified folder", devConfig(),
       [](const BuildConfig&, const std::string&) { return std::optional<std::string>(); },
       "<null>"},
      {"test library and folder", devConfig({{"ZENTRIK_CUBLAS_FAKE", "/x/fake.so"}}),
       nvidiaAt("/nv"), R"({"fake_lib":"/x/fake.so","lib_dir":"/nv"})"},
      {"test library",
       devConfig({{"ZENTRIK_CUBLAS_FAKE", "/x/fake.so"}}),
       {},
       R"({"fake_lib":"/x/fake.so"})"},
      {"production ignores the knob",
       prodConfig({{"ZENTRIK_CUBLAS_FAKE", "/x/fake.so"}}),
       {},
       "<null>"},
      {"production with a folder", prodConfig(), nvidiaAt("/nv"), R"({"lib_dir":"/nv"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fake; without the reset, a case that sends nothing would still see the
    // document of the case before it.
    fake_.api.zk_fake_reset();
    std::unique_ptr<FfiBackend> backend = openCublasltBackend(c.config, "/data", c.nvidia);
    ASSERT_TRUE(backend);
    EXPECT_EQ(fake_.lastConfigure(), c.sent);
    // Configuration comes before anything else the backend asks.
    const std::string log = fake_.callLog();
    // One comparison covers both outcomes: when the configure call is not in the log, find returns
    // npos, the largest size_t, which is never less than another position, so the result is false
    // as "<null>" requires.
    EXPECT_EQ(log.find("zk_cublaslt_configure") < log.find("zk_backend_name"), c.sent != "<null>");
    EXPECT_EQ(backend->name(), "cublaslt");
    EXPECT_EQ(backend->format(), "cublaslt");
    EXPECT_EQ(compactJson(backend->openOptions()), R"({"data_dir":"/data"})");
    EXPECT_TRUE(backend->compiles(backend->targets().at(0)));
  }
}

// The knob is set so that a configuration would be due; "<null>" therefore shows that the version
// check comes first.
TEST_F(CublasltAdapter, ALibraryOfAnotherInterfaceVersionIsNotUsed) {
  fake_.api.zk_fake_set_abi_version(1);
  EXPECT_FALSE(openCublasltBackend(devConfig({{"ZENTRIK_CUBLAS_FAKE", "/f"}}), "/data", {}));
  EXPECT_EQ(fake_.lastConfigure(), "<null>");
}

// Unlike the ONNX Runtime adapter, this one throws when it has something to send and the export is
// missing, and the message must name that export.
TEST(CublasltAdapterWithoutConfiguration, AConfigurationDueWithoutTheExportIsALookupError) {
  Fake& fake = testing::tableFake();
  const BuildConfig config = devConfig({{"ZENTRIK_CUBLAS_FAKE", "/f"}});
  try {
    cublasltBackendFrom(fake.native(), config, "/data", {});
    ADD_FAILURE() << "configured";
  } catch (const SymbolLookupError& e) {
    EXPECT_NE(std::string(e.what()).find("'zk_cublaslt_configure'"), std::string::npos);
  }
  // Nothing to configure: the export is not needed.
  EXPECT_TRUE(cublasltBackendFrom(fake.native(), devConfig(), "/data", {}));
}

TEST(VerifiedNvidiaFolder, ReachesBothAdaptersOnlyWhenEveryPinMatchesInASlimBuild) {
  const std::string lt = "cuBLASLt stand-in", rt = "CUDA runtime stand-in";
  const NvidiaPins pins = {{"libcublasLt.so.13", sha256Hex(lt)}, {"libcudart.so.13", sha256Hex(rt)}};
  const NvidiaDirLookup lookup = verifiedNvidiaDirLookup(pins);
  const std::string note =
      "NVIDIA library libcublasLt.so.13 did not match its pin; download it again";
  struct Case {
    const char* what;
    bool slim;
    std::map<std::string, std::string> files;  // written into the NVIDIA folder
    bool handed;                               // the folder reaches both libraries
    bool noted;                                // the note is added to nvidiaProblems()
  };
  // An altered file and an absent one both withhold the whole folder, even though the other file
  // is intact, but only the altered one leaves a note and is deleted.
  const std::vector<Case> cases = {
      {"complete and matching", true, {{"libcublasLt.so.13", lt}, {"libcudart.so.13", rt}}, true,
       false},
      {"one file altered", true, {{"libcublasLt.so.13", "altered"}, {"libcudart.so.13", rt}},
       false, true},
      {"one file absent", true, {{"libcudart.so.13", rt}}, false, false},
      {"not a slim build", false, {{"libcublasLt.so.13", lt}, {"libcudart.so.13", rt}}, false,
       false},
  };
  Fake& cublaslt = testing::cublasltFake();
  Fake& ort = testing::ortFake();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::zentrik::testing::TempDir data;  // a data folder of its own: answers are kept per folder
    // The store folder is named after the first 16 characters of the pin list's hash, so a
    // different list leads to a different folder.
    const std::string folder =
        data.path() + "/store/nvidia/" + nvidiaListSha(pins)->substr(0, 16);
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : c.files)
      ::zentrik::testing::writeBytes(folder + "/" + name, bytes);
    const BuildConfig config = c.slim ? devConfig({{"ZENTRIK_SLIM", "1"}}) : devConfig();
    // Notes add up over the process, so each case measures growth from this count. Both adapters
    // use the same lookup below, yet an altered file must add just one note.
    const size_t notes = nvidiaProblems().size();

    cublaslt.api.zk_fake_reset();
    ort.api.zk_fake_reset();
    ASSERT_TRUE(openCublasltBackend(config, data.path(), lookup));
    ASSERT_TRUE(openOrtBackend(&config, data.path(), lookup));
    // Spliced in between "bundled_dir" and "ep_libs", the place the key has in the document; empty
    // when the folder is withheld.
    const std::string nvidia = c.handed ? R"(,"nvidia_dir":")" + folder + R"(")" : "";
    EXPECT_EQ(cublaslt.lastConfigure(), c.handed ? R"({"lib_dir":")" + folder + R"("})" : "<null>");
    EXPECT_EQ(ort.lastConfigure(),
              R"({"bundled_dir":")" + bundledDir() + R"(")" + nvidia + R"(,"ep_libs":[]})");

    const std::vector<std::string> problems = nvidiaProblems();
    // An assertion rather than an expectation, so that back() below is not reached with an
    // unexpected list.
    ASSERT_EQ(problems.size(), notes + (c.noted ? 1 : 0));
    if (c.noted) {
      EXPECT_EQ(problems.back(), note);
      EXPECT_FALSE(std::filesystem::exists(folder + "/libcublasLt.so.13"));  // fetched again
    }
    EXPECT_EQ(nvidiaLoadedAtStart(data.path()), c.handed);
  }
}

TEST(LiteRtAdapter, MakesATfliteBackendThatNeverCompiles) {
  Fake& fake = testing::symbolFake();
  std::unique_ptr<FfiBackend> backend = liteRtBackendFrom(fake.native(), "/data");
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->format(), "tflite");
  // No configuration is passed to this adapter, so the expected key comes from the build running
  // the tests: present when that build has one, left out otherwise.
  Json expected = {{"data_dir", "/data"}};
  if (std::optional<std::string> key = currentBuildConfig().cacheKey())
    expected["cache_key"] = *key;
  EXPECT_EQ(backend->openOptions(), expected);
  for (const Target& target : backend->targets()) EXPECT_FALSE(backend->compiles(target));
}

}  // namespace
}  // namespace zentrik
