// The fake libraries' exported surface: exactly the intended symbols, the function table, the
// engine names and the configuration exports.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backend_exports.h"
#include "fake_library.h"
#include "test_support.h"

namespace {

// Checks what the fake backend libraries expose, running the same checks over a table of builds.
// One test compares the dynamic symbols of each file with a set assembled from the build's row;
// another reads the engine name, ABI number and recorded configuration; the last works through the
// function table and its counters. The libraries stay loaded between tests and keep their state,
// so the tests that read recorded state call zk_fake_reset first.
const std::set<std::string> table_exports(zk::kTableExports.begin(), zk::kTableExports.end());

// Expected from every build, the partial one included, so a new zk_fake_ export has to be added
// here as well as to FakeApi.
const std::set<std::string> test_exports = {"zk_fake_live_allocations",
                                            "zk_fake_live_sessions",
                                            "zk_fake_bad_releases",
                                            "zk_fake_table_calls",
                                            "zk_fake_api_fetches",
                                            "zk_fake_call_log",
                                            "zk_fake_last_open",
                                            "zk_fake_last_configure",
                                            "zk_fake_set_targets",
                                            "zk_fake_set_versions",
                                            "zk_fake_set_abi_version",
                                            "zk_fake_set_available",
                                            "zk_fake_reset"};

struct Build {
  const char* file;
  // Must equal what zk_backend_name returns, both as a plain export and through the table.
  const char* engine;
  const char* getter;     // null: bound by symbol
  const char* configure;  // null: none
  // True when the library carries only six interface functions: no session calls and no
  // zk_tensors_free. FakeApi binds all sixteen, so it would record failures on such a build.
  bool partial;
};

const Build builds[] = {
    {"libzentrik_fake.so", "fake", "zk_get_api_fake", nullptr, false},
    {"libzentrik_fake_cublaslt.so", "cublaslt", "zk_get_api_cublaslt", "zk_cublaslt_configure",
     false},
    {"libzentrik_fake_ort.so", "onnxruntime", "zk_get_api_onnxruntime", "zk_ort_configure", false},
    {"libzentrik_fake_symbols.so", "fake", nullptr, nullptr, false},
    {"libzentrik_fake_partial.so", "fake", nullptr, nullptr, true},
};

TEST(FakeExports, EachBuildExportsExactlyItsInterface) {
  for (const Build& build : builds) {
    std::set<std::string> expected = test_exports;
    if (build.partial) {
      expected.insert({"zk_abi_version", "zk_backend_name", "zk_backend_available",
                       "zk_backend_targets", "zk_backend_versions", "zk_free"});
    } else {
      expected.insert(table_exports.begin(), table_exports.end());
    }
    if (build.getter != nullptr) expected.insert(build.getter);
    if (build.configure != nullptr) expected.insert(build.configure);
    FakeLibrary lib(build.file);
    // Set equality works both ways: a missing export fails, and so does an extra one that leaked
    // out.
    EXPECT_EQ(zentrik::testing::definedDynamicSymbols(lib.path()), expected) << build.file;
    // The shared JSON code is linked in but stays internal.
    EXPECT_EQ(lib.find("_ZN2zk10parse_jsonEPKcPb"), nullptr) << build.file;
    // Lookups use the mangled C++ names, so each matches just that exact signature and must follow
    // any rename or parameter change.
    EXPECT_EQ(lib.find("_ZN2zk10JsonWriter4takeEv"), nullptr) << build.file;
  }
}

TEST(FakeExports, EngineNamesAndConfiguration) {
  for (const Build& build : builds) {
    FakeLibrary lib(build.file);
    auto reset = lib.get<decltype(&zk_fake_reset)>("zk_fake_reset");
    auto last_configure = lib.get<decltype(&zk_fake_last_configure)>("zk_fake_last_configure");
    auto release = lib.get<decltype(&zk_free)>("zk_free");
    reset();
    EXPECT_STREQ(lib.get<decltype(&zk_backend_name)>("zk_backend_name")(), build.engine);
    EXPECT_EQ(lib.get<decltype(&zk_abi_version)>("zk_abi_version")(), 2);
    if (build.configure == nullptr) continue;
    // After a reset, null means that nothing has been configured yet, which differs from the "{}"
    // recorded for a null configuration below.
    EXPECT_EQ(last_configure(), nullptr);
    auto configure = lib.get<zk_configure_fn>(build.configure);
    configure(R"({"fake_lib":"/x/libfake.so"})");
    char* text = last_configure();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, R"({"fake_lib":"/x/libfake.so"})");
    // The returned text belongs to the caller and goes back through the zk_free of the same
    // library.
    release(text);
    configure(nullptr);
    text = last_configure();
    EXPECT_STREQ(text, "{}");
    release(text);
  }
}

TEST(FakeExports, TableSlotsLeadToTheExportsAndCountTheirCalls) {
  for (const Build& build : builds) {
    // Skips the builds bound by symbol, the partial one among them, so FakeApi finds all its
    // names.
    if (build.getter == nullptr) continue;
    FakeLibrary lib(build.file);
    FakeApi api(lib);
    api.zk_fake_reset();
    auto getter = lib.get<zk_get_api_fn>(build.getter);
    const zk_backend_api* table = getter();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(getter(), table);  // one static table
    EXPECT_EQ(api.zk_fake_api_fetches(), 2);
    EXPECT_EQ(table->version, 2u);
    // Reads the table as an array of sixteen adjacent pointers starting at abi; the failure text
    // numbers them from 1, so index 0 prints as "slot 1".
    const void* const* slots = reinterpret_cast<const void* const*>(&table->abi);
    for (int slot = 0; slot < 16; ++slot) EXPECT_NE(slots[slot], nullptr) << "slot " << slot + 1;

    EXPECT_EQ(api.zk_fake_table_calls(), 0);
    EXPECT_EQ(table->abi(), 2);
    EXPECT_STREQ(table->backend_name(), build.engine);
    api.zk_free(table->backend_targets());
    table->free(api.zk_backend_versions());
    table->session_close(nullptr);
    table->tensors_free(nullptr, 1);
    // Six calls went through slots: abi, backend_name, backend_targets, free, session_close and
    // tensors_free. The direct zk_free and zk_backend_versions calls are left out.
    EXPECT_EQ(api.zk_fake_table_calls(), 6);  // the plain exports do not count
    api.zk_fake_set_abi_version(3);
    EXPECT_EQ(table->abi(), 3);
    // The setter changes what abi() returns, while the table's own version field stays at 2.
    EXPECT_EQ(table->version, 2u);
    // Unlike the counter, the log holds plain and table calls alike, in call order: two getter
    // fetches, then nine interface calls. The zk_fake_ helpers do not appear.
    EXPECT_EQ(api.take(api.zk_fake_call_log()),
              std::string(build.getter) + "\n" + build.getter +
                  "\nzk_abi_version\nzk_backend_name\nzk_backend_targets\nzk_free\n"
                  "zk_backend_versions\nzk_free\nzk_session_close\nzk_tensors_free\n"
                  "zk_abi_version\n");
    api.zk_fake_reset();
    EXPECT_EQ(api.zk_fake_live_allocations(), 0);
  }
}

}  // namespace
