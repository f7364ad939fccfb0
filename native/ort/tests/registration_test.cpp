// The provider-library registration over a scripted catalog and a recording registrar: the
// sources, their order, their error texts, and the configuration that steers them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <system_error>
#include <tuple>

#include "file_search.h"
#include "ort_test_support.h"
#include "provider_registration.h"
#include "test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using testing::FakeCatalog;
using testing::make_file;
using testing::nested;
using testing::RecordingRegistrar;
using Strings = std::vector<std::string>;

// One registration run over a configuration document and a catalog.
struct Registration {
  // The state takes part in one run only: once that run has been made, even one that ended in an
  // exception, a further call registers nothing. Each scenario therefore needs a fresh object.
  ProviderRegistration state;
  FakeCatalog catalog;
  RecordingRegistrar recorder;

  // The document has to be stored before the run, since one stored afterwards changes nothing. A
  // test that needs other services, or several documents, makes these two calls itself.
  void go(const std::string& config) {
    store_config(state, config.c_str());
    register_plugin_providers(state, testing::recorded_services(catalog, recorder));
  }
  // Lists attempts in call order, including those the registrar refused, so a failed library
  // appears here but not in `registered_providers`. An entry with neither a name nor a path shows
  // up as "=".
  Strings registered_paths() const {
    Strings paths;
    for (const auto& [name, path] : recorder.calls) paths.push_back(name + "=" + path);
    return paths;
  }
};

// Adds the quotes but escapes nothing, so the path must hold no quote or backslash, or the
// document would no longer parse as intended.
std::string json_text(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

TEST(CatalogStep, RegistersReadyProvidersAndReportsCatalogFailures) {
  Registration run;
  // Result codes are reported as unsigned 32-bit hex: -2147467259 + 4294967296 = 2147500037, which
  // is 0x80004005.
  run.catalog.enum_result = -2147467259;  // some providers were listed before the failure
  // Only Acme and Broken reach the registrar. Late is reported because its own result is a failure
  // (-2147024894 is 0x80070002), while the NvTensorRTRTX entry, the nameless one, the one with
  // size -1 and the one without a path are passed over with no error text.
  run.catalog.entries = {
      {"AcmeExecutionProvider", "/opt/acme/libacme.so"},
      {"NvTensorRTRTXExecutionProvider", "/opt/nv/libtrt.so"},
      {"", "/opt/x/libx.so"},
      {"LateExecutionProvider", "/opt/late/liblate.so", 0, -2147024894},
      {"SizeExecutionProvider", "/opt/size/libsize.so", -1},
      {"NoPathExecutionProvider", ""},
      {"BrokenExecutionProvider", "/opt/broken/libbroken.so"},
  };
  run.recorder.failures["BrokenExecutionProvider"] = "cannot load /opt/broken/libbroken.so";
  run.go("{}");
  EXPECT_EQ(run.registered_paths(), (Strings{"AcmeExecutionProvider=/opt/acme/libacme.so",
                                             "BrokenExecutionProvider=/opt/broken/libbroken.so"}));
  // Broken was attempted but refused, so it leaves an error text and no registered name.
  EXPECT_EQ(run.state.registered_providers, (Strings{"AcmeExecutionProvider"}));
  // The catalog's messages are kept as the runtime gave them.
  EXPECT_EQ(run.state.registration_errors,
            (Strings{"Windows ML: enumeration failed (0x80004005)",
                     "LateExecutionProvider: not ready (0x80070002)",
                     "BrokenExecutionProvider: cannot load /opt/broken/libbroken.so"}));
}

TEST(CatalogStep, ACatalogThatCannotOpenEndsTheStepOnly) {
  // The catalog counts as unavailable in two ways: a failing result, or a successful result with
  // nothing opened. The second still yields an error text, with code 0x00000000.
  for (auto [result, opened, text] :
       {std::tuple{-2147221164, true, "Windows ML: catalog unavailable (0x80040154)"},
        std::tuple{0, false, "Windows ML: catalog unavailable (0x00000000)"}}) {
    Registration run;
    run.catalog.create_result = result;
    run.catalog.opened = opened;
    // This entry must not come through. Only Lib from the configuration registers, which shows
    // that the later sources still run.
    run.catalog.entries = {{"AcmeExecutionProvider", "/opt/acme/libacme.so"}};
    run.go(R"({"ep_libs":[{"name":"Lib","path":"/opt/lib.so"}]})");
    EXPECT_EQ(run.state.registration_errors, (Strings{text}));
    EXPECT_EQ(run.state.registered_providers, (Strings{"Lib"}));
  }
}

TEST(CatalogStep, ThePlatformCatalogOffersNothing) {
  Registration run;
  // Uses the platform's own catalog in place of the scripted one but keeps the recording
  // registrar, so anything it offered would appear in `recorder.calls`.
  RegistrationServices services = testing::recorded_services(platform_ep_catalog(), run.recorder);
  register_plugin_providers(run.state, services);
  EXPECT_TRUE(run.recorder.calls.empty());
  EXPECT_TRUE(run.state.registration_errors.empty());
}

// The sources run in the order catalog, bundled folder, search roots, `ep_libs`. A name that has
// been registered is skipped in every later source.
TEST(RegistrationRun, EarlierSourcesWinAndNamesRegisterOnce) {
  zentrik::testing::TempDir dir;
  const fs::path app = dir.path() + "/app";
  const fs::path root1 = dir.path() + "/root1";
  const fs::path root2 = dir.path() + "/root2";
  make_file(app / "libonnxruntime_providers_qnn.so");
  // The order of the roots outweighs depth: this copy two folders down in root1 is chosen over the
  // one a single folder down in root2.
  make_file(nested(root1, 2) / "libonnxruntime_providers_openvino.so");
  make_file(nested(root1, 3) / "libonnxruntime_providers_qnn.so");
  make_file(nested(root2, 1) / "libonnxruntime_providers_openvino.so");
  make_file(root2 / "libonnxruntime_providers_qnn.so");

  Registration run;
  run.catalog.entries = {{"CatalogExecutionProvider", "/opt/catalog/libcat.so"}};
  // The 7 among the roots is not a string and is skipped. The last library has no name and a path
  // of the wrong kind, so both read as empty, yet it is still handed to the registrar and recorded
  // as "=".
  run.go("{\"bundled_dir\":" + json_text(app) + ",\"search_roots\":[7," + json_text(root1) + "," +
         json_text(root2) +
         "],\"ep_libs\":[{\"name\":\"CatalogExecutionProvider\",\"path\":\"/x/libc.so\"},"
         "{\"name\":\"OpenVINOExecutionProvider\",\"path\":\"/x/libov.so\"},"
         "{\"name\":\"ExtraExecutionProvider\",\"path\":\"/x/libextra.so\"},{\"path\":3}]}");
  EXPECT_EQ(run.registered_paths(),
            (Strings{"CatalogExecutionProvider=/opt/catalog/libcat.so",
                     "QNNExecutionProvider=" + (app / "libonnxruntime_providers_qnn.so").string(),
                     "OpenVINOExecutionProvider=" +
                         (nested(root1, 2) / "libonnxruntime_providers_openvino.so").string(),
                     "ExtraExecutionProvider=/x/libextra.so", "="}));
  // The application folder's QNN library runs with the HTP backend beside it.
  EXPECT_EQ(run.state.extra_provider_options,
            (ExtraProviderOptions{
                {"QNNExecutionProvider", {{"backend_path", (app / "libQnnHtp.so").string()}}}}));
}

TEST(RegistrationRun, FailedLibrariesAreReportedWithoutTheirFolders) {
  Registration run;
  // The message mixes a Windows path, a POSIX path and an empty pair of quotes. Each path is cut
  // to its file name, while the quotes and the remaining text stay as they were.
  run.recorder.failures["OpenVINOExecutionProvider"] =
      "LoadLibrary failed with error 126 \"\" when trying to load "
      "\"C:\\Users\\me\\eps\\onnxruntime_providers_openvino.dll\" (needs '/opt/x/libfoo.so')";
  // This path has no quotes around it, so the shortening cannot depend on them to find where a
  // path begins.
  run.recorder.failures["Second"] = "cannot open /home/me/secret/libsecond.so";
  run.go(R"({"ep_libs":[{"name":"OpenVINOExecutionProvider",)"
         R"("path":"C:\\Users\\me\\eps\\onnxruntime_providers_openvino.dll"},)"
         R"({"name":"Second","path":"/home/me/secret/libsecond.so"},)"
         R"({"name":"Second","path":"/home/me/secret/libsecond.so"}]})");
  EXPECT_TRUE(run.state.registered_providers.empty());
  // A failed name is not registered, so a later entry of it is tried again.
  EXPECT_EQ(run.state.registration_errors,
            (Strings{"OpenVINOExecutionProvider: LoadLibrary failed with error 126 \"\" when "
                     "trying to load \"onnxruntime_providers_openvino.dll\" (needs 'libfoo.so')",
                     "Second: cannot open libsecond.so", "Second: cannot open libsecond.so"}));
}

TEST(SearchRoots, LibrariesAreFoundSixFolderLevelsDeep) {
  zentrik::testing::TempDir dir;
  const fs::path root = dir.path();
  // Each file sits below a first folder named for it: "qnn/d1/.../d5/<file>" is six levels deep.
  make_file(nested(root / "ov", 6) / "libonnxruntime_providers_openvino.so");
  make_file(nested(root / "qnn", 5) / "libonnxruntime_providers_qnn.so");
  // The backend lies in another branch than the provider library, so it has to be found by a
  // search of the root and not by looking beside the library.
  make_file(nested(root / "htp", 5) / "libQnnHtp.so");
  Registration run;
  run.go("{\"search_roots\":[" + json_text(root) + "]}");
  EXPECT_EQ(run.state.registered_providers, (Strings{"QNNExecutionProvider"}));
  EXPECT_EQ(
      run.state.extra_provider_options.at("QNNExecutionProvider"),
      (ProviderOptions{{"backend_path", (nested(root / "htp", 5) / "libQnnHtp.so").string()}}));

  // With no HTP library to be found, QNN still registers, but no options entry is made for it, not
  // even an empty one.
  Registration without_htp;
  zentrik::testing::TempDir other;
  make_file(fs::path(other.path()) / "libonnxruntime_providers_qnn.so");
  without_htp.go("{\"search_roots\":[" + json_text(other.path()) + "]}");
  EXPECT_EQ(without_htp.state.registered_providers, (Strings{"QNNExecutionProvider"}));
  EXPECT_TRUE(without_htp.state.extra_provider_options.empty());
}

TEST(FileSearch, DepthOrderAndLinks) {
  zentrik::testing::TempDir dir;
  const fs::path root = dir.path();
  // A root that does not exist gives an empty path and does not throw.
  EXPECT_EQ(find_file_below(root / "missing", "lib.so", 6), fs::path());
  make_file(root / "plain.txt");
  // A root that is itself a file gives nothing, even when its own name is the one sought.
  EXPECT_EQ(find_file_below(root / "plain.txt", "plain.txt", 6), fs::path());

  make_file(nested(root / "a", 5) / "lib.so");  // six folder levels below the root
  EXPECT_EQ(find_file_below(root, "lib.so", 6), nested(root / "a", 5) / "lib.so");
  // The limit counts folder levels below the root: the file is at level six, so a limit of five
  // stops just short of it.
  EXPECT_EQ(find_file_below(root, "lib.so", 5), fs::path());
  // Names are compared with their case.
  EXPECT_EQ(find_file_below(root, "LIB.so", 6), fs::path());
  // A depth of 0 still covers the files directly in the root.
  EXPECT_EQ(find_file_below(root, "plain.txt", 0), root / "plain.txt");

  // A linked folder is not entered, and a folder that cannot be opened is passed over.
  zentrik::testing::TempDir elsewhere;
  make_file(fs::path(elsewhere.path()) / "linked.so");
  fs::create_directory_symlink(elsewhere.path(), root / "link");
  EXPECT_EQ(find_file_below(root, "linked.so", 6), fs::path());
  // The superuser can open a folder whatever its permissions, so the closed folder would prove
  // nothing there.
  if (geteuid() != 0) {
    make_file(root / "closed" / "hidden.so");
    make_file(root / "open" / "found.so");
    fs::permissions(root / "closed", fs::perms::none);
    EXPECT_EQ(find_file_below(root, "found.so", 6), root / "open" / "found.so");
    // Without its permissions back, an ordinary user could not delete the file inside this folder.
    fs::permissions(root / "closed", fs::perms::owner_all);
  }
}

TEST(Configuration, TheLastDocumentBeforeTheRunCountsAndLaterOnesChangeNothing) {
  zentrik::testing::TempDir dir;
  const fs::path app = dir.path();
  make_file(app / "libonnxruntime_providers_qnn.so");
  Registration run;
  store_config(run.state, R"({"ep_libs":[{"name":"Early","path":"/x/early.so"}]})");
  // A document that does not parse replaces the earlier one with null. The Early library is
  // dropped and does not linger as a fallback.
  store_config(run.state, "not json");
  EXPECT_EQ(run.state.ort_config.kind, JsonKind::null);
  store_config(run.state, nullptr);
  EXPECT_EQ(run.state.ort_config.kind, JsonKind::null);
  // When a member is given twice the first one counts: QNN is found in the app folder, not looked
  // for in /elsewhere.
  run.go("{\"bundled_dir\":" + json_text(app) + ",\"bundled_dir\":\"/elsewhere\"}");
  EXPECT_EQ(run.state.registered_providers, (Strings{"QNNExecutionProvider"}));

  store_config(run.state, R"({"ep_libs":[{"name":"Late","path":"/x/late.so"}]})");
  register_plugin_providers(run.state, testing::recorded_services(run.catalog, run.recorder));
  EXPECT_EQ(run.state.registered_providers, (Strings{"QNNExecutionProvider"}));
  // One call over both runs: the second run neither tries Late nor registers QNN again.
  EXPECT_EQ(run.recorder.calls.size(), 1u);
}

TEST(Configuration, MembersOfAnotherKindCountAsAbsent) {
  zentrik::testing::TempDir dir;
  // The library lies in the folder that `search_roots` names as a bare string, so treating that
  // string as a list of one root would register it and fail the test.
  make_file(fs::path(dir.path()) / "libonnxruntime_providers_qnn.so");
  Registration run;
  // Each member has the wrong kind: a number for a string, a string for an array, and an object
  // for an array.
  run.go("{\"bundled_dir\":5,\"search_roots\":" + json_text(dir.path()) +
         ",\"ep_libs\":{\"name\":\"X\",\"path\":\"/x.so\"}}");
  EXPECT_TRUE(run.recorder.calls.empty());
}

TEST(RegistrationRun, AFileSystemErrorEndsTheRunWhichNeverRepeats) {
  zentrik::testing::TempDir dir;
  const fs::path app = dir.path() + "/app";
  const fs::path toolkits = dir.path() + "/toolkits";
  make_file(app / "libonnxruntime_providers_cuda.so");
  fs::create_directories(toolkits);
  // A link to itself: its status cannot be read, which is not the same as being absent.
  fs::create_symlink(toolkits / "cuda-13.0", toolkits / "cuda-13.0");

  Registration run;
  RegistrationServices services = testing::recorded_services(run.catalog, run.recorder);
  // The driver is reported as present and the toolkit folder is the one with the looping link, so
  // the CUDA step goes on to examine that link and raises.
  services.cuda.driver_available = [] { return true; };
  services.cuda.toolkit_base = toolkits;
  store_config(run.state, ("{\"bundled_dir\":" + json_text(app) +
                           ",\"ep_libs\":[{\"name\":\"Lib\",\"path\":\"/x/lib.so\"}]}")
                              .c_str());
  try {
    register_plugin_providers(run.state, services);
    ADD_FAILURE() << "the run did not raise";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("directory_entry::status"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(run.recorder.calls.empty());  // the later steps did not run
  // The mutex can be taken again, so the exception did not leave it locked. It is released by hand
  // before the next call.
  EXPECT_TRUE(run.state.config_mutex.try_lock());
  run.state.config_mutex.unlock();
  // The failed run counts as the one run: this call must return without raising again, and Lib
  // stays unregistered although it is still configured.
  register_plugin_providers(run.state, services);
  EXPECT_TRUE(run.recorder.calls.empty());
}

}  // namespace
}  // namespace zk
