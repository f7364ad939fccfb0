// Preloaded into a zentrik-worker by the CPU peak bench, so that one unchanged worker and library
// can be measured with other intra-op thread settings. It stands in for OrtGetApiBase and hands
// out ONNX Runtime's own function table with CreateSession replaced: every session is created
// from a copy of the library's session options with the settings of ZK_CPU_PEAK_THREADS applied
// on top:
//
//   ZK_CPU_PEAK_THREADS="threads=<n>;spin=<0|1>;pin=<0|1>"   (each part optional)
//
// threads: the intra-op thread count, 0 for the runtime's own count and placement; spin:
// session.intra_op.allow_spinning; pin: 1 pins the n-1 pool threads one to a CPU
// (session.intra_op_thread_affinities), on the CPUs of the process's mask after its first one (the
// runtime's own default leaves the first core to the calling thread the same way), 0 leaves them
// unpinned.
#include <dlfcn.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

namespace {

struct Settings {
  std::optional<int> threads;  // 0: the runtime's own count and placement
  std::optional<bool> spin;
  bool pin = false;
};

Settings readSettings() {
  Settings s;
  const char* text = std::getenv("ZK_CPU_PEAK_THREADS");
  if (text == nullptr) return s;
  std::string all(text);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string key = item.substr(0, eq);
      const int value = std::atoi(item.c_str() + eq + 1);
      if (key == "threads") s.threads = value;
      if (key == "spin") s.spin = value != 0;
      if (key == "pin") s.pin = value != 0;
    }
    start = end + 1;
  }
  return s;
}

// "c1;c2;...": one CPU for each of the threads - 1 pool threads, from the mask's second CPU on.
std::string pinnedAffinities(int threads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  std::string out;
  // The runtime numbers logical processors from 1 in this setting.
  for (int i = 1; i < threads && i < static_cast<int>(cpus.size()); ++i)
    out += (out.empty() ? "" : ";") + std::to_string(cpus[static_cast<size_t>(i)] + 1);
  return out;
}

const OrtApiBase* realBase = nullptr;
const OrtApi* realApi = nullptr;
OrtApi patchedApi;

bool failed(OrtStatus* status) {
  if (status == nullptr) return false;
  std::fprintf(stderr, "thread settings shim: %s\n", realApi->GetErrorMessage(status));
  realApi->ReleaseStatus(status);
  return true;
}

OrtStatus* ORT_API_CALL createSession(const OrtEnv* env, const ORTCHAR_T* model_path,
                                      const OrtSessionOptions* options, OrtSession** out) noexcept {
  const Settings s = readSettings();
  OrtSessionOptions* copy = nullptr;
  if ((!s.threads && !s.spin) || failed(realApi->CloneSessionOptions(options, &copy)))
    return realApi->CreateSession(env, model_path, options, out);
  bool ok = true;
  if (s.threads) ok = !failed(realApi->SetIntraOpNumThreads(copy, *s.threads));
  if (ok && s.spin) {
    ok = !failed(realApi->AddSessionConfigEntry(copy, "session.intra_op.allow_spinning",
                                                *s.spin ? "1" : "0"));
  }
  if (ok && s.pin && s.threads && *s.threads > 1) {
    const std::string affinities = pinnedAffinities(*s.threads);
    ok = !failed(realApi->AddSessionConfigEntry(copy, "session.intra_op_thread_affinities",
                                                affinities.c_str()));
  }
  if (!ok) std::abort();  // a bench row must never silently measure other settings
  OrtStatus* status = realApi->CreateSession(env, model_path, copy, out);
  realApi->ReleaseSessionOptions(copy);
  return status;
}

const OrtApi* ORT_API_CALL getApi(uint32_t version) noexcept {
  const OrtApi* api = realBase->GetApi(version);
  if (api == nullptr || version != ORT_API_VERSION) return api;
  if (realApi == nullptr) {
    realApi = api;
    std::memcpy(&patchedApi, api, sizeof patchedApi);
    patchedApi.CreateSession = createSession;
  }
  return &patchedApi;
}

OrtApiBase shimBase;

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() noexcept {
  if (realBase == nullptr) {
    // The runtime is loaded by then (the library that asks depends on it), but privately, so it
    // is found by its name rather than by RTLD_NEXT.
    void* runtime = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto real = runtime != nullptr
                    ? reinterpret_cast<const OrtApiBase* (*)()>(dlsym(runtime, "OrtGetApiBase"))
                    : nullptr;
    if (real == nullptr) {
      std::fprintf(stderr, "thread settings shim: ONNX Runtime is not loaded\n");
      std::abort();
    }
    realBase = real();
    shimBase.GetApi = getApi;
    shimBase.GetVersionString = realBase->GetVersionString;
  }
  return &shimBase;
}
