// Loads one build of the fake backend library with dlopen and resolves its exports.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_backend.h"
#include "zk_api.h"

// Gives tests typed access to one fake library at run time, without linking against it.
// FakeLibrary opens the file and looks up symbols by name; FakeApi uses it to fill a struct of
// function pointers named after the exports, so a test can write api.zk_free(...) and reach that
// particular build. Load and lookup problems are recorded as non-fatal test failures, and the code
// carries on with null pointers.
class FakeLibrary {
 public:
  // RTLD_NOW makes unresolved references fail here instead of at a later call. RTLD_LOCAL keeps
  // the names out of the global scope, which matters because the builds export the same symbols.
  explicit FakeLibrary(const std::string& file)
      : path_(std::string(ZENTRIK_BINARY_DIR) + "/bin/" + file),
        handle_(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) ADD_FAILURE() << "cannot load " << path_ << ": " << dlerror();
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;
  // Loaded libraries stay loaded for the life of the process, as in the application.

  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  // Null means either that the symbol is absent or that the library did not load, and no failure
  // is recorded, so tests can use it to check that a name is hidden.
  void* find(const char* symbol) const {
    return handle_ != nullptr ? dlsym(handle_, symbol) : nullptr;
  }

  // The export `symbol` as a function pointer of type Fn; fails the test when it is missing.
  template <typename Fn>
  Fn get(const char* symbol) const {
    void* address = find(symbol);
    // The failure does not stop the test and the caller receives a null pointer, which must not be
    // called.
    if (address == nullptr) ADD_FAILURE() << symbol << " missing from " << path_;
    return reinterpret_cast<Fn>(address);
  }

 private:
  // Has to stay declared before handle_, because members are initialised in declaration order and
  // dlopen reads path_.
  std::string path_;
  void* handle_;
};

// The sixteen interface functions and the test-only exports of one loaded build.
struct FakeApi {
  // ZK_BIND(zk_free) becomes zk_free(lib.get<decltype(&::zk_free)>("zk_free")), so member, type
  // and symbol name cannot drift apart. The pointers stay usable after lib is destroyed, since
  // nothing closes the handle.
  explicit FakeApi(const FakeLibrary& lib)
#define ZK_BIND(name) name(lib.get<decltype(&::name)>(#name))
      : ZK_BIND(zk_abi_version),
        ZK_BIND(zk_backend_name),
        ZK_BIND(zk_backend_available),
        ZK_BIND(zk_backend_targets),
        ZK_BIND(zk_backend_versions),
        ZK_BIND(zk_session_open),
        ZK_BIND(zk_session_io_spec),
        ZK_BIND(zk_session_predict),
        ZK_BIND(zk_session_predict_batch),
        ZK_BIND(zk_session_timed_loop),
        ZK_BIND(zk_session_concurrency_probe),
        ZK_BIND(zk_session_contention_probe),
        ZK_BIND(zk_session_placement),
        ZK_BIND(zk_session_close),
        ZK_BIND(zk_free),
        ZK_BIND(zk_tensors_free),
        ZK_BIND(zk_fake_live_allocations),
        ZK_BIND(zk_fake_live_sessions),
        ZK_BIND(zk_fake_bad_releases),
        ZK_BIND(zk_fake_table_calls),
        ZK_BIND(zk_fake_api_fetches),
        ZK_BIND(zk_fake_call_log),
        ZK_BIND(zk_fake_last_open),
        ZK_BIND(zk_fake_last_configure),
        ZK_BIND(zk_fake_set_targets),
        ZK_BIND(zk_fake_set_versions),
        ZK_BIND(zk_fake_set_abi_version),
        ZK_BIND(zk_fake_set_available),
        ZK_BIND(zk_fake_reset)
#undef ZK_BIND
  {
  }

  // A library text as a string, given back with zk_free; "<null>" for a null pointer.
  std::string take(char* text) const {
    if (text == nullptr) return "<null>";
    std::string copy = text;
    // Goes through the bound pointer, so the text returns to the library that produced it. This is
    // a logged call, so it shows up in any call log fetched afterwards.
    zk_free(text);
    return copy;
  }

  // The leading :: selects the header's function rather than the member of the same name. decltype
  // does not evaluate its operand, so the types follow the headers without needing the functions
  // at link time.
  decltype(&::zk_abi_version) zk_abi_version;
  decltype(&::zk_backend_name) zk_backend_name;
  decltype(&::zk_backend_available) zk_backend_available;
  decltype(&::zk_backend_targets) zk_backend_targets;
  decltype(&::zk_backend_versions) zk_backend_versions;
  decltype(&::zk_session_open) zk_session_open;
  decltype(&::zk_session_io_spec) zk_session_io_spec;
  decltype(&::zk_session_predict) zk_session_predict;
  decltype(&::zk_session_predict_batch) zk_session_predict_batch;
  decltype(&::zk_session_timed_loop) zk_session_timed_loop;
  decltype(&::zk_session_concurrency_probe) zk_session_concurrency_probe;
  decltype(&::zk_session_contention_probe) zk_session_contention_probe;
  decltype(&::zk_session_placement) zk_session_placement;
  decltype(&::zk_session_close) zk_session_close;
  decltype(&::zk_free) zk_free;
  decltype(&::zk_tensors_free) zk_tensors_free;
  decltype(&::zk_fake_live_allocations) zk_fake_live_allocations;
  decltype(&::zk_fake_live_sessions) zk_fake_live_sessions;
  decltype(&::zk_fake_bad_releases) zk_fake_bad_releases;
  // Counts calls made through the function table; calls through the pointers in this struct leave
  // it unchanged.
  decltype(&::zk_fake_table_calls) zk_fake_table_calls;
  decltype(&::zk_fake_api_fetches) zk_fake_api_fetches;
  // Returns one name per line, each ended by a newline; pass the result to take() so that it is
  // released.
  decltype(&::zk_fake_call_log) zk_fake_call_log;
  decltype(&::zk_fake_last_open) zk_fake_last_open;
  decltype(&::zk_fake_last_configure) zk_fake_last_configure;
  decltype(&::zk_fake_set_targets) zk_fake_set_targets;
  decltype(&::zk_fake_set_versions) zk_fake_set_versions;
  decltype(&::zk_fake_set_abi_version) zk_fake_set_abi_version;
  decltype(&::zk_fake_set_available) zk_fake_set_available;
  decltype(&::zk_fake_reset) zk_fake_reset;
};
