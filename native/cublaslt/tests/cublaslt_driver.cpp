// Loads libzentrik_cublaslt.so the way the application and the worker do (dlopen, exports looked
// up by name) and runs the commands on its command line, one result line each. Tests start it as
// a child process, so that every run sees a process in which nothing was loaded yet.
//
//   cublaslt_driver <library> [configure <json> | configure-null | available | available-null |
//       targets | versions | table | concurrent <threads> |
//       open <key> <variant> <options> | counts]...
//
// "open" prints "open ok <io document>" or "open error <text>"; a session opened is closed at once,
// after "open counts" has shown what the test library holds while it is open (when the
// ZKFAKE_LIB environment variable names the test library).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend_exports.h"
#include "zk_api.h"

namespace {

void* library = nullptr;

template <typename F>
F bind(const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(symbol);
}

void print_owned(const char* label, char* text) {
  std::printf("%s %s\n", label, text != nullptr ? text : "(null)");
  bind<zk_free_fn>("zk_free")(text);
}

// The test library's counts (see fake_state.h), or "(none)" when it is not loaded.
std::string fake_counts(const char* path) {
  void* fake = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) : nullptr;
  if (fake == nullptr) return "(none)";
  using CountsFn = int32_t (*)(char*, int32_t);
  auto counts = reinterpret_cast<CountsFn>(dlsym(fake, "zkfake_counts"));
  std::string out = "(none)";
  if (counts != nullptr) {
    char buffer[1024] = {};
    counts(buffer, sizeof buffer);
    out = buffer;
  }
  dlclose(fake);
  return out;
}

// The table against the exports of the same names, slot by slot.
void check_table() {
  const zk_backend_api* api = bind<zk_get_api_fn>("zk_get_api_cublaslt")();
  void* const* slots = reinterpret_cast<void* const*>(&api->abi);
  std::string result = api->version == 2 ? "ok" : "bad version";
  for (size_t i = 0; i < zk::kTableExports.size(); ++i)
    if (slots[i] != dlsym(library, zk::kTableExports[i]))
      result = std::string("bad slot ") + zk::kTableExports[i];
  if (bind<zk_get_api_fn>("zk_get_api_cublaslt")() != api) result = "a second table";
  const char* name = api->backend_name();
  if (name != api->backend_name() || std::string(name) != "cublaslt") result = "bad name";
  if (api->abi() != 2) result = "bad abi";
  api->free(nullptr);
  api->session_close(nullptr);
  api->tensors_free(nullptr, 1);
  std::printf("table %s\n", result.c_str());
}

// Threads that make their first calls at once: every one must see the same documents.
void concurrent(int threads) {
  auto available = bind<zk_backend_available_fn>("zk_backend_available");
  auto targets = bind<zk_backend_targets_fn>("zk_backend_targets");
  auto free_text = bind<zk_free_fn>("zk_free");
  std::vector<std::string> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      char* reason = nullptr;
      const int32_t a = available(&reason);
      char* doc = targets();
      results[static_cast<size_t>(t)] =
          std::to_string(a) + " " + (reason != nullptr ? reason : "(none)") + " " + doc;
      free_text(reason);
      free_text(doc);
    });
  }
  for (std::thread& t : pool) t.join();
  bool same = true;
  for (const std::string& r : results) same = same && r == results[0];
  std::printf("concurrent %s %s\n", same ? "same" : "differ", results[0].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cublaslt_driver <library> commands...\n");
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const char* fake_lib = std::getenv("ZKFAKE_LIB");
  for (int i = 2; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "configure" && i + 1 < argc) {
      bind<zk_configure_fn>("zk_cublaslt_configure")(argv[++i]);
      std::printf("configure done\n");
    } else if (command == "configure-null") {
      bind<zk_configure_fn>("zk_cublaslt_configure")(nullptr);
      std::printf("configure done\n");
    } else if (command == "available") {
      char* reason = nullptr;
      const int32_t available = bind<zk_backend_available_fn>("zk_backend_available")(&reason);
      std::printf("available %d %s\n", available, reason != nullptr ? reason : "(none)");
      bind<zk_free_fn>("zk_free")(reason);
    } else if (command == "available-null") {
      std::printf("available %d\n", bind<zk_backend_available_fn>("zk_backend_available")(nullptr));
    } else if (command == "targets") {
      print_owned("targets", bind<zk_backend_targets_fn>("zk_backend_targets")());
    } else if (command == "versions") {
      print_owned("versions", bind<zk_backend_versions_fn>("zk_backend_versions")());
    } else if (command == "table") {
      check_table();
    } else if (command == "concurrent" && i + 1 < argc) {
      concurrent(std::atoi(argv[++i]));
    } else if (command == "open" && i + 3 < argc) {
      char* err = nullptr;
      const char* key = std::string(argv[i + 1]) == "(null)" ? nullptr : argv[i + 1];
      void* session =
          bind<zk_session_open_fn>("zk_session_open")(key, argv[i + 2], argv[i + 3], &err);
      i += 3;
      if (session != nullptr) {
        char* io_text = nullptr;
        bind<zk_session_io_spec_fn>("zk_session_io_spec")(session, &io_text);
        print_owned("open ok", io_text);
        std::printf("open counts %s\n", fake_counts(fake_lib).c_str());
        bind<zk_session_close_fn>("zk_session_close")(session);
      } else {
        print_owned("open error", err);
      }
    } else if (command == "counts") {
      std::printf("counts %s\n", fake_counts(fake_lib).c_str());
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
