/*
 * Exercises a backend over the fake native library: its targets, availability, versions, session
 * opening, placement, run id and compile rule. A test either sets an override in the fake before
 * it makes the call or puts a switch such as "fail" into the open options, which reach the library
 * with each session's options document. It then compares what the backend returns with the
 * expected result, or reads the fake's call log and last open request. Sessions have to be closed
 * or dropped before the test ends, because the fixture counts those still live.
 */
#include "ffi_backend.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/compact_json.h"
#include "engine_fixture.h"
#include "base/errors.h"

namespace zentrik {
namespace {

using testing::fakeBackend;
using testing::fakeVariant;
using testing::Mode;
using testing::targetOf;

// Counts whole log lines only: a hit must sit at the start of the log or right after a newline.
// With the log "a_b\nb\n" and the name "b", the hits at 2 and 4 are both found, but only the one
// at 4 follows a newline, so the result is 1.
size_t callsOf(const std::string& log, const std::string& name) {
  size_t n = 0;
  for (size_t at = log.find(name + "\n"); at != std::string::npos;
       at = log.find(name + "\n", at + 1))
    n += at == 0 || log[at - 1] == '\n';
  return n;
}

// Keeps the order of the list, so comparisons on the result check the order of the targets as
// well.
std::vector<std::string> keysOf(const std::vector<Target>& targets) {
  std::vector<std::string> keys;
  for (const Target& t : targets) keys.push_back(t.key);
  return keys;
}

// The binding mode picks the fake in the constructor, before SetUp() resets it. GetParam() is
// static, so it can be called before the WithParamInterface base is constructed.
class FfiBackendTest : public testing::FakeTest, public ::testing::WithParamInterface<Mode> {
 protected:
  FfiBackendTest() : FakeTest(testing::fakeFor(GetParam())) {}

  // A backend whose sessions also get `extra` in their options document.
  std::unique_ptr<FfiBackend> backendWith(const Json& extra) {
    Json options = {{"data_dir", "/data"}};
    // A key in `extra` replaces a default of the same name.
    for (const auto& [key, value] : extra.items()) options[key] = value;
    return fakeBackend(fake_, options);
  }
};

TEST_P(FfiBackendTest, ReadsTheTargetsOnceAndLeavesOutAutomaticOnes) {
  auto backend = fakeBackend(fake_);
  EXPECT_EQ(backend->name(), "fake");
  EXPECT_EQ(backend->format(), "onnx");
  EXPECT_EQ(keysOf(backend->targets()), (std::vector<std::string>{"cpu", "gpu", "npu"}));
  EXPECT_EQ(keysOf(backend->allTargets()),
            (std::vector<std::string>{"cpu", "gpu", "npu", "npu-auto"}));
  // With this call the list has been asked for three times, by targets() and allTargets()
  // together, yet the library is read once: both are served from the same stored document.
  backend->targets();
  EXPECT_EQ(callsOf(fake_.callLog(), "zk_backend_targets"), 1u);

  const Target gpu = targetOf(*backend, "gpu");
  EXPECT_EQ(gpu.id(), "fake:gpu");
  EXPECT_EQ(gpu.role, "gpu");
  EXPECT_EQ(gpu.name, "Fake GPU");
  EXPECT_EQ(gpu.vendor, "Zentrik");
  EXPECT_EQ(gpu.precisions, (std::vector<std::string>{"fp16", "fp32"}));
  EXPECT_EQ(gpu.device, (TargetDevice{"dgpu", "Fake GPU 1000", "pci-1234-0001"}));
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(compactJson(gpu.options),
            R"({"ep":"FakeGPU","device_api":true,"provider_options":{"device_id":"0"}})");
  // No device member: the device is of the role's kind.
  const Target npu = targetOf(*backend, "npu");
  EXPECT_EQ(npu.device, (TargetDevice{"npu", "", ""}));
  EXPECT_EQ(npu.vendor, "");

  // The automatic target is found by role: "npu-auto" serves the npu role, and no automatic target
  // exists for the gpu role, which gives an empty result.
  EXPECT_EQ(backend->autoTarget(npu)->key, "npu-auto");
  EXPECT_FALSE(backend->autoTarget(gpu));
}

// Only the answer 1 means available; 0, 2 and -1 do not. A string under "reason" is returned as it
// stands, and a null or missing one gives no reason. Stored text that is not JSON, is not an
// object, or has a "reason" of another type is handed back whole, so that the library's message is
// not lost.
TEST_P(FfiBackendTest, AvailabilityAndTheReasonOfAnUnusableLibrary) {
  struct Case {
    int32_t answer;
    const char* stored;  // null: nothing stored
    bool available;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {1, nullptr, true, std::nullopt},
      {0, nullptr, false, std::nullopt},
      {2, R"({"reason":"no driver"})", false, "no driver"},
      {0, R"({"reason":null})", false, std::nullopt},
      {0, "{}", false, std::nullopt},
      {0, "not json", false, "not json"},
      {0, R"({"reason":5})", false, R"({"reason":5})"},
      {0, R"(["reason"])", false, R"(["reason"])"},
      {-1, R"({"reason":"négatif"})", false, "négatif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer) + " " + (c.stored ? c.stored : "(nothing)"));
    // The call log has to start empty for each case: the first one reads the targets once, and the
    // later ones expect no read at all.
    fake_.api.zk_fake_reset();
    fake_.api.zk_fake_set_available(c.answer, c.stored);
    auto backend = fakeBackend(fake_);
    EXPECT_EQ(backend->available(), c.available);
    EXPECT_EQ(backend->reason(), c.reason);
    // The targets are read only from a usable library.
    EXPECT_EQ(callsOf(fake_.callLog(), "zk_backend_targets"), c.available ? 1u : 0u);
  }
}

// Availability also needs a target that can be selected. The only one here has "auto" set, so
// targets() would be empty, while allTargets() and autoTarget() still see it.
TEST_P(FfiBackendTest, ALibraryWithOnlyAutomaticTargetsIsNotAvailable) {
  fake_.api.zk_fake_set_targets(
      R"([{"key":"a","role":"npu","name":"A","precisions":[],"options":{"auto":true}}])");
  auto backend = fakeBackend(fake_);
  EXPECT_FALSE(backend->available());
  EXPECT_FALSE(backend->reason());
  ASSERT_EQ(backend->allTargets().size(), 1u);
  // A target with nothing but its role set is enough for the lookup.
  Target npu;
  npu.role = "npu";
  EXPECT_EQ(backend->autoTarget(npu)->key, "a");
}

TEST_P(FfiBackendTest, MalformedTargetsFailTheReadAndAreAskedForAgain) {
  // In order: not JSON, not an array, an element that is no object, a missing key, missing
  // precisions, precisions that are not a list, and a vendor that is not a string.
  const std::vector<std::string> documents = {
      "not json",
      "{}",
      "[1]",
      R"([{"role":"cpu","name":"C","precisions":[]}])",
      R"([{"key":"c","role":"cpu","name":"C"}])",
      R"([{"key":"c","role":"cpu","name":"C","precisions":"fp32"}])",
      R"([{"key":"c","role":"cpu","name":"C","precisions":[],"vendor":3}])",
  };
  // A usable library: its targets document fails available() too.
  fake_.api.zk_fake_set_available(1, nullptr);
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    fake_.api.zk_fake_set_targets(document.c_str());
    // A new backend for each document, since a successful read is kept and would hide the next
    // malformed one.
    auto backend = fakeBackend(fake_);
    EXPECT_ANY_THROW(backend->targets());
    EXPECT_ANY_THROW(backend->available());
    // Null brings back the fake's built-in targets. The same backend then reads them, which shows
    // that a failed read is not stored.
    fake_.api.zk_fake_set_targets(nullptr);
    EXPECT_EQ(backend->targets().size(), 3u);
  }
}

// Unlike the targets, versions are not kept: two calls make two log entries, and a changed
// document shows at the next call. Valid JSON of the wrong kind is a TypeError, while for broken
// JSON the error type is left open.
TEST_P(FfiBackendTest, VersionsAreAskedForAtEveryCallAndMustBeAnObject) {
  auto backend = fakeBackend(fake_);
  EXPECT_EQ(compactJson(backend->versions()),
            R"({"fake":"1.0.0","engine":"fake","providers":["FakeCPU","FakeGPU","FakeNPU"]})");
  backend->versions();
  EXPECT_EQ(callsOf(fake_.callLog(), "zk_backend_versions"), 2u);
  fake_.api.zk_fake_set_versions("[1]");
  EXPECT_THROW(backend->versions(), TypeError);
  fake_.api.zk_fake_set_versions("{");
  EXPECT_ANY_THROW(backend->versions());
}

TEST_P(FfiBackendTest, OpensWithTheVariantAndOptionsDocumentsByteForByte) {
  auto backend = fakeBackend(fake_);
  // A fixed run id replaces the random one, so the options text can be compared in full.
  backend->setRun("run-1");
  auto session = backend->load(fakeVariant("identity"), targetOf(*backend, "gpu"));
  session->close();
  // The texts as the library received them.
  const Json first = Json::parse(fake_.lastOpen());
  // The record holds the variant and options documents as strings, so these comparisons see member
  // order and explicit nulls. The options begin with the target's own members, followed by the
  // backend's "data_dir" and then "run".
  EXPECT_EQ(first["key"], "gpu");
  EXPECT_EQ(first["variant"],
            R"({"id":"identity-fp32","path":"/pack/models/identity.onnx","format":"onnx",)"
            R"("precision":"fp32","act":"fp32","weights":"fp32","quant":null,"sha256":null,)"
            R"("inputs":["x"],"outputs":["y"]})");
  EXPECT_EQ(first["options"],
            R"({"ep":"FakeGPU","device_api":true,"provider_options":{"device_id":"0"},)"
            R"("data_dir":"/data","run":"run-1"})");

  // Members the target already has keep their place and take the new values.
  Target target = targetOf(*backend, "cpu");
  // The member "x" is named by neither the backend's options nor the run id, so it passes through
  // unchanged.
  target.options = {{"run", "old"}, {"x", 1}, {"data_dir", "/old"}};
  Variant variant = fakeVariant("identity", "int8");
  variant.quant = "qdq";
  variant.sha256 = std::string(64, 'a');
  backend->load(variant, target)->close();
  const Json open = Json::parse(fake_.lastOpen());
  EXPECT_EQ(open["options"], R"({"run":"run-1","x":1,"data_dir":"/data"})");
  EXPECT_EQ(open["variant"],
            R"({"id":"identity-int8","path":"/pack/models/identity.onnx","format":"onnx",)"
            R"("precision":"int8","act":"int8","weights":"fp32","quant":"qdq","sha256":")" +
                std::string(64, 'a') + R"(","inputs":["x"],"outputs":["y"]})");
}

// An empty failure text falls back to "failed to load"; any other text becomes the message
// unchanged. The fixture's final counts also cover this path: a failed open may leave neither a
// session nor a block behind.
TEST_P(FfiBackendTest, ASessionThatCannotOpenIsANativeBackendError) {
  struct Case {
    Json options;
    std::string key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"fail", "open"}, {"fail_text", ""}}, "cpu", "failed to load"},
      {{{"fail", "open"}, {"fail_text", "no such model"}}, "cpu", "no such model"},
      {Json::object(), "nope", "unknown target nope"},
  };
  for (const Case& c : cases) {
    auto backend = backendWith(c.options);
    // Starts from a listed target and changes its key afterwards, because targetOf() itself throws
    // for a key such as "nope" before the library is asked.
    Target target = targetOf(*backend, "cpu");
    target.key = c.key;
    try {
      backend->load(fakeVariant("identity"), target);
      ADD_FAILURE() << "opened";
    } catch (const NativeBackendError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// A failed io spec does not fail the load. Batching stays off although the options ask for it, the
// timer is "native", and inputs keep their element type because none is declared to convert to.
TEST_P(FfiBackendTest, ASessionWithoutAnIoSpecOpensWithTheDefaults) {
  auto backend = backendWith({{"fail", "io_spec"}, {"batch", true}});
  auto session = backend->load(fakeVariant("identity"), targetOf(*backend, "cpu"));
  auto& ffi = dynamic_cast<FfiSession&>(*session);
  EXPECT_TRUE(ffi.ioSpec().empty());
  EXPECT_FALSE(session->supportsBatch());
  EXPECT_TRUE(session->supportsConcurrency());
  EXPECT_EQ(session->timer(), "native");
  ArrayMap inputs;
  inputs.set("x", NDArray::zeros(DType::float64, {2}));
  EXPECT_EQ(session->prepare(inputs).at("x").dtype(), DType::float64);
  session->close();
}

TEST_P(FfiBackendTest, PlacementOfOpenAndClosedSessions) {
  auto backend = fakeBackend(fake_);
  auto session = backend->load(fakeVariant("affine"), targetOf(*backend, "gpu"));
  const std::optional<Json> placement = backend->placement(*session);
  ASSERT_TRUE(placement);
  EXPECT_EQ((*placement)["source"], "fake");
  EXPECT_EQ((*placement)["op_counts"]["GPU"], 2);
  session->close();
  // A closed session passes a null handle, which the library answers with nothing.
  EXPECT_FALSE(backend->placement(*session));

  // The session is still open here, so the empty result comes from the library having no placement
  // and not from a closed handle.
  auto without = backendWith({{"placement", false}});
  auto other = without->load(fakeVariant("identity"), targetOf(*without, "cpu"));
  EXPECT_FALSE(without->placement(*other));
  other->close();
}

TEST_P(FfiBackendTest, EachBackendStartsWithARunIdOfItsOwn) {
  // The form of a random UUID: the third group starts with the version digit 4 and the fourth with
  // 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto one = fakeBackend(fake_);
  auto two = fakeBackend(fake_);
  EXPECT_TRUE(std::regex_match(one->run(), uuid)) << one->run();
  EXPECT_NE(one->run(), two->run());
}

TEST_P(FfiBackendTest, CompilesFollowsItsRule) {
  auto plain = fakeBackend(fake_);
  // Built directly because fakeBackend() takes no rule. Without one, compiles() answers false even
  // for the npu target.
  FfiBackend ruled(bindingsFor(fake_.native(), "fake"), "onnx", Json::object(),
                   [](const Target& t) { return t.role == "npu"; });
  EXPECT_FALSE(plain->compiles(targetOf(*plain, "npu")));
  EXPECT_TRUE(ruled.compiles(targetOf(ruled, "npu")));
  EXPECT_FALSE(ruled.compiles(targetOf(ruled, "cpu")));
}

// A TEST_P runs only through an instantiation; this one runs each test above twice, with the
// suffixes Table and Symbols.
INSTANTIATE_TEST_SUITE_P(BothBindings, FfiBackendTest,
                         ::testing::Values(Mode::table, Mode::symbols), testing::modeName);

}  // namespace
}  // namespace zentrik
