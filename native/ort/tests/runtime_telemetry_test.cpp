// The library switches ONNX Runtime's telemetry off by itself: loaded into a process that is not
// ours (the Python interpreter, through ctypes) with HOME and TMPDIR pointed at empty folders and
// no telemetry switch in the environment, a session over the runtime leaves nothing in either
// folder, and no socket opens until after the runtime's start-up delay (about nine seconds after
// its environment is made, when it would start its look-ups).
#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

extern "C" char** environ;
// The thread sanitizer's suppressions, from the defaults every test program links
// (native/common/tests/sanitizer_defaults.cpp).
extern "C" const char* __tsan_default_suppressions();

namespace {

namespace fs = std::filesystem;
using zentrik::testing::TempDir;

std::string listing(const std::string& folder) {
  std::string names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names += entry.path().string() + "\n";
  return names;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The path of the loaded shared object whose file name starts with `prefix`, or "".
std::string loadedLibrary(const std::string& prefix) {
  struct Search {
    std::string prefix, path;
  } search{prefix, ""};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (fs::path(path).filename().string().rfind(s->prefix, 0) != 0) return 0;
        s->path = path;
        return 1;
      },
      &search);
  return search.path;
}

// This environment with `name` set to `value` (after the options it had, for a sanitizer's
// colon-separated options, where a later option wins).
void setOption(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  for (std::string& entry : env)
    if (entry.rfind(name + "=", 0) == 0) {
      entry += ":" + value;
      return;
    }
  env.push_back(name + "=" + value);
}
#endif

// The interpreter's environment. A library built with a sanitizer needs the sanitizer's runtime
// loaded first in any process that loads it, so in such a build the interpreter gets this
// program's runtime in front. The interpreter does not free its own memory at exit, so its leak
// check is off (the library's allocations are leak-checked in this program's other tests); the
// thread sanitizer passes over ONNX Runtime's thread pool there as it does here.
std::vector<std::string> interpreterEnvironment([[maybe_unused]] const TempDir& dir) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
#ifdef __SANITIZE_ADDRESS__
  const std::string runtime = loadedLibrary("libasan.so");
  setOption(env, "ASAN_OPTIONS", "detect_leaks=0");
#else
  const std::string runtime = loadedLibrary("libtsan.so");
  zentrik::testing::writeBytes(dir.file("tsan.supp"), __tsan_default_suppressions());
  setOption(env, "TSAN_OPTIONS", "suppressions=" + dir.file("tsan.supp"));
#endif
  EXPECT_NE(runtime, "") << "the sanitizer runtime is not among the loaded libraries";
  env.push_back("LD_PRELOAD=" + runtime);
  return env;
#else
  return {};
#endif
}

TEST(RuntimeTelemetry, ASessionInAForeignProcessWritesNothingInHomeOrTmpAndOpensNoSocket) {
  ZK_REQUIRE_PYTHON();
  TempDir home, tmp, scratch;
  const std::string script = R"(import ctypes, os, sys, time
library, model, home, tmp = sys.stdin.read().split("\n")[:4]
os.environ["HOME"], os.environ["TMPDIR"] = home, tmp
os.environ.pop("ORT_DISABLE_TELEMETRY", None)
lib = ctypes.CDLL(library)
lib.zk_session_open.restype = ctypes.c_void_p
err = ctypes.c_char_p()
session = lib.zk_session_open(b"cpu", ('{"path": "%s"}' % model).encode(), b"{}", ctypes.byref(err))
print("open", "ok" if session else err.value)
lib.zk_session_close(ctypes.c_void_p(session))
sockets = set()
end = time.monotonic() + 12
while time.monotonic() < end:
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:"):
            sockets.add(target)
    time.sleep(0.005)
print("sockets", len(sockets))
)";
  EXPECT_EQ(zentrik::testing::runPython(script, std::string(ZK_ORT_LIBRARY) + "\n" +
                                                    ZK_ORT_TEST_MODELS + "/tiny.onnx\n" +
                                                    home.path() + "\n" + tmp.path() + "\n",
                                                interpreterEnvironment(scratch)),
            "open ok\nsockets 0\n");
  EXPECT_EQ(listing(home.path()), "");
  EXPECT_EQ(listing(tmp.path()), "");
}

}  // namespace
