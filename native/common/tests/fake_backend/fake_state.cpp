/*
 * Keeps one mutex-guarded record of what the fake has handed out, which calls were made and which
 * overrides tests have set, and answers the targets and versions documents from it. A block enters
 * the live set when it is tracked and leaves it through release(), which frees only what it finds
 * there; sessions follow the same pattern, but whoever unregisters one deletes it. The mutex is
 * not recursive, so code that holds it must not call another function that locks: texts are copied
 * under the lock and handed out after it is let go.
 */
#include "fake_state.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "fake_backend.h"
#include "heap_text.h"
#include "json_writer.h"
#include "target_record.h"

namespace fake {
namespace {

// For the optional members, an empty value means that no override is set or that nothing has been
// recorded since the last reset.
struct State {
  std::mutex mutex;
  // Blocks are freed with std::free, so only memory from the malloc family may be put in here.
  std::unordered_set<void*> live_blocks;
  std::unordered_set<void*> live_sessions;
  int64_t bad_releases = 0;
  int64_t table_calls = 0;
  int64_t api_fetches = 0;
  std::string call_log;
  std::optional<std::string> targets;
  std::optional<std::string> versions;
  int32_t abi = ZK_ABI_VERSION;
  // The outer optional says whether there is an override; the inner one is empty when the override
  // gives a result without a reason.
  std::optional<std::pair<int32_t, std::optional<std::string>>> available;
  std::optional<std::string> last_open;
  std::optional<std::string> last_configure;
};

State& state() {
  static State* instance = new State();  // never destroyed: exports may run during exit
  return *instance;
}

std::string default_targets() {
  zk::JsonWriter w;
  struct Target {
    const char* key;
    const char* role;
    const char* name;
    const char* vendor;
    std::initializer_list<const char*> precisions;
    const char* kind;  // null: no device member
    const char* model;
    const char* id;
    const char* ep;
    bool auto_target;
  };
  const Target targets[] = {
      {"cpu",
       "cpu",
       "Fake CPU",
       "Zentrik",
       {"fp32", "fp16"},
       "cpu",
       "Fake CPU",
       "cpu-0",
       "FakeCPU",
       false},
      {"gpu",
       "gpu",
       "Fake GPU",
       "Zentrik",
       {"fp16", "fp32"},
       "dgpu",
       "Fake GPU 1000",
       "pci-1234-0001",
       "FakeGPU",
       false},
      {"npu", "npu", "Fake NPU", "", {"a8w8", "fp16"}, nullptr, "", "", "FakeNPU", false},
      {"npu-auto", "npu", "Fake NPU (automatic)", "", {"a8w8"}, nullptr, "", "", "FakeNPU", true},
  };
  w.begin_array();
  for (const Target& t : targets) {
    w.begin_object();
    // The head is written first because readers may rely on "key" being the first member of a
    // target.
    zk::write_target_head(w, t.key, t.role, t.name, t.vendor,
                          std::vector<std::string>(t.precisions.begin(), t.precisions.end()));
    // The device member and the device_api option both follow from kind, so the two cannot
    // disagree.
    if (t.kind != nullptr) zk::write_target_device(w, t.kind, t.model, t.id);
    w.key("options");
    w.begin_object();
    w.key("ep");
    w.string(t.ep);
    w.key("device_api");
    w.boolean(t.kind != nullptr);
    w.key("provider_options");
    w.begin_object();
    // Wrapped in a string_view so that the text is compared, not the pointers.
    if (t.kind != nullptr && std::string_view(t.kind) == "dgpu") {
      w.key("device_id");
      w.string("0");
    }
    w.end_object();
    if (t.auto_target) {
      w.key("auto");
      w.boolean(true);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string default_versions() {
  zk::JsonWriter w;
  w.begin_object();
  w.key("fake");
  w.string("1.0.0");
  w.key("engine");
  w.string(engine_name());
  w.key("providers");
  w.begin_array();
  for (const char* provider : {"FakeCPU", "FakeGPU", "FakeNPU"}) w.string(provider);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

const char* engine_name() {
  return ZK_FAKE_ENGINE;
}

// Passes null through untracked, so the result of an allocation can be wrapped directly without a
// check.
void* track(void* block) {
  if (block != nullptr) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.live_blocks.insert(block);
  }
  return block;
}

char* track_text(char* text) {
  return static_cast<char*>(track(text));
}

// Records the item array and each item's name, shape and data under one lock. The zk_tensors
// record itself is not added; a caller that allocates it on the heap has to track it separately.
void track_tensor_list(const zk_tensors& list) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (list.items == nullptr) return;
  s.live_blocks.insert(list.items);
  for (int32_t i = 0; i < list.count; ++i) {
    for (void* part : {static_cast<void*>(list.items[i].name),
                       static_cast<void*>(list.items[i].shape), list.items[i].data})
      if (part != nullptr) s.live_blocks.insert(part);
  }
}

void release(void* block) {
  if (block == nullptr) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Erasing and freeing happen under one lock. If the block were freed first, another thread could
  // be given the same address and track it, and this erase would then remove the wrong entry.
  if (s.live_blocks.erase(block) == 0) {
    ++s.bad_releases;
    return;
  }
  std::free(block);
}

// The parts go before the item array, because their pointers are read from it. With free_list
// nonzero the record is released as well, so it must be a tracked block: a record on the caller's
// stack only adds a bad release.
void release_tensor_list(zk_tensors* list, int32_t free_list) {
  if (list == nullptr) return;
  if (list->items != nullptr) {
    for (int32_t i = 0; i < list->count; ++i) {
      release(list->items[i].name);
      release(list->items[i].shape);
      release(list->items[i].data);
    }
  }
  release(list->items);
  if (free_list != 0) release(list);
}

char* handed_text(std::string_view text) {
  return track_text(zk::heap_copy(text));
}

void log_call(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  try {
    s.call_log.append(name);
    s.call_log.push_back('\n');
  } catch (...) {
    // Out of memory: the log misses this call.
  }
}

void count_table_call() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.table_calls;
}

void count_api_fetch() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.api_fetches;
}

void register_session(void* session) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.live_sessions.insert(session);
}

// Does not delete the session: true passes that duty to the caller, and it is given once per
// registration.
bool unregister_session(void* session) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.live_sessions.erase(session) != 0) return true;
  ++s.bad_releases;
  return false;
}

bool is_session(void* session) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.live_sessions.count(session) != 0;
}

// Tests that start processes which load the fake name a targets document in
// ZENTRIK_FAKE_TARGETS_FILE, so every process sees the same targets; read once, at first use.
static const std::optional<std::string>& targets_from_environment() {
  static const std::optional<std::string> text = []() -> std::optional<std::string> {
    const char* path = std::getenv("ZENTRIK_FAKE_TARGETS_FILE");
    // An unset or empty variable, or a file that cannot be opened, falls back to the built-in
    // targets.
    if (path == nullptr || *path == '\0') return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return text;
}

std::string targets_json() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A document set by the test wins over the one named in the environment, which wins over the
  // built-in one.
  if (s.targets) return *s.targets;
  const std::optional<std::string>& named = targets_from_environment();
  return named ? *named : default_targets();
}

std::string versions_json() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.versions ? *s.versions : default_versions();
}

int32_t abi_version() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.abi;
}

std::optional<std::pair<int32_t, std::optional<std::string>>> available_override() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.available;
}

// Builds the document before taking the lock, which is then held only for the assignment.
void remember_open(const char* key, const char* variant, const char* options) {
  zk::JsonWriter w;
  w.begin_object();
  for (const auto& [name, text] :
       {std::pair{"key", key}, std::pair{"variant", variant}, std::pair{"options", options}}) {
    w.key(name);
    if (text != nullptr) {
      w.string(text);
    } else {
      // A null argument stays a JSON null, so a test can tell it from an empty text.
      w.null();
    }
  }
  w.end_object();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.last_open = w.take();
}

void remember_configure(const char* text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Unlike in remember_open(), null is stored as "{}" and cannot be told from an empty object
  // afterwards.
  s.last_configure = text != nullptr ? text : "{}";
}

}  // namespace fake

// Test-only exports: never fail, never throw (allocation failure ends the test process).
extern "C" {

int64_t zk_fake_live_allocations(void) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  return static_cast<int64_t>(s.live_blocks.size());
}

int64_t zk_fake_live_sessions(void) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  return static_cast<int64_t>(s.live_sessions.size());
}

int64_t zk_fake_bad_releases(void) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  return s.bad_releases;
}

int64_t zk_fake_table_calls(void) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  return s.table_calls;
}

int64_t zk_fake_api_fetches(void) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  return s.api_fetches;
}

char* zk_fake_call_log(void) {
  std::string log;
  {
    fake::State& s = fake::state();
    std::lock_guard lock(s.mutex);
    log = s.call_log;
  }
  // handed_text() takes the mutex to track its copy, so calling it inside the block above would
  // deadlock. The copy counts as a live allocation until it is freed.
  return fake::handed_text(log);
}

char* zk_fake_last_open(void) {
  std::optional<std::string> text;
  {
    fake::State& s = fake::state();
    std::lock_guard lock(s.mutex);
    text = s.last_open;
  }
  // Null means that no open was recorded since the last reset.
  return text ? fake::handed_text(*text) : nullptr;
}

char* zk_fake_last_configure(void) {
  std::optional<std::string> text;
  {
    fake::State& s = fake::state();
    std::lock_guard lock(s.mutex);
    text = s.last_configure;
  }
  return text ? fake::handed_text(*text) : nullptr;
}

void zk_fake_set_targets(const char* targets_json) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  // Null removes the override, while an empty string is kept as one.
  s.targets = targets_json != nullptr ? std::optional<std::string>(targets_json) : std::nullopt;
}

void zk_fake_set_versions(const char* versions_json) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  s.versions = versions_json != nullptr ? std::optional<std::string>(versions_json) : std::nullopt;
}

void zk_fake_set_abi_version(int32_t version) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  s.abi = version;
}

void zk_fake_set_available(int32_t result, const char* reason) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  // Null here only leaves out the reason; the override itself stays until zk_fake_reset().
  s.available.emplace(result,
                      reason != nullptr ? std::optional<std::string>(reason) : std::nullopt);
}

// Leaves live blocks and sessions alone: they are still out with the caller, can be released after
// the reset, and go on showing as leaks until then.
void zk_fake_reset(void) {
  fake::State& s = fake::state();
  std::lock_guard lock(s.mutex);
  s.bad_releases = 0;
  s.table_calls = 0;
  s.api_fetches = 0;
  s.call_log.clear();
  s.targets.reset();
  s.versions.reset();
  s.abi = ZK_ABI_VERSION;
  s.available.reset();
  s.last_open.reset();
  s.last_configure.reset();
}

}  // extern "C"
