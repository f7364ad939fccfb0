// Loads libzentrik_ort.so as the worker does (dlopen, exports by name), opens one session and
// prints one line: "open ok <io_spec>" or "open error <text>"; with "placement" after the
// options, a second line "placement <document>" (or "placement null"). Tests start it as a child
// process when they need a second process on the same cache files, or a process whose working,
// home and temporary folders they watch.
//
//   session_driver <library> <target key> <variant json> <options json> [placement]
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "runtime_telemetry.h"
#include "zk_api.h"

int main(int argc, char** argv) {
  zk::switch_off_runtime_telemetry();
  const bool placement = argc == 6 && std::strcmp(argv[5], "placement") == 0;
  if (argc != 5 && !placement) {
    std::fprintf(stderr, "usage: session_driver <library> <key> <variant> <options> [placement]\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto open = reinterpret_cast<zk_session_open_fn>(dlsym(library, "zk_session_open"));
  auto io_spec = reinterpret_cast<zk_session_io_spec_fn>(dlsym(library, "zk_session_io_spec"));
  auto close = reinterpret_cast<zk_session_close_fn>(dlsym(library, "zk_session_close"));
  auto free_text = reinterpret_cast<zk_free_fn>(dlsym(library, "zk_free"));
  auto place = reinterpret_cast<zk_session_placement_fn>(dlsym(library, "zk_session_placement"));
  if (open == nullptr || io_spec == nullptr || close == nullptr || free_text == nullptr ||
      place == nullptr) {
    std::fprintf(stderr, "missing export\n");
    return 2;
  }
  char* err = nullptr;
  void* session = open(argv[2], argv[3], argv[4], &err);
  if (session == nullptr) {
    std::printf("open error %s\n", err != nullptr ? err : "(none)");
    free_text(err);
    return 0;
  }
  char* io_doc = nullptr;
  io_spec(session, &io_doc);
  std::printf("open ok %s\n", io_doc != nullptr ? io_doc : "(none)");
  free_text(io_doc);
  if (placement) {
    char* document = place(session);
    std::printf("placement %s\n", document != nullptr ? document : "null");
    free_text(document);
  }
  close(session);
  return 0;
}
