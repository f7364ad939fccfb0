// Sanitizer defaults for every test program and the helper programs the tests start. The
// libraries named here are not built with the sanitizers, so the sanitizers see only part of
// what they do:
// - ONNX Runtime keeps a few bytes from its environment's creation that it never frees, also
//   when the environment is released, so leak checks pass over its allocations;
// - its thread pool hands memory between threads through synchronisation the thread sanitizer
//   cannot see;
// - the dynamic loader guards its records of the loaded libraries with a lock of its own that
//   the thread sanitizer cannot see: a thread that opens a library another thread has just
//   opened reads the loader's record of it (its name), which looks to the sanitizer like a race
//   with the other thread's allocation of that record;
// - cpp-httplib (the tests' loopback servers) builds function-local statics on the first worker
//   thread that needs them, and the other workers read them after the compiler's inline check of
//   the static's guard, which the thread sanitizer cannot see in a library it did not build.
// - Qt's platform and theme code on X11 asks the session bus through libdbus, which keeps a
//   buffer of its connection machinery until a shutdown call that Qt never makes, so leak checks
//   pass over libdbus's allocations;
// - Qt's own threads (the X11 event reader, the session-bus connection) hand events, objects and
//   wait conditions to the UI thread through Qt's atomics and locks and GLib's main loop, which
//   the thread sanitizer cannot see in libraries it did not build;
// - OpenSSL counts the references to the objects it shares between connections (the TLS
//   sessions and certificates that libcurl shares between our download threads) with atomic
//   operations the thread sanitizer cannot see in a library it did not build: the thread that
//   drops the last reference frees memory that another thread read while it held one.
// A race is passed over only when one of its two accesses is made by such a library's own code.
// The thread sanitizer names a frame of a library it did not build only where that library
// calls a function the sanitizer intercepts (malloc, memcpy, ...), so a race between accesses of
// our own code is still reported, also when our code was called from one of these libraries.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libdbus-1.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race:libonnxruntime.so.1\n"
         "race:ld-linux-x86-64.so.2\n"
         "race:libcpp-httplib.so\n"
         "race:libcrypto.so.3\n"
         "race:libQt6Core.so.6\n"
         "race:libQt6Gui.so.6\n"
         "race:libQt6XcbQpa.so.6\n"
         "race:libQt6DBus.so.6\n"
         "race:libglib-2.0.so.0\n"
         "race:libxcb.so.1\n";
}
