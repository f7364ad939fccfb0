// The library search and the per-thread helper binding, each case in a probe process of its own
// with the libraries placed beside it, on LD_LIBRARY_PATH or loaded into it beforehand.
#include "native_library.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe_runner.h"

namespace zentrik {
namespace {

using testing::fake;
using testing::ProbeFindings;
using testing::ProbeLayout;

// The name the search derives from "zentrik_native". Every variant is placed under it, because a
// file with another name would not be found.
const std::string kHelperFile = "libzentrik_native.so";

// One arrangement of libraries around a probe process and what the probe must report. The four
// placements go to different folders ("app", "sys" and, for both kinds of preload, "other"), so
// the folder of the bound library tells which step of the search found it.
struct HelperCase {
  const char* name;
  std::string beside;         // library placed beside the probe, or ""
  std::string onSearchPath;   // library placed in the LD_LIBRARY_PATH folder, or ""
  std::string preloadGlobal;  // library loaded into the global scope before the search, or ""
  std::string preloadLocal;   // library loaded with RTLD_LOCAL before the search, or ""
  std::string first, second, thread;  // what instance() gives: bound, none or "error …" (prefix)
  std::vector<std::string> versionCalls;
  std::string boundFrom;  // folder of the bound library, or "-"
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const HelperCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case gets its own probe process, because loaded libraries and the per-thread result would
// otherwise carry over from one case to the next.
class HelperSearch : public ::testing::TestWithParam<HelperCase> {};

TEST_P(HelperSearch, BindsTheHelpersFoundByTheSearchOrNone) {
  const HelperCase& c = GetParam();
  ProbeLayout layout;
  std::vector<std::string> args;
  if (!c.beside.empty()) {
    layout.place(c.beside, "app", kHelperFile);
    // Asks the probe to tell whether this file is still loaded, which the last check of the test
    // reads.
    args.insert(args.end(), {"--report-loaded", layout.folder("app") + "/" + kHelperFile});
  }
  if (!c.onSearchPath.empty()) layout.place(c.onSearchPath, "sys", kHelperFile);
  // Preloads live in "other", a folder that none of the file steps looks into. Such a library can
  // only be found through the running process.
  if (!c.preloadGlobal.empty())
    args.insert(args.end(),
                {"--preload-global", layout.place(c.preloadGlobal, "other", kHelperFile)});
  if (!c.preloadLocal.empty())
    args.insert(args.end(),
                {"--preload-local", layout.place(c.preloadLocal, "other", kHelperFile)});
  // The command comes after all the options.
  args.push_back("helpers");
  const ProbeFindings found = layout.run(args);

  // Compares prefixes, because an error text ends with the loader's own wording; "bound" and
  // "none" pass through the same check.
  auto matches = [](const std::string& got, const std::string& expected) {
    return got.rfind(expected, 0) == 0;
  };
  EXPECT_PRED2(matches, found.get("first"), c.first);
  EXPECT_PRED2(matches, found.get("second"), c.second);
  EXPECT_PRED2(matches, found.get("thread"), c.thread);
  EXPECT_EQ(found.all("calls"), c.versionCalls);
  if (c.boundFrom == "-") {
    EXPECT_EQ(found.get("library"), "-");
  } else {
    const std::string library = found.get("library");
    // Compares the files themselves, not the spelling of their paths, so a symbolic link on the
    // way does not matter. The existence test comes first because equivalent() can throw for a
    // path that is not there, such as "-".
    EXPECT_TRUE(
        std::filesystem::exists(library) &&
        std::filesystem::equivalent(library, layout.folder(c.boundFrom) + "/" + kHelperFile))
        << library << " is not in " << c.boundFrom;
  }
  // A candidate beside the program that does not export the version symbol is closed again.
  if (c.beside == fake("zkfake_helpers_noversion")) {
    EXPECT_EQ(found.get("loaded " + layout.folder("app") + "/" + kHelperFile), "no");
  }
}

const std::string kReal = ZENTRIK_NATIVE_LIBRARY;
// Stops before the loader's part of the message; instance() throws this while binding.
const std::string kLookupError = "error Failed to lookup symbol 'zkn_kill_with_parent'";

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperSearch,
    ::testing::Values(
        HelperCase{"BesideTheExecutableComesBeforeTheSystemSearch",
                   kReal,
                   fake("zkfake_helpers_v2"),
                   "",
                   "",
                   "bound",
                   "bound",
                   "bound",
                   {},
                   "app"},
        HelperCase{"SystemSearchWhenNothingIsBeside",
                   "",
                   kReal,
                   "",
                   "",
                   "bound",
                   "bound",
                   "bound",
                   {},
                   "sys"},
        HelperCase{"CandidateWithoutVersionSymbolIsPassedOver",
                   fake("zkfake_helpers_noversion"),
                   kReal,
                   "",
                   "",
                   "bound",
                   "bound",
                   "bound",
                   {},
                   "sys"},
        HelperCase{"ProgramScopeComesFirst",
                   fake("zkfake_helpers_v2"),
                   "",
                   kReal,
                   "",
                   "bound",
                   "bound",
                   "bound",
                   {},
                   "other"},
        HelperCase{"AlreadyLoadedLibraryIsUsedWithoutLookingAtFiles",
                   fake("zkfake_helpers_v2"),
                   "",
                   "",
                   kReal,
                   "bound",
                   "bound",
                   "bound",
                   {},
                   "other"},
        HelperCase{"AbsentLibraryGivesNone", "", "", "", "", "none", "none", "none", {}, "-"},
        HelperCase{"OtherVersionGivesNoneForTheRestOfTheThread",
                   fake("zkfake_helpers_v2"),
                   kReal,
                   "",
                   "",
                   "none",
                   "none",
                   "none",
                   {"1", "2"},
                   "-"},
        HelperCase{"MissingRequiredExportFailsOncePerThread",
                   fake("zkfake_helpers_nokill"),
                   "",
                   "",
                   "",
                   kLookupError,
                   "none",
                   kLookupError,
                   {"0", "0"},
                   "-"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of HelperCase for openNativeLibrary() called directly, where the symbols that
// prove a library are part of the case.
struct OpenCase {
  const char* name;
  std::string beside, onSearchPath, preloadGlobal, preloadLocal;  // as above, as libzkfakeort.so
  // Passed to the probe as they stand. Leaving out the third word means no linked symbol, so the
  // version symbol becomes the proof.
  std::vector<std::string> query;  // name, version symbol, linked symbol
  std::string foundIn;             // folder, or "none"
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class BackendSearch : public ::testing::TestWithParam<OpenCase> {};

TEST_P(BackendSearch, FindsTheLibraryThatCarriesItsOwnProof) {
  const OpenCase& c = GetParam();
  const std::string file = "libzkfakeort.so";
  ProbeLayout layout;
  std::vector<std::string> args;
  if (!c.beside.empty()) {
    layout.place(c.beside, "app", file);
    args.insert(args.end(), {"--report-loaded", layout.folder("app") + "/" + file});
  }
  if (!c.onSearchPath.empty()) layout.place(c.onSearchPath, "sys", file);
  // The global preload gets a file name of its own, so it stands in the process as a different
  // library from the one searched for.
  if (!c.preloadGlobal.empty())
    args.insert(args.end(),
                {"--preload-global", layout.place(c.preloadGlobal, "other", "libzkfakeplain.so")});
  // The local preload keeps the searched name, but lies in "other", so the reported path tells it
  // from the copy beside the probe.
  if (!c.preloadLocal.empty())
    args.insert(args.end(), {"--preload-local", layout.place(c.preloadLocal, "other", file)});
  args.push_back("open");
  args.insert(args.end(), c.query.begin(), c.query.end());
  const ProbeFindings found = layout.run(args);
  const std::string path = found.get("found");
  if (c.foundIn == "none") {
    EXPECT_EQ(path, "none");
  } else {
    EXPECT_TRUE(std::filesystem::exists(path) &&
                std::filesystem::equivalent(path, layout.folder(c.foundIn) + "/" + file))
        << path << " is not in " << c.foundIn;
  }
  if (c.beside == fake("zkfake_helpers_v2")) {
    EXPECT_EQ(found.get("loaded " + layout.folder("app") + "/" + file), "no");
  }
}

// The last symbol carries the backend's name and proves a library already in the process. The
// generic version symbol is still what a file has to export to be accepted.
const std::vector<std::string> kOrtQuery = {"zkfakeort", "zk_abi_version", "zk_get_api_zkfakeort"};

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendSearch,
    ::testing::Values(
        // Another backend library in the process exports zk_abi_version: not proof of this one.
        OpenCase{"GenericVersionSymbolInTheProcessIsNotProof", fake("zkfake_backend_table"), "",
                 fake("zkfake_backend_plain"), "", kOrtQuery, "app"},
        OpenCase{"LinkedSymbolAlreadyLoadedEndsTheSearch", fake("zkfake_backend_table"), "", "",
                 fake("zkfake_backend_table"), kOrtQuery, "other"},
        OpenCase{"WithoutALinkedSymbolTheGenericSymbolIsNeverLookedUpInTheProcess",
                 fake("zkfake_backend_plain"),
                 "",
                 "",
                 fake("zkfake_backend_table"),
                 {"zkfakeort", "zk_abi_version"},
                 "app"},
        OpenCase{"BesideWithoutVersionSymbolFallsToTheSystemSearch", fake("zkfake_helpers_v2"),
                 fake("zkfake_backend_table"), "", "", kOrtQuery, "sys"},
        OpenCase{"SystemSearchCandidateWithoutVersionSymbolGivesNone", "",
                 fake("zkfake_helpers_v2"), "", "", kOrtQuery, "none"},
        OpenCase{"NothingAnywhereGivesNone", "", "", "", "", kOrtQuery, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

// bundleExecutableFor() works on the text of the path alone, so bundle paths can be tested without
// any such files.
TEST(BundleExecutable, HelperApplicationsAnswerWithTheMainExecutable) {
  const std::string longName(200000, 'z');
  // Appended to a bundle path, this makes the path of a program "w" in a helper application.
  const std::string helper = "/Contents/Helpers/Worker.app/Contents/MacOS/w";
  // Each pair is a path and its answer; a path that does not fit the pattern comes back unchanged.
  // For "/a/b.app/c.app" plus the helper part, matching from the end takes off "w", "MacOS",
  // "Contents", "Worker.app" and "Helpers". That leaves "/a/b.app/c.app/Contents", to which
  // "/MacOS/w" is added. With "sub/x" the folder before the program is "sub" and not "MacOS", so
  // matching stops at once. A line break is refused only in the part that is left, which is why
  // "W\n.app" still matches.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/zentrik/zentrik", "/opt/zentrik/zentrik"},
      {"/A/Zentrik.app/Contents/Helpers/Worker.app/Contents/MacOS/zentrik-worker",
       "/A/Zentrik.app/Contents/MacOS/zentrik-worker"},
      {"/A/Zentrik.app/Contents/Helpers/Worker.app/Contents/MacOS/sub/x",
       "/A/Zentrik.app/Contents/Helpers/Worker.app/Contents/MacOS/sub/x"},
      // The bundle's name may hold anything but a line break; the helper's must not be bare.
      {"/a/b.app/c.app" + helper, "/a/b.app/c.app/Contents/MacOS/w"},
      {".app" + helper, ".app/Contents/MacOS/w"},
      {"/Z.app/Contents/Helpers/.app/Contents/MacOS/w", "/Z.app/Contents/Helpers/.app/Contents/MacOS/w"},
      {"/Z.app/Contents/Helpers/W.app/Contents/MacOS/", "/Z.app/Contents/Helpers/W.app/Contents/MacOS/"},
      {"/li\nne/Z.app" + helper, "/li\nne/Z.app" + helper},
      {"/Z.app/Contents/Helpers/W\n.app/Contents/MacOS/w", "/Z.app/Contents/MacOS/w"},
      {"/Z.app/Contents/Extras/W.app/Contents/MacOS/w", "/Z.app/Contents/Extras/W.app/Contents/MacOS/w"},
      {"/Z.ap/Contents/Helpers/W.app/Contents/MacOS/w", "/Z.ap/Contents/Helpers/W.app/Contents/MacOS/w"},
      // A path far longer than any a backtracking matcher takes on its stack.
      {"/" + longName + ".app" + helper, "/" + longName + ".app/Contents/MacOS/w"},
      {"/" + longName + helper, "/" + longName + helper},
  };
  // The message is cut to 80 characters so that a failing long path does not flood the output.
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(bundleExecutableFor(path), expected) << path.substr(0, 80);
  // Holds as long as the test program itself does not lie in a helper application's folder.
  EXPECT_EQ(bundleExecutable(), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(libraryFileName("zentrik_ort"), "libzentrik_ort.so");
}

TEST(NativeLibraryLookup, MissingFilesAndSymbolsAreReported) {
  // A name with a slash is opened as a path, so the system's library search plays no part here.
  EXPECT_EQ(NativeLibrary::load("/nonexistent/libzentrik_native.so"), std::nullopt);
  auto library = NativeLibrary::load(fake("zkfake_helpers_nokill"));
  ASSERT_TRUE(library.has_value());
  EXPECT_NE(library->lookup("zkn_abi_version"), nullptr);
  // The same missing export seen both ways: find() answers null, and lookup() below throws.
  EXPECT_EQ(library->find("zkn_kill_with_parent"), nullptr);
  try {
    library->lookup("zkn_kill_with_parent");
    FAIL() << "expected a SymbolLookupError";
  } catch (const SymbolLookupError& e) {
    // Only the part up to the colon is fixed; the rest is the loader's text and differs between
    // systems.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to lookup symbol 'zkn_kill_with_parent': ", 0),
              0u)
        << e.what();
    EXPECT_STREQ(e.className(), "SymbolLookupError");
  }
}

}  // namespace
}  // namespace zentrik
