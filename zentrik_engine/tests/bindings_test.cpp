/*
 * Checks how a view of a backend library finds the functions it calls. When the library's table
 * getter answers for the named engine, the view fetches the table once and calls through its
 * slots; otherwise it binds each export by name. The fake library counts fetches and table calls,
 * which shows the route a call took even though both routes give the same answers. The last tests
 * need no library: they compare the engine's own maps from function to symbol, slot and offset
 * with the C record.
 */
#include "bindings.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "base/errors.h"

namespace zentrik {
namespace {

using testing::binFile;
using testing::Fake;
using testing::FakeTest;

// The tests compare absolute counts, so the fake's counters must stand at zero when each test
// begins.
class TableBinding : public FakeTest {
 protected:
  TableBinding() : FakeTest(testing::tableFake()) {}
};

TEST_F(TableBinding, FetchesTheTableOnceAndCallsItsSlots) {
  ZentrikEngineBindings view = bindingsFor(fake_.native(), "fake");
  EXPECT_TRUE(view.tableMode());
  EXPECT_EQ(fake_.api.zk_fake_api_fetches(), 1);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(view.zk_abi_version(), 2);
  EXPECT_STREQ(view.zk_backend_name(), "fake");
  view.zk_free(view.zk_backend_targets());

  // The slots are the fake's counting wrappers, not its plain exports.
  EXPECT_EQ(fake_.api.zk_fake_table_calls(), 6);
  EXPECT_EQ(fake_.api.zk_fake_api_fetches(), 1);
}

TEST_F(TableBinding, AsksTheVersionThroughTheSlotNeverTheVersionWord) {
  // The fake normally answers 2. Another number shows that the view passes on what the function
  // returns.
  fake_.api.zk_fake_set_abi_version(7);
  ZentrikEngineBindings view = bindingsFor(fake_.native(), "fake");
  EXPECT_EQ(view.zk_abi_version(), 7);
}

TEST_F(TableBinding, BindsByExportWhenTheGetterIsForAnotherEngine) {
  // The getter is tied to an engine name, and with a different one it is not even called: the
  // fetch count stays at 0. The version call still works, through the plain export, which the
  // table counter does not see.
  ZentrikEngineBindings view = bindingsFor(fake_.native(), "onnxruntime");
  EXPECT_FALSE(view.tableMode());
  EXPECT_EQ(view.zk_abi_version(), 2);
  EXPECT_EQ(fake_.api.zk_fake_table_calls(), 0);
  EXPECT_EQ(fake_.api.zk_fake_api_fetches(), 0);
}

TEST_F(TableBinding, TwoViewsOfOneLibraryResolveTheSameAddresses) {
  ZentrikEngineBindings one = bindingsFor(fake_.native(), "fake");
  ZentrikEngineBindings two = bindingsFor(fake_.native(), "fake");
  // Walks the enum by number, so its values must run from 0 to kZkExportCount - 1 without gaps.
  for (size_t i = 0; i < kZkExportCount; ++i)
    EXPECT_EQ(one.address(static_cast<ZkExport>(i)), two.address(static_cast<ZkExport>(i)));
}

// The partial library lacks zk_session_open. Binding must succeed all the same, and the exports
// that are there must work, because the lookup error is held back until the missing function is
// called.
TEST(SymbolBinding, AMissingExportFailsOnlyWhenCalledAndAtEveryCall) {
  std::optional<NativeLibrary> partial = NativeLibrary::load(binFile("libzentrik_fake_partial.so"));
  ASSERT_TRUE(partial);
  ZentrikEngineBindings view = bindingsFor(*partial, "fake");
  EXPECT_FALSE(view.tableMode());
  EXPECT_EQ(view.zk_abi_version(), 2);
  EXPECT_STREQ(view.zk_backend_name(), "fake");
  view.zk_free(view.zk_backend_versions());
  // The second round shows that the first failure leaves nothing behind that a later call could
  // jump to.
  for (int i = 0; i < 2; ++i) {
    try {
      view.zk_session_open("cpu", "{}", "{}", nullptr);
      // Reached only if the call returned without throwing.
      ADD_FAILURE() << "zk_session_open was bound";
    } catch (const SymbolLookupError& e) {
      EXPECT_NE(std::string(e.what()).find("'zk_session_open'"), std::string::npos) << e.what();
    }
  }
}

// A slot is mostly the symbol without its zk_ prefix, but zk_abi_version maps to abi, so the names
// have to be listed and cannot be derived. offsetof takes the expected offsets from the C record
// itself, and a reordered field shows up here.
TEST(TableLayout, EverySymbolHasItsSlotAtTheRecordsOffset) {
  struct Row {
    ZkExport function;
    const char* symbol;
    const char* slot;
    size_t offset;
  };
  const Row rows[] = {
      {ZkExport::abi, "zk_abi_version", "abi", offsetof(zk_backend_api, abi)},
      {ZkExport::backend_name, "zk_backend_name", "backend_name",
       offsetof(zk_backend_api, backend_name)},
      {ZkExport::backend_available, "zk_backend_available", "backend_available",
       offsetof(zk_backend_api, backend_available)},
      {ZkExport::backend_targets, "zk_backend_targets", "backend_targets",
       offsetof(zk_backend_api, backend_targets)},
      {ZkExport::backend_versions, "zk_backend_versions", "backend_versions",
       offsetof(zk_backend_api, backend_versions)},
      {ZkExport::session_open, "zk_session_open", "session_open",
       offsetof(zk_backend_api, session_open)},
      {ZkExport::session_io_spec, "zk_session_io_spec", "session_io_spec",
       offsetof(zk_backend_api, session_io_spec)},
      {ZkExport::session_predict, "zk_session_predict", "session_predict",
       offsetof(zk_backend_api, session_predict)},
      {ZkExport::session_predict_batch, "zk_session_predict_batch", "session_predict_batch",
       offsetof(zk_backend_api, session_predict_batch)},
      {ZkExport::session_timed_loop, "zk_session_timed_loop", "session_timed_loop",
       offsetof(zk_backend_api, session_timed_loop)},
      {ZkExport::session_concurrency_probe, "zk_session_concurrency_probe",
       "session_concurrency_probe", offsetof(zk_backend_api, session_concurrency_probe)},
      {ZkExport::session_contention_probe, "zk_session_contention_probe",
       "session_contention_probe", offsetof(zk_backend_api, session_contention_probe)},
      {ZkExport::session_placement, "zk_session_placement", "session_placement",
       offsetof(zk_backend_api, session_placement)},
      {ZkExport::session_close, "zk_session_close", "session_close",
       offsetof(zk_backend_api, session_close)},
      {ZkExport::free, "zk_free", "free", offsetof(zk_backend_api, free)},
      {ZkExport::tensors_free, "zk_tensors_free", "tensors_free",
       offsetof(zk_backend_api, tensors_free)},
  };
  // An export added to the enum count without a row here fails at once, before the loop could pass
  // over it unnoticed.
  ASSERT_EQ(std::size(rows), kZkExportCount);
  for (const Row& row : rows) {
    // Follows the chain a table lookup takes: function to symbol, symbol to slot, slot to byte
    // offset.
    EXPECT_STREQ(exportSymbol(row.function), row.symbol);
    EXPECT_EQ(tableSlotFor(row.symbol), row.slot);
    EXPECT_EQ(tableOffsetOf(row.slot), row.offset) << row.slot;
  }
}

TEST(TableLayout, NamesOutsideTheTableAreArgumentErrors) {
  // The two lookups word their errors differently: an unknown symbol gets a sentence, an unknown
  // slot just its own name. The failure inside each try catches a lookup that returns normally.
  try {
    tableSlotFor("zk_ort_configure");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "no table entry for zk_ort_configure");
  }
  try {
    tableOffsetOf("version");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "version");
  }
}

}  // namespace
}  // namespace zentrik
