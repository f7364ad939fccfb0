// The library switches ONNX Runtime's telemetry off by itself: loaded into a process that is not
// ours (the Python interpreter, through ctypes) with HOME and TMPDIR pointed at empty folders and
// no telemetry switch in the environment, a session over the runtime leaves nothing in either
// folder, and no socket opens until after the runtime's start-up delay (about nine seconds after
// its environment is made, when it would start its look-ups).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zentrik::testing::TempDir;

std::string listing(const std::string& folder) {
  std::string names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names += entry.path().string() + "\n";
  return names;
}

TEST(RuntimeTelemetry, ASessionInAForeignProcessWritesNothingInHomeOrTmpAndOpensNoSocket) {
  ZK_REQUIRE_PYTHON();
  TempDir home, tmp;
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
                                                    home.path() + "\n" + tmp.path() + "\n"),
            "open ok\nsockets 0\n");
  EXPECT_EQ(listing(home.path()), "");
  EXPECT_EQ(listing(tmp.path()), "");
}

}  // namespace
