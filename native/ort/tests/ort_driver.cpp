// Loads libzentrik_ort.so the way the application does (dlopen, exports looked up by name) and
// runs the discovery exports named on the command line, one result line each. Tests start it as
// a child process, so that every run sees a process in which nothing was discovered yet.
//
//   ort_driver <library> [configure <json> | configure-null | available | available-null |
//                         targets | versions | open <key> <variant> <options>]...
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime_telemetry.h"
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

void print_owned(const char* label, char* text, zk_free_fn free_text) {
  std::printf("%s %s\n", label, text != nullptr ? text : "(null)");
  free_text(text);
}

}  // namespace

int main(int argc, char** argv) {
  zk::switch_off_runtime_telemetry();
  if (argc < 2) {
    std::fprintf(stderr, "usage: ort_driver <library> commands...\n");
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto free_text = bind<zk_free_fn>("zk_free");
  for (int i = 2; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "configure" && i + 1 < argc) {
      bind<zk_configure_fn>("zk_ort_configure")(argv[++i]);
      std::printf("configure done\n");
    } else if (command == "configure-null") {
      bind<zk_configure_fn>("zk_ort_configure")(nullptr);
      std::printf("configure done\n");
    } else if (command == "available") {
      char* reason = nullptr;
      const int32_t available = bind<zk_backend_available_fn>("zk_backend_available")(&reason);
      std::printf("available %d %s\n", available, reason != nullptr ? reason : "(none)");
      free_text(reason);
    } else if (command == "available-null") {
      std::printf("available %d\n", bind<zk_backend_available_fn>("zk_backend_available")(nullptr));
    } else if (command == "targets") {
      print_owned("targets", bind<zk_backend_targets_fn>("zk_backend_targets")(), free_text);
    } else if (command == "versions") {
      print_owned("versions", bind<zk_backend_versions_fn>("zk_backend_versions")(), free_text);
    } else if (command == "open" && i + 3 < argc) {
      char* err = nullptr;
      void* session =
          bind<zk_session_open_fn>("zk_session_open")(argv[i + 1], argv[i + 2], argv[i + 3], &err);
      i += 3;
      if (session != nullptr) {
        std::printf("open ok\n");
        bind<zk_session_close_fn>("zk_session_close")(session);
      } else {
        print_owned("open error", err, free_text);
      }
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
