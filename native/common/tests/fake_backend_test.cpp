// The fake backend library driven through its exports, as the application's binder will drive it:
// its documents parse with the native reader, predict round-trips every element type, the loops
// honour the stop word and the progress rules, and everything handed out comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_library.h"
#include "json_value.h"
#include "json_writer.h"

namespace {

using zk::JsonKind;
using zk::JsonValue;

// Input tensors with storage that outlives the native call.
class Inputs {
 public:
  // Returns the object for chaining. Entries of the same name are all kept in order, which the
  // tests need for repeated names and for several input sets.
  Inputs& add(std::string name, int32_t dtype, std::vector<int64_t> shape, std::string bytes) {
    entries_.push_back({std::move(name), dtype, std::move(shape), std::move(bytes)});
    return *this;
  }
  Inputs& add_floats(std::string name, std::vector<int64_t> shape, std::vector<float> values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return add(std::move(name), ZK_DTYPE_FLOAT32, std::move(shape), std::move(bytes));
  }
  // Rebuilds the records on every call, because they point into the entries' strings and vectors,
  // which move when entries are added or the object is copied. The result holds until the next
  // add() or list() on this object, or its end.
  const zk_tensors* list() {
    records_.clear();
    for (Entry& e : entries_)
      records_.push_back({e.name.data(), e.dtype, static_cast<int32_t>(e.shape.size()),
                          e.shape.data(), e.bytes.data(), static_cast<int64_t>(e.bytes.size())});
    // The address is taken only after the loop, since push_back may reallocate the array.
    tensors_ = {records_.data(), static_cast<int32_t>(records_.size())};
    return &tensors_;
  }

 private:
  struct Entry {
    std::string name;
    int32_t dtype;
    std::vector<int64_t> shape;
    std::string bytes;
  };
  std::vector<Entry> entries_;
  std::vector<zk_tensor> records_;
  zk_tensors tensors_{};
};

// Copies the bytes instead of casting the pointer, so the data needs no particular alignment. Any
// remainder of nbytes below one float is dropped.
std::vector<float> floats_of(const zk_tensor& t) {
  std::vector<float> values(static_cast<size_t>(t.nbytes) / sizeof(float));
  std::memcpy(values.data(), t.data, values.size() * sizeof(float));
  return values;
}

// The path selects the model and act the element type; when act is null the member is left out, so
// the default applies.
std::string variant_json(const std::string& path, const char* act = nullptr,
                         const char* precision = "fp32") {
  zk::JsonWriter w;
  w.begin_object();
  w.key("id");
  w.string("w.onnx.fp32");
  w.key("path");
  w.string(path);
  w.key("format");
  w.string("onnx");
  w.key("precision");
  w.string(precision);
  if (act != nullptr) {
    w.key("act");
    w.string(act);
  }
  w.end_object();
  return w.take();
}

class FakeBackend : public ::testing::Test {
 protected:
  FakeBackend() : lib_("libzentrik_fake.so"), api_(lib_) {}

  // The fake's state is process-wide, so counters and overrides of an earlier test would otherwise
  // show up in this one.
  void SetUp() override { api_.zk_fake_reset(); }

  // Whatever a test does, everything it was handed has come back and nothing was freed twice.
  void TearDown() override {
    EXPECT_EQ(api_.zk_fake_live_allocations(), 0);
    EXPECT_EQ(api_.zk_fake_live_sessions(), 0);
    EXPECT_EQ(api_.zk_fake_bad_releases(), 0);
  }

  // A failed open is reported but does not end the test, so callers that cannot go on with null
  // assert it themselves. The streamed take(err) is evaluated only on failure.
  void* open(const std::string& model, const char* act = nullptr, const std::string& options = "{}",
             const char* key = "cpu") {
    char* err = nullptr;
    const std::string variant = variant_json("/pack/models/" + model + ".onnx", act);
    void* session = api_.zk_session_open(key, variant.c_str(), options.c_str(), &err);
    EXPECT_NE(session, nullptr) << api_.take(err);
    return session;
  }

  JsonValue document(char* text) {
    bool ok = false;
    // take() gives the library's text back, which is why the parsing and the failure message work
    // on the copy.
    const std::string copy = api_.take(text);
    JsonValue value = zk::parse_json(copy.c_str(), &ok);
    EXPECT_TRUE(ok) << copy;
    return value;
  }

  // Declared before api_, so the library is loaded before the functions are bound and outlives
  // them.
  FakeLibrary lib_;
  FakeApi api_;
};

TEST_F(FakeBackend, DiscoveryDocumentsParseAndHaveTheirShapes) {
  EXPECT_EQ(api_.zk_abi_version(), 2);
  char* reason = nullptr;
  EXPECT_EQ(api_.zk_backend_available(&reason), 1);
  EXPECT_EQ(reason, nullptr);
  const JsonValue targets = document(api_.zk_backend_targets());
  ASSERT_EQ(targets.kind, JsonKind::array);
  std::vector<std::string> keys;
  for (const JsonValue& t : targets.elements) {
    keys.push_back(zk::member_text(t, "key", "?"));
    // Checks the position, not just the presence: the key has to be the first member.
    EXPECT_EQ(t.members[0].name, "key");
    EXPECT_EQ(zk::find_member(t, "precisions")->kind, JsonKind::array);
    const JsonValue* options = zk::find_member(t, "options");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(zk::find_member(*options, "ep")->kind, JsonKind::string);
    // device_api has to be true exactly for the targets with a device member; among the defaults
    // those are cpu and gpu.
    EXPECT_EQ(zk::find_member(*options, "device_api")->boolean,
              zk::find_member(t, "device") != nullptr);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "gpu", "npu", "npu-auto"}));
  const JsonValue& gpu_device = *zk::find_member(targets.elements[1], "device");
  EXPECT_EQ(zk::member_text(gpu_device, "kind", ""), "dgpu");
  EXPECT_TRUE(zk::member_is_true(*zk::find_member(targets.elements[3], "options"), "auto"));
  const JsonValue versions = document(api_.zk_backend_versions());
  EXPECT_EQ(zk::member_text(versions, "engine", ""), "fake");

  // Overrides, as binder tests use them.
  api_.zk_fake_set_targets("[]");
  // With no targets left, the backend reports itself unavailable and gives a reason.
  EXPECT_EQ(api_.zk_backend_available(&reason), 0);
  EXPECT_EQ(api_.take(reason), R"({"reason":"no fake targets"})");
  EXPECT_EQ(api_.take(api_.zk_backend_targets()), "[]");
  // An override passes through unchanged, even when its reason is not JSON.
  api_.zk_fake_set_available(2, "not json");
  // The text behind this pointer has just been given back, so it is cleared to show whether the
  // next call stores anything.
  reason = nullptr;
  EXPECT_EQ(api_.zk_backend_available(&reason), 2);
  EXPECT_EQ(api_.take(reason), "not json");
  // The reason pointer is optional; TearDown would notice a text allocated with nowhere to put it.
  EXPECT_EQ(api_.zk_backend_available(nullptr), 2);
  api_.zk_fake_set_available(0, nullptr);
  reason = nullptr;
  EXPECT_EQ(api_.zk_backend_available(&reason), 0);
  EXPECT_EQ(reason, nullptr);
  api_.zk_fake_set_versions("{\"v\":1}");
  EXPECT_EQ(api_.take(api_.zk_backend_versions()), "{\"v\":1}");
}

struct OpenFailure {
  const char* key;
  const char* variant;
  const char* options;
  const char* error;
};

TEST_F(FakeBackend, OpenRefusesWithTheLibrariesTexts) {
  // Has to outlive the table below, which keeps only its c_str().
  const std::string identity = variant_json("m/identity.onnx");
  // Each row breaks one thing, except the fourth: there both documents are malformed and the
  // variant is the one reported. A null key is looked up as an empty one, hence the text ending in
  // a space. The resnet50 row shows that the directory and extension are dropped from the path,
  // while the next row gives a bare model name.
  const OpenFailure cases[] = {
      {"cpu-x", identity.c_str(), "{}", "unknown target cpu-x"},
      {nullptr, identity.c_str(), "{}", "unknown target "},
      {"CPU", identity.c_str(), "{}", "unknown target CPU"},
      {"cpu", "not json", "[1,]", "malformed variant JSON"},
      {"cpu", nullptr, "{}", "malformed variant JSON"},
      {"cpu", identity.c_str(), "[1,]", "malformed options JSON"},
      {"cpu", R"({"path":"m/resnet50.onnx"})", "{}", "fake: unknown model 'resnet50'"},
      {"cpu", R"({"path":"identity","act":"fp8"})", "{}", "fake: unknown element type 'fp8'"},
      {"cpu", identity.c_str(), R"({"fail":"open"})", "fake: open failed on request"},
      {"cpu", identity.c_str(), R"({"fail":"open","fail_text":"no device"})", "no device"},
  };
  for (const OpenFailure& c : cases) {
    char* err = nullptr;
    EXPECT_EQ(api_.zk_session_open(c.key, c.variant, c.options, &err), nullptr) << c.error;
    EXPECT_EQ(api_.take(err), c.error);
    // Without an error pointer the open fails the same way and stores nothing.
    EXPECT_EQ(api_.zk_session_open(c.key, c.variant, c.options, nullptr), nullptr) << c.error;
  }
  // Covers refusals both before and after the session object was built, such as a requested open
  // failure.
  EXPECT_EQ(api_.zk_fake_live_allocations(), 0);
}

TEST_F(FakeBackend, OpenRecordsWhatItWasGiven) {
  const std::string variant = variant_json("identity");
  // Null options open like "{}", yet the record below has to keep them as null.
  void* session = api_.zk_session_open("gpu", variant.c_str(), nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  const JsonValue last = document(api_.zk_fake_last_open());
  EXPECT_EQ(zk::member_text(last, "key", ""), "gpu");
  EXPECT_EQ(zk::member_text(last, "variant", ""), variant);
  EXPECT_EQ(zk::find_member(last, "options")->kind, JsonKind::null);
  EXPECT_EQ(api_.zk_fake_live_sessions(), 1);
  api_.zk_session_close(session);
}

// The element type as the variant's act names it, as the tensors carry it, and as the io_spec
// document spells it. The last differs for bf16, which is listed as "unsupported" although predict
// still handles it.
struct ElementCase {
  const char* act;
  int32_t dtype;
  const char* spec_name;
};

TEST_F(FakeBackend, IdentityRoundTripsEveryElementType) {
  const ElementCase cases[] = {
      {"fp32", ZK_DTYPE_FLOAT32, "float32"},
      {"fp16", ZK_DTYPE_FLOAT16, "float16"},
      {"int8", ZK_DTYPE_INT8, "int8"},
      {"uint8", ZK_DTYPE_UINT8, "uint8"},
      {"int16", ZK_DTYPE_INT16, "int16"},
      {"int32", ZK_DTYPE_INT32, "int32"},
      {"int64", ZK_DTYPE_INT64, "int64"},
      {"bool", ZK_DTYPE_BOOL, "bool"},
      {"bf16", ZK_DTYPE_BFLOAT16, "unsupported"},
  };
  for (const ElementCase& c : cases) {
    void* session = open("identity", c.act);
    ASSERT_NE(session, nullptr);
    char* io_text = nullptr;
    ASSERT_EQ(api_.zk_session_io_spec(session, &io_text), ZK_STATUS_OK);
    const JsonValue io_doc = document(io_text);
    const JsonValue& input = zk::find_member(io_doc, "inputs")->elements.at(0);
    EXPECT_EQ(zk::member_text(input, "dtype", ""), c.spec_name) << c.act;

    // Six elements fill the {2, 3} shape used below, so the byte string is 6 times the width: 6
    // bytes for int8 and 48 for int64.
    const int32_t width = zk_dtype_width(c.dtype);
    std::string bytes;
    // The pattern 1, 38, 75 and so on does not repeat within 48 bytes, because 37 is odd and the
    // bytes wrap at 256, so a swapped or shifted byte would show. Bool gets 0 and 1 in turn to
    // stay within its valid values.
    for (int i = 0; i < 6 * width; ++i)
      bytes.push_back(static_cast<char>(c.dtype == ZK_DTYPE_BOOL ? i % 2 : 37 * i + 1));
    Inputs inputs;
    inputs.add("x", c.dtype, {2, 3}, bytes);
    zk_tensors outputs{};
    char* err = nullptr;
    ASSERT_EQ(api_.zk_session_predict(session, inputs.list(), &outputs, &err), ZK_STATUS_OK)
        << api_.take(err);
    ASSERT_EQ(outputs.count, 1);
    const zk_tensor& y = outputs.items[0];
    EXPECT_STREQ(y.name, "y");
    EXPECT_EQ(y.dtype, c.dtype);
    ASSERT_EQ(y.ndim, 2);
    EXPECT_EQ(y.shape[0], 2);
    EXPECT_EQ(y.shape[1], 3);
    ASSERT_EQ(y.nbytes, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(std::string(static_cast<const char*>(y.data), bytes.size()), bytes) << c.act;
    // The record is a local variable, so 0 asks for its contents to be released but not the record
    // itself.
    api_.zk_tensors_free(&outputs, 0);

    // An input of another element type is refused and leaves the output record empty.
    const int32_t other = c.dtype == ZK_DTYPE_INT64 ? ZK_DTYPE_INT32 : ZK_DTYPE_INT64;
    Inputs wrong;
    wrong.add("x", other, {1}, std::string(static_cast<size_t>(zk_dtype_width(other)), '\0'));
    outputs = zk_tensors{reinterpret_cast<zk_tensor*>(&outputs), 99};  // overwritten, not freed
    EXPECT_EQ(api_.zk_session_predict(session, wrong.list(), &outputs, &err), ZK_STATUS_FAILED);
    EXPECT_NE(api_.take(err).find("element type"), std::string::npos);
    err = nullptr;
    EXPECT_EQ(outputs.items, nullptr);
    EXPECT_EQ(outputs.count, 0);
    api_.zk_session_close(session);
  }
}

TEST_F(FakeBackend, BfloatSessionAnswersFloat16InputsWithCodeTwo) {
  void* session = open("identity", "bfloat16");
  Inputs inputs;
  // The length is explicit because the data starts with a zero byte, at which a plain C string
  // would end.
  inputs.add("x", ZK_DTYPE_FLOAT16, {2}, std::string("\x00\x3c\x00\xc0", 4));
  zk_tensors outputs{};
  ASSERT_EQ(api_.zk_session_predict(session, inputs.list(), &outputs, nullptr), ZK_STATUS_OK);
  // The output takes the session's element type while the bytes pass through unconverted.
  EXPECT_EQ(outputs.items[0].dtype, ZK_DTYPE_BFLOAT16);
  EXPECT_EQ(std::memcmp(outputs.items[0].data, "\x00\x3c\x00\xc0", 4), 0);
  api_.zk_tensors_free(&outputs, 0);
  api_.zk_session_close(session);
}

TEST_F(FakeBackend, AffineComputesAndPicksTheLastTensorOfAName) {
  // Computes 3x - 1: the inputs 0, 1, 2 and 0.5 give -1, 2, 5 and 0.5, which add up to 6.5. Had
  // the first "x" been used, both results would be 299.
  void* session = open("affine", nullptr, R"({"affine_a":3,"affine_b":-1})");
  Inputs inputs;
  inputs.add_floats("x", {2}, {100, 100})
      .add_floats("unused", {1}, {5})
      .add_floats("x", {2, 2}, {0, 1, 2, 0.5f});
  zk_tensors outputs{};
  ASSERT_EQ(api_.zk_session_predict(session, inputs.list(), &outputs, nullptr), ZK_STATUS_OK);
  ASSERT_EQ(outputs.count, 2);
  EXPECT_EQ(floats_of(outputs.items[0]), (std::vector<float>{-1, 2, 5, 0.5f}));
  const zk_tensor& sum = outputs.items[1];
  EXPECT_STREQ(sum.name, "sum");
  EXPECT_EQ(sum.ndim, 0);
  // A scalar has no dimensions but still gets a shape pointer that is not null, so callers need no
  // special case.
  EXPECT_NE(sum.shape, nullptr);
  EXPECT_EQ(floats_of(sum), std::vector<float>{6.5f});
  api_.zk_tensors_free(&outputs, 0);

  // Each row holds its own copy of the inputs, which works because list() points the records at
  // that copy. Shape {3} of float32 needs 12 bytes and gets 8; a negative dimension and an unknown
  // element type are refused with the same text.
  struct Bad {
    Inputs inputs;
    const char* error;
  } bad[] = {
      {Inputs().add_floats("y", {1}, {1}), "missing input x"},
      {Inputs(), "missing input x"},
      {Inputs().add("x", ZK_DTYPE_FLOAT32, {3}, std::string(8, '\0')),
       "input x: 8 bytes do not match its element type and shape"},
      {Inputs().add("x", ZK_DTYPE_FLOAT32, {-1}, ""),
       "input x: 0 bytes do not match its element type and shape"},
      {Inputs().add("x", 9, {1}, std::string(4, '\0')),
       "input x: 4 bytes do not match its element type and shape"},
  };
  // outputs can be reused without another free: it was released above, and each failing predict
  // leaves it empty.
  for (Bad& b : bad) {
    char* err = nullptr;
    EXPECT_EQ(api_.zk_session_predict(session, b.inputs.list(), &outputs, &err), ZK_STATUS_FAILED);
    EXPECT_EQ(api_.take(err), b.error);
  }
  api_.zk_session_close(session);
}

TEST_F(FakeBackend, FailuresOnRequestCarryTheirStatusAndText) {
  struct Case {
    const char* options;
    ZkStatus status;
    const char* error;
  } cases[] = {
      {R"({"fail":"predict"})", ZK_STATUS_FAILED, "fake: predict failed on request"},
      {R"({"fail":"predict","fail_text":""})", ZK_STATUS_FAILED, "<null>"},
      {R"({"fail":"predict","fail_status":3,"fail_text":"stopped here"})", ZK_STATUS_STOPPED,
       "stopped here"},
      {R"({"fail":"predict","fail_status":4})", ZK_STATUS_BAD_ARGUMENTS,
       "fake: predict failed on request"},
  };
  Inputs inputs;
  inputs.add_floats("x", {1}, {1});
  for (const Case& c : cases) {
    // The requested failure is fixed at open, so every case needs a session of its own.
    void* session = open("identity", nullptr, c.options);
    zk_tensors outputs{};
    char* err = nullptr;
    EXPECT_EQ(api_.zk_session_predict(session, inputs.list(), &outputs, &err), c.status);
    EXPECT_EQ(api_.take(err), c.error) << c.options;
    EXPECT_EQ(outputs.items, nullptr);
    api_.zk_session_close(session);
  }
  void* session = open("identity", nullptr, R"({"fail":"io_spec","fail_status":1})");
  char* io_doc = nullptr;
  EXPECT_EQ(api_.zk_session_io_spec(session, &io_doc), ZK_STATUS_FAILED);
  // The failure comes before anything is written, so the caller's pointer keeps its null.
  EXPECT_EQ(io_doc, nullptr);
  api_.zk_session_close(session);
}

TEST_F(FakeBackend, BatchedPredictOnlyWhenAskedFor) {
  Inputs inputs;
  // Three tensors with batch 3 make one tensor per set. Passed to a plain predict, the same list
  // would be one set in which only the last "x" counts.
  inputs.add_floats("x", {1}, {1}).add_floats("x", {1}, {2}).add_floats("x", {1}, {3});
  void* plain = open("identity");
  zk_tensors outputs{};
  char* err = nullptr;
  EXPECT_EQ(api_.zk_session_predict_batch(plain, inputs.list(), 3, &outputs, &err),
            ZK_STATUS_UNSUPPORTED);
  EXPECT_EQ(api_.take(err), "fake sessions have no batched path");
  api_.zk_session_close(plain);

  void* batched = open("affine", nullptr, R"({"batch":true})");
  char* io_doc = nullptr;
  ASSERT_EQ(api_.zk_session_io_spec(batched, &io_doc), ZK_STATUS_OK);
  EXPECT_TRUE(zk::member_is_true(document(io_doc), "supports_batch"));
  ASSERT_EQ(api_.zk_session_predict_batch(batched, inputs.list(), 3, &outputs, nullptr),
            ZK_STATUS_OK);
  // The default affine model computes 2x + 1, so the inputs 1, 2 and 3 give 3, 5 and 7. Set s has
  // its result at index 2s and its sum at 2s + 1, which puts the third set's sum at index 5.
  ASSERT_EQ(outputs.count, 6);  // two outputs per set, sets back to back
  EXPECT_EQ(floats_of(outputs.items[0]), std::vector<float>{3});
  EXPECT_EQ(floats_of(outputs.items[2]), std::vector<float>{5});
  EXPECT_STREQ(outputs.items[5].name, "sum");
  EXPECT_EQ(floats_of(outputs.items[5]), std::vector<float>{7});
  api_.zk_tensors_free(&outputs, 0);
  api_.zk_session_close(batched);
}

// The affine model reports two operations under the device name that belongs to the target's role.
// accel_pct is a number on npu and gpu but null on cpu, and the member names are compared in
// order.
TEST_F(FakeBackend, PlacementFollowsTheTargetRole) {
  struct Case {
    const char* key;
    const char* device;
    bool accelerated;
  } cases[] = {{"npu", "NPU", true}, {"gpu", "GPU", true}, {"cpu", "CPU", false}};
  for (const Case& c : cases) {
    void* session = open("affine", nullptr, "{}", c.key);
    const JsonValue placement = document(api_.zk_session_placement(session));
    std::vector<std::string> names;
    for (const zk::JsonMember& m : placement.members) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"source", "op_counts", "accel_pct",
                                               "device_verified", "fallback_top", "segments",
                                               "sync_count", "precision", "profiled_runs"}));
    EXPECT_EQ(zk::member_number(*zk::find_member(placement, "op_counts"), c.device, -1), 2);
    EXPECT_EQ(zk::find_member(placement, "accel_pct")->kind,
              c.accelerated ? JsonKind::number : JsonKind::null);
    EXPECT_EQ(zk::member_text(placement, "precision", ""), "fp32");
    api_.zk_session_close(session);
  }
  void* none = open("identity", nullptr, R"({"placement":false})");
  EXPECT_EQ(api_.zk_session_placement(none), nullptr);
  api_.zk_session_close(none);
  // A null handle gets null back like any other handle that is not an open session.
  EXPECT_EQ(api_.zk_session_placement(nullptr), nullptr);
}

// The four results of a timed loop, given back to the library when the test is done with them.
struct LoopResults {
  const FakeApi& api;
  double* latencies = nullptr;
  // Starts at -1 and not 0, so that untouched() can tell a count of zero written by the library
  // from no write at all.
  int32_t latency_count = -1;
  char* kept_json = nullptr;
  zk_tensors* kept = nullptr;
  char* err = nullptr;
  // Releasing null is a no-op, so results of failed calls need no special care. The 1 also frees
  // the tensor list record, which here was allocated by the library. This runs before TearDown
  // counts the live blocks.
  ~LoopResults() {
    api.zk_free(latencies);
    api.zk_free(kept_json);
    api.zk_free(err);
    api.zk_tensors_free(kept, 1);
  }
  // Leaves out err, which a failing call may well have set.
  bool untouched() const {
    return latencies == nullptr && latency_count == -1 && kept_json == nullptr && kept == nullptr;
  }
};

// Receives progress through a plain function pointer, with the object itself passed as the user
// pointer. A nonzero answer asks the loop to stop.
struct Progress {
  std::vector<double> fractions;
  int32_t answer = 0;
  static int32_t call(void* user, double fraction) {
    auto* self = static_cast<Progress*>(user);
    self->fractions.push_back(fraction);
    return self->answer;
  }
};

TEST_F(FakeBackend, TimedLoopMeasuresKeepsAndReportsProgress) {
  void* session = open("affine");
  Inputs sets;
  // Four tensors over three sets make one per set after integer division. Iteration i uses set i %
  // 3, so iteration 4 runs set 1.
  sets.add_floats("x", {1}, {0}).add_floats("x", {1}, {1}).add_floats("x", {1}, {2});
  sets.add_floats("x", {1}, {99});  // beyond 3 sets of one tensor: ignored
  // Unsorted and with a duplicate on purpose: the results come in iteration order, iteration 4 is
  // kept twice, and 1000 is never reached and leaves no entry.
  const int32_t keep[] = {4, 4, 1000, 0};
  Progress progress;
  LoopResults r{api_};
  const ZkStatus status = api_.zk_session_timed_loop(
      session, sets.list(), 3,
      R"({"warmup_iters":2,"min_iters":60,"max_iters":100,"min_seconds":0})", keep, 4, nullptr,
      &Progress::call, &progress, &r.latencies, &r.latency_count, &r.kept_json, &r.kept, &r.err);
  ASSERT_EQ(status, ZK_STATUS_OK) << (r.err ? r.err : "");
  // With min_seconds at 0 nothing holds the loop beyond min_iters, so it ends at 60 and not at
  // max_iters.
  EXPECT_EQ(r.latency_count, 60);
  for (int i = 0; i < r.latency_count; ++i) EXPECT_GE(r.latencies[i], 0.0);
  // Each kept run has two outputs, so the entries start at tensors 0, 2 and 4 of the kept list.
  EXPECT_STREQ(r.kept_json, R"([{"iter":0,"first":0,"count":2},{"iter":4,"first":2,"count":2},)"
                            R"({"iter":4,"first":4,"count":2}])");
  ASSERT_EQ(r.kept->count, 6);
  EXPECT_EQ(floats_of(r.kept->items[0]), std::vector<float>{1});  // set 0: 2*0+1
  EXPECT_EQ(floats_of(r.kept->items[2]), std::vector<float>{3});  // iteration 4 uses set 1
  EXPECT_STREQ(r.kept->items[3].name, "sum");

  ASSERT_GE(progress.fractions.size(), 2u);
  EXPECT_EQ(progress.fractions.back(), 1.0);
  // Leaves out the final 1.0, which may follow the report before it by less than 0.02. The first
  // fraction is measured from 0, and 1e-12 allows for rounding.
  for (size_t i = 0; i + 1 < progress.fractions.size(); ++i) {
    const double step = progress.fractions[i] - (i == 0 ? 0.0 : progress.fractions[i - 1]);
    EXPECT_GE(step, 0.02 - 1e-12) << i;
    EXPECT_LE(progress.fractions[i], 1.0);
  }
  api_.zk_session_close(session);
}

TEST_F(FakeBackend, TimedLoopArgumentsAndFailures) {
  void* session = open("identity");
  // Five runs succeed and the sixth fails, which is the number the error text names.
  void* failing = open("failing", nullptr, R"({"fail_after":5})");
  Inputs one;
  one.add_floats("x", {1}, {1});
  Inputs wrong;
  wrong.add_floats("y", {1}, {1});
  const char* quick = R"({"warmup_iters":0,"min_iters":1,"max_iters":3,"min_seconds":0})";
  struct Case {
    void* session;
    Inputs* sets;
    int32_t k;
    const char* config;
    ZkStatus status;
    const char* error;
    int32_t latencies;
  } cases[] = {
      {session, &one, 1, "{\"min_iters\":", ZK_STATUS_BAD_ARGUMENTS,
       "timed loop: malformed config JSON", 0},
      {session, &one, 0, quick, ZK_STATUS_BAD_ARGUMENTS, "timed loop: no input sets (k = 0)", 0},
      {session, &one, -1, quick, ZK_STATUS_BAD_ARGUMENTS, "timed loop: no input sets (k = -1)", 0},
      {session, &wrong, 1, quick, ZK_STATUS_FAILED, "timed loop: missing input x", 0},
      {session, &one, 2, quick, ZK_STATUS_FAILED, "timed loop: missing input x", 0},  // p = 0
      {session, &one, 1, R"({"max_iters":0,"warmup_iters":0})", ZK_STATUS_OK, "<null>", 1},
      {session, &one, 1, R"({"max_iters":7,"min_iters":"5","min_seconds":0,"warmup_iters":0})",
       ZK_STATUS_OK, "<null>", 7},
      {session, &one, 1, R"({"min_iters":5.9,"min_seconds":0,"min_iters":1,"warmup_iters":0})",
       ZK_STATUS_OK, "<null>", 5},
      {failing, &one, 1, R"({"warmup_iters":2,"min_iters":10,"min_seconds":0})", ZK_STATUS_FAILED,
       "timed loop: failing model: run 6 failed", 0},
  };
  for (Case& c : cases) {
    LoopResults r{api_};
    const ZkStatus status = api_.zk_session_timed_loop(
        c.session, c.sets->list(), c.k, c.config, nullptr, 0, nullptr, nullptr, nullptr,
        &r.latencies, &r.latency_count, &r.kept_json, &r.kept, &r.err);
    EXPECT_EQ(status, c.status) << c.config;
    EXPECT_EQ(api_.take(r.err), c.error) << c.config;
    // take() has given the text back already; without this the destructor would release it again
    // and count as a bad release.
    r.err = nullptr;
    if (c.status == ZK_STATUS_OK) {
      EXPECT_EQ(r.latency_count, c.latencies) << c.config;
      // A null keep list still yields an empty document and an empty tensor list, not null
      // pointers.
      EXPECT_STREQ(r.kept_json, "[]");
      EXPECT_EQ(r.kept->count, 0);
    } else {
      // A failed loop hands out none of the latencies or kept outputs it had gathered.
      EXPECT_TRUE(r.untouched()) << c.config;
    }
  }
  api_.zk_session_close(session);
  api_.zk_session_close(failing);
}

TEST_F(FakeBackend, TimedLoopHonoursTheStopWord) {
  // At 200 microseconds a run, a million iterations take at least 200 seconds, so only the stop
  // word can end the loop within the limit checked below.
  void* session = open("identity", nullptr, R"({"run_delay_us":200})");
  Inputs one;
  one.add_floats("x", {1}, {1});
  const char* long_loop =
      R"({"warmup_iters":1,"min_iters":1000000,"max_iters":1000000,"min_seconds":60})";

  // Set from another thread while the loop runs: the loop ends at its next iteration.
  int32_t stop = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop reads the word while this thread writes it, so the store has to be atomic although
    // the variable is a plain int32_t.
    std::atomic_ref<int32_t>(stop).store(1, std::memory_order_relaxed);
  });
  const auto started = std::chrono::steady_clock::now();
  {
    LoopResults r{api_};
    EXPECT_EQ(api_.zk_session_timed_loop(session, one.list(), 1, long_loop, nullptr, 0, &stop,
                                         nullptr, nullptr, &r.latencies, &r.latency_count,
                                         &r.kept_json, &r.kept, &r.err),
              ZK_STATUS_STOPPED);
    EXPECT_TRUE(r.untouched());
    // Being stopped is not an error, so no text is stored.
    EXPECT_EQ(r.err, nullptr);
  }
  // Joined before stop is used again, after which plain access to it is fine.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Already set: the loop stops before its first timed iteration; no progress at all.
  Progress progress;
  {
    LoopResults r{api_};
    EXPECT_EQ(api_.zk_session_timed_loop(session, one.list(), 1, long_loop, nullptr, 0, &stop,
                                         &Progress::call, &progress, &r.latencies, &r.latency_count,
                                         &r.kept_json, &r.kept, &r.err),
              ZK_STATUS_STOPPED);
    EXPECT_TRUE(r.untouched());
  }
  EXPECT_TRUE(progress.fractions.empty());

  // The progress callback says stop on its first call: no final 1.0 follows.
  stop = 0;
  progress.answer = 1;
  {
    LoopResults r{api_};
    EXPECT_EQ(api_.zk_session_timed_loop(
                  session, one.list(), 1, R"({"warmup_iters":0,"min_iters":10,"min_seconds":0})",
                  nullptr, 0, &stop, &Progress::call, &progress, &r.latencies, &r.latency_count,
                  &r.kept_json, &r.kept, &r.err),
              ZK_STATUS_STOPPED);
    EXPECT_TRUE(r.untouched());
  }
  // The first report comes after 1 of 10 iterations, hence 0.1, and the answer given there ends
  // the loop.
  EXPECT_EQ(progress.fractions, std::vector<double>{0.1});
  api_.zk_session_close(session);
}

TEST_F(FakeBackend, ConcurrencyProbeRatesStopsAndFirstError) {
  void* session = open("identity");
  Inputs one;
  one.add_floats("x", {1}, {1});
  // A rate cannot be negative, so -1 shows whether the probe wrote one.
  double ips = -1;
  char* err = nullptr;
  ASSERT_EQ(api_.zk_session_concurrency_probe(session, one.list(), 3, 20, nullptr, &ips, &err),
            ZK_STATUS_OK);
  EXPECT_GT(ips, 0);

  int32_t stop = 1;
  ips = -1;
  EXPECT_EQ(api_.zk_session_concurrency_probe(session, one.list(), 2, 20, &stop, &ips, &err),
            ZK_STATUS_STOPPED);
  // A stopped probe reports no rate, not even a partial one.
  EXPECT_EQ(ips, -1);
  EXPECT_EQ(err, nullptr);

  Inputs wrong;
  wrong.add_floats("y", {1}, {1});
  EXPECT_EQ(api_.zk_session_concurrency_probe(session, wrong.list(), 2, 5, nullptr, &ips, &err),
            ZK_STATUS_FAILED);
  // The model's own error text comes through behind the name of the probe.
  EXPECT_EQ(api_.take(err), "concurrency probe: missing input x");
  api_.zk_session_close(session);

  void* unsupported =
      open("identity", nullptr,
           R"({"fail":"concurrency_probe","fail_status":2,"fail_text":"no probe"})");
  // The pointer still holds the text that take() gave back above, so it is cleared before the next
  // call.
  err = nullptr;
  EXPECT_EQ(api_.zk_session_concurrency_probe(unsupported, one.list(), 2, 5, nullptr, &ips, &err),
            ZK_STATUS_UNSUPPORTED);
  EXPECT_EQ(api_.take(err), "no probe");
  api_.zk_session_close(unsupported);
}

TEST_F(FakeBackend, ContentionProbeRunsTheRivalAlongside) {
  void* session = open("identity");
  // The rival is another model on another target, and its delay makes it slower than the session
  // it runs against.
  void* rival = open("affine", nullptr, R"({"run_delay_us":50})", "gpu");
  void* failing_rival = open("failing", nullptr, R"({"fail_after":1})");
  Inputs one;
  one.add_floats("x", {1}, {1});
  double ips = -1;
  double rival_ips = -1;
  char* err = nullptr;
  ASSERT_EQ(api_.zk_session_contention_probe(session, rival, one.list(), one.list(), 2000, nullptr,
                                             &ips, &rival_ips, &err),
            ZK_STATUS_OK)
      << api_.take(err);
  EXPECT_GT(ips, 0);
  // Zero is accepted here, as the slower rival need not complete a run before the probe ends.
  EXPECT_GE(rival_ips, 0);

  int32_t stop = 1;
  EXPECT_EQ(api_.zk_session_contention_probe(session, rival, one.list(), one.list(), 50, &stop,
                                             &ips, &rival_ips, &err),
            ZK_STATUS_STOPPED);
  EXPECT_EQ(err, nullptr);

  EXPECT_EQ(api_.zk_session_contention_probe(session, failing_rival, one.list(), one.list(), 200,
                                             nullptr, &ips, &rival_ips, &err),
            ZK_STATUS_FAILED);
  // A rival that fails during the probe is reported with a general text, not with the failing
  // model's own message.
  EXPECT_EQ(api_.take(err), "contention probe: the rival session failed");
  err = nullptr;

  Inputs wrong;
  wrong.add_floats("y", {1}, {1});
  EXPECT_EQ(api_.zk_session_contention_probe(session, rival, one.list(), wrong.list(), 5, nullptr,
                                             &ips, &rival_ips, &err),
            ZK_STATUS_FAILED);
  // Here only the second input list is wrong, and the message names the missing input instead of
  // the general rival text.
  EXPECT_EQ(api_.take(err), "contention probe: missing input x");
  api_.zk_session_close(failing_rival);
  api_.zk_session_close(rival);
  api_.zk_session_close(session);
}

TEST_F(FakeBackend, ReleasesAreCheckedNotTrusted) {
  // Null is accepted by all three release functions and does not count as a bad release.
  api_.zk_free(nullptr);
  api_.zk_tensors_free(nullptr, 1);
  api_.zk_session_close(nullptr);
  EXPECT_EQ(api_.zk_fake_bad_releases(), 0);

  char* text = api_.zk_backend_targets();
  EXPECT_EQ(api_.zk_fake_live_allocations(), 1);
  api_.zk_free(text);
  api_.zk_free(text);  // a double free is counted, not performed
  int local = 0;
  // An address the library never handed out is not in its live set, so it is counted and left
  // alone.
  api_.zk_free(&local);
  void* session = open("identity");
  api_.zk_session_close(session);
  api_.zk_session_close(session);
  zk_tensors own{};
  api_.zk_tensors_free(&own, 1);  // the caller's own record is not the library's to free
  // The four are the second free of the text, the local variable, the second close and the
  // caller's own record. That record's item pointer is null and adds nothing.
  EXPECT_EQ(api_.zk_fake_bad_releases(), 4);
  // A closed handle is refused by every session export.
  char* io_doc = nullptr;
  EXPECT_EQ(api_.zk_session_io_spec(session, &io_doc), ZK_STATUS_BAD_ARGUMENTS);
  EXPECT_EQ(api_.zk_session_placement(session), nullptr);
  // Clears the bad releases made on purpose, which TearDown would otherwise report as a failure.
  api_.zk_fake_reset();
}

}  // namespace
