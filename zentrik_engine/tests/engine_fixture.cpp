/*
 * Loads each fake library once, builds backends and variants over it, and brackets a test with
 * leak checks. The accessors hold function-local statics, so a library is loaded at the first call
 * that asks for it and then shared by the tests that follow. Because of that sharing, SetUp()
 * resets the fake and records how many blocks and sessions are live, and TearDown() compares
 * against those counts.
 */
#include "engine_fixture.h"

#include "bindings.h"

namespace zentrik::testing {

Fake& tableFake() {
  static Fake fake("libzentrik_fake.so");
  return fake;
}
Fake& symbolFake() {
  static Fake fake("libzentrik_fake_symbols.so");
  return fake;
}
Fake& ortFake() {
  static Fake fake("libzentrik_fake_ort.so");
  return fake;
}
Fake& cublasltFake() {
  static Fake fake("libzentrik_fake_cublaslt.so");
  return fake;
}

std::string binFile(const std::string& file) {
  return std::string(ZENTRIK_BINARY_DIR) + "/bin/" + file;
}

Fake& fakeFor(Mode mode) {
  return mode == Mode::table ? tableFake() : symbolFake();
}

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::table ? "Table" : "Symbols";
}

// Both binding modes register under the same name, "fake", so expected texts such as "fake:gpu"
// hold in either.
std::unique_ptr<FfiBackend> fakeBackend(Fake& fake, const Json& openOptions) {
  return std::make_unique<FfiBackend>(bindingsFor(fake.native(), "fake"), "onnx", openOptions);
}

Variant fakeVariant(const std::string& model, const std::string& act) {
  Variant v;
  v.id = model + "-" + act;
  v.format = "onnx";
  v.precision = act;
  v.act = act;
  v.weights = "fp32";
  v.path = "/pack/models/" + model + ".onnx";
  v.inputs = {"x"};
  v.outputs = {"y"};
  return v;
}

// Searches the automatic targets too and returns a copy the caller may alter.
Target targetOf(FfiBackend& backend, const std::string& key) {
  for (const Target& t : backend.allTargets())
    if (t.key == key) return t;
  throw std::runtime_error("no target " + key);
}

NDArray floats(Shape shape, std::vector<float> values) {
  return NDArray::fromVector(DType::float32, std::move(shape), std::move(values));
}

// Counts are taken after the reset and only if the library loaded.
void FakeTest::SetUp() {
  ASSERT_TRUE(fake_.library.loaded());
  fake_.api.zk_fake_reset();
  blocks_ = fake_.api.zk_fake_live_allocations();
  sessions_ = fake_.api.zk_fake_live_sessions();
}

// The counters are read before the reset, so that it cannot hide a leak.
void FakeTest::TearDown() {
  EXPECT_EQ(fake_.api.zk_fake_live_allocations(), blocks_) << "library blocks left unfreed";
  EXPECT_EQ(fake_.api.zk_fake_live_sessions(), sessions_) << "sessions left open";
  EXPECT_EQ(fake_.api.zk_fake_bad_releases(), 0) << "blocks freed twice or not the library's";
  fake_.api.zk_fake_reset();
}

}  // namespace zentrik::testing
