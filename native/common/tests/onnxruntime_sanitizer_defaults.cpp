// Sanitizer defaults for test programs that load ONNX Runtime, which is not built with the
// sanitizers:
// - it keeps a few bytes from its environment's creation that it never frees, also when the
//   environment is released, so leak checks pass over its allocations;
// - its thread pool hands memory between threads through synchronisation the thread sanitizer
//   cannot see, so races reported inside it are passed over.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

extern "C" const char* __tsan_default_suppressions() { return "race:libonnxruntime.so.1\n"; }
