/*
 * Checks how backend names turn into backends: which names yield one, in what order, and which
 * note stands in for a name that yields none. Tests that register factories do so inside
 * onFreshThread, because a registry belongs to the calling thread and its entries would otherwise
 * carry over to the next test. The Registry fixture resets the shared fakes before a test and
 * counts their sessions afterwards, so the backends a body creates have to be destroyed before
 * that body returns.
 */
#include "registry.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cublaslt_backend.h"
#include "engine_fixture.h"
#include "base/errors.h"
#include "litert_backend.h"
#include "ort_backend.h"

namespace zentrik {
namespace {

using testing::Fake;

// Runs `body` on a thread of its own, whose registry starts empty.
void onFreshThread(const std::function<void()>& body) {
  // The join follows at once, so a body may capture the test's locals by reference, and its work
  // is over before TearDown counts sessions. An exception leaving the body would end the whole
  // test process, so expected throws are caught inside it.
  std::thread thread(body);
  thread.join();
}

BuildConfig devConfig() {
  return BuildConfig(BuildEnv::dev, "https://results.invalid/v1/submissions", {});
}

// Registers the ONNX Runtime and cuBLASLt adapters as the application does.
void registerDefaults(BackendRegistry& registry) {
  registerOrtBackend(registry, "/data", {}, devConfig());
  registerCublasltBackend(registry, devConfig(), "/data", {});
}

// Keeps the creation order, so comparing the result also checks the order of the backends.
std::vector<std::string> namesOf(const CreatedBackends& created) {
  std::vector<std::string> names;
  for (const auto& backend : created.backends) names.push_back(backend->name());
  return names;
}

// The ONNX Runtime and cuBLASLt fakes are loaded, so the search finds them; each test leaves
// them as it found them.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Fake* fake : fakes_) {
      ASSERT_TRUE(fake->library.loaded());
      fake->api.zk_fake_reset();
    }
  }
  void TearDown() override {
    for (Fake* fake : fakes_) {
      // Both counters are read before the reset, while they still describe the test that just ran.
      EXPECT_EQ(fake->api.zk_fake_live_sessions(), 0);
      EXPECT_EQ(fake->api.zk_fake_bad_releases(), 0);
      fake->api.zk_fake_reset();
    }
  }
  std::vector<Fake*> fakes_ = {&testing::ortFake(), &testing::cublasltFake()};
};

TEST_F(Registry, NotesExplainEveryNameThatGaveNoBackend) {
  struct Case {
    // No list at all asks for the default backends, while an empty list is a real choice of none;
    // the first and last cases hold the two apart.
    std::optional<std::vector<std::string>> names;
    std::vector<std::string> backends;
    std::vector<std::string> notes;
  };
  // "ort" is an alias, so asking for "ort" and then "onnxruntime" names one engine twice: the
  // first request gives the backend and the second only a note. An unknown name does not stop the
  // names after it.
  const std::vector<Case> cases = {
      {std::nullopt, {"onnxruntime", "cublaslt"}, {}},
      {std::vector<std::string>{"ort"}, {"onnxruntime"}, {}},
      {std::vector<std::string>{"ort", "onnxruntime"},
       {"onnxruntime"},
       {"onnxruntime: its library is the onnxruntime engine's"}},
      {std::vector<std::string>{"xyz", "cublaslt"},
       {"cublaslt"},
       {"unknown backend 'xyz' (choose from onnxruntime, cublaslt)"}},
      {std::vector<std::string>{}, {}, {}},
  };
  onFreshThread([&] {
    BackendRegistry& registry = BackendRegistry::forThisThread();
    registerDefaults(registry);
    // All cases share one registry, so a note or backend kept from an earlier call would show up
    // in a later case.
    for (const Case& c : cases) {
      const CreatedBackends created = registry.createBackends(c.names);
      EXPECT_EQ(namesOf(created), c.backends);
      EXPECT_EQ(created.notes, c.notes);
    }
  });
}

TEST_F(Registry, FailingFactoriesAndForeignEnginesBecomeNotes) {
  onFreshThread([&] {
    BackendRegistry& registry = BackendRegistry::forThisThread();
    registerDefaults(registry);
    // Registering succeeds although the library cannot be found; the failure comes only when a
    // backend is created.
    registerLiteRtBackend(registry, "/data");
    registry.registerBackend(
        "broken", []() -> std::unique_ptr<Backend> { throw std::runtime_error("no device"); });
    registry.registerBackend("picky", []() -> std::unique_ptr<Backend> {
      throw ArgumentError("name", "is not accepted", "\"picky\"");
    });
    // A library that answers with another engine's name.
    registry.registerBackend("mislabelled", [] {
      // The factory succeeds, but its backend reports "onnxruntime" while registered as
      // "mislabelled", so the result is turned down by its name.
      return std::unique_ptr<Backend>(testing::fakeBackend(testing::ortFake()));
    });
    const CreatedBackends created = registry.createBackends(
        std::vector<std::string>{"litert", "broken", "picky", "mislabelled", "cublaslt"});
    EXPECT_EQ(namesOf(created), (std::vector<std::string>{"cublaslt"}));
    // Notes follow the order of the request. The text of an ordinary exception is prefixed with
    // the requested name, but an ArgumentError contributes its bare message, which is why the note
    // for "picky" does not mention it.
    EXPECT_EQ(created.notes, (std::vector<std::string>{
                                 "litert: Bad state: litert: backend library not found",
                                 "broken: no device",
                                 "is not accepted",
                                 "mislabelled: its library is the onnxruntime engine's",
                             }));
  });
}

TEST_F(Registry, ALibraryOfAnotherVersionReadsAsNotFoundAndIsNotConfigured) {
  Fake& ort = testing::ortFake();
  // This has to come before the backend is created, since the version is judged then; the reset in
  // TearDown keeps it from reaching other tests.
  ort.api.zk_fake_set_abi_version(3);
  onFreshThread([&] {
    BackendRegistry& registry = BackendRegistry::forThisThread();
    registerDefaults(registry);
    const CreatedBackends created = registry.createBackends(std::vector<std::string>{"ort"});
    EXPECT_TRUE(created.backends.empty());
    EXPECT_EQ(created.notes,
              (std::vector<std::string>{"ort: Bad state: onnxruntime: backend library not found"}));
    // Creating a single backend throws where createBackends writes a note. message() gives the
    // bare text, without the "Bad state: " that the note above includes.
    try {
      registry.createBackend("onnxruntime");
      ADD_FAILURE();
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "onnxruntime: backend library not found");
    }
  });
  // No configuration was recorded, so the library was turned down before it was configured.
  EXPECT_EQ(ort.lastConfigure(), "<null>");
}

TEST_F(Registry, EachCreationMakesAFreshBackend) {
  onFreshThread([&] {
    BackendRegistry& registry = BackendRegistry::forThisThread();
    registerDefaults(registry);
    const std::unique_ptr<Backend> one = registry.createBackend("ort");
    const std::unique_ptr<Backend> two = registry.createBackend("onnxruntime");
    // Both backends are alive here, so different pointers cannot come from memory used twice.
    EXPECT_NE(one->run(), two->run());
    EXPECT_EQ(testing::ortFake().api.zk_fake_api_fetches(), 2);
  });
}

TEST(BackendRegistry, BelongsToTheThreadThatUsesIt) {
  onFreshThread([] {
    BackendRegistry& registry = BackendRegistry::forThisThread();
    // These factories return null, which does no harm because only the names are examined and no
    // backend is created from them.
    registry.registerBackend("a", [] { return std::unique_ptr<Backend>(); });
    registry.registerBackend("b", [] { return std::unique_ptr<Backend>(); });
    // Registering "a" again neither repeats the name nor moves it behind "b".
    registry.registerBackend("a", [] { return std::unique_ptr<Backend>(); });
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(&registry, &BackendRegistry::forThisThread());
    // The outer registry still holds "a" and "b" while this inner thread looks at its own, so an
    // empty list shows the two are separate.
    onFreshThread([] {
      EXPECT_TRUE(BackendRegistry::forThisThread().names().empty());
      try {
        BackendRegistry::forThisThread().createBackend("ort");
        ADD_FAILURE();
      } catch (const ArgumentError& e) {
        // The choices come from the names registered on this thread, hence the empty list, and the
        // text quotes the name as it was asked for, not its canonical form.
        EXPECT_EQ(e.message(), "unknown backend 'ort' (choose from )");
      }
    });
  });
}

TEST(BackendNames, DefaultsAndTheOneAlias) {
  EXPECT_EQ(defaultBackendNames(), (std::vector<std::string>{"onnxruntime", "cublaslt"}));
  EXPECT_EQ(canonicalBackendName("ort"), "onnxruntime");
  // The alias is case-sensitive, and a name that is not an alias comes back unchanged, even an
  // unknown one.
  EXPECT_EQ(canonicalBackendName("ORT"), "ORT");
  EXPECT_EQ(canonicalBackendName("cublaslt"), "cublaslt");
}

}  // namespace
}  // namespace zentrik
