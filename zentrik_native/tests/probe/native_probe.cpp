// Runs the library search and the helper binding inside a process of its own, so that tests can
// place libraries beside it, on LD_LIBRARY_PATH or into the process beforehand. Prints one
// "key: value" line per finding.
//
//   zentrik_native_probe [--preload-global FILE] [--preload-local FILE] [--report-loaded FILE]...
//                        helpers | build | digest FILE | open NAME VERSION_SYMBOL [LINKED_SYMBOL]
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "current_build_config.h"
#include "file_digester.h"
#include "suite/hashing.h"
#include "helpers.h"
#include "native_library.h"

namespace {

using namespace zentrik;

// Turns one binding attempt into text: "bound" for a non-null instance, "none" for null, and
// "error ..." with the message when a SymbolLookupError is thrown. Other exceptions are not caught
// here.
std::string describeInstance() {
  try {
    return NativeHelpers::instance() ? "bound" : "none";
  } catch (const SymbolLookupError& e) {
    return std::string("error ") + e.what();
  }
}

// Opens the library by name again and looks for a counter function that it need not have. Without
// the library or that symbol no "calls" line is printed, so a reader must allow for its absence.
void printVersionCalls() {
  std::optional<NativeLibrary> library = openNativeLibrary("zentrik_native", "zkn_abi_version");
  if (!library) return;
  if (auto calls = reinterpret_cast<int32_t (*)()>(library->find("zkfake_version_calls")))
    std::printf("calls: %d\n", calls());
}

// The order matters: two lookups on the main thread, a count, one lookup on a second thread, and a
// second count. Comparing the two "calls" lines shows whether the thread's lookup asked for the
// version again.
void probeHelpers() {
  std::printf("first: %s\n", describeInstance().c_str());
  std::printf("second: %s\n", describeInstance().c_str());
  printVersionCalls();
  std::string onThread;
  std::thread([&] { onThread = describeInstance(); }).join();
  std::printf("thread: %s\n", onThread.c_str());
  printVersionCalls();
  const NativeHelpers* helpers = NativeHelpers::instance();
  std::printf("library: %s\n", helpers ? helpers->library().path().c_str() : "-");
}

void probeBuild() {
  const BuildConfig& config = currentBuildConfig();
  std::printf("env: %s\n", toString(config.env()).c_str());
  std::printf("signed: %s\n", config.isSigned() ? "yes" : "no");
  std::printf("cache_key: %s\n", config.cacheKey().value_or("-").c_str());
  const std::optional<BuildKey> key = NativeHelpers::buildKeySource()();
  std::string hex = "-";
  if (key) {
    // The dash stands for "no key", so it has to go before digits are appended.
    hex.clear();
    for (size_t i = 0; i < BuildKey::kSize; ++i) {
      // Two hex digits and the terminating zero. The padding keeps every byte two digits wide, so
      // 10 becomes "0a".
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", key->data()[i]);
      hex += pair;
    }
  }
  std::printf("source_key: %s\n", hex.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> reportLoaded;
  int at = 1;
  // Options come in pairs, so an option that is the last argument ends the loop, is taken for the
  // command and leads to exit status 2.
  for (; at + 1 < argc && std::strncmp(argv[at], "--", 2) == 0; at += 2) {
    const std::string option = argv[at];
    if (option == "--report-loaded") {
      reportLoaded.emplace_back(argv[at + 1]);
    } else if (!dlopen(argv[at + 1],
                       RTLD_NOW | (option == "--preload-global" ? RTLD_GLOBAL : RTLD_LOCAL))) {
      std::fprintf(stderr, "cannot preload %s: %s\n", argv[at + 1], dlerror());
      return 2;
    }
  }
  if (at >= argc) return 2;
  const std::string command = argv[at];
  if (command == "helpers") {
    probeHelpers();
  } else if (command == "build") {
    probeBuild();
  } else if (command == "digest" && at + 1 < argc) {
    installNativeFileDigester();
    std::printf("helpers: %s\n", NativeHelpers::instance() ? "yes" : "no");
    try {
      std::printf("digest: %s\n", sha256File(argv[at + 1]).c_str());
    } catch (const FileSystemError& e) {
      std::printf("digest: error %s\n", e.what());
    }
  } else if (command == "open" && at + 2 < argc) {
    std::optional<std::string> linked;
    if (at + 3 < argc) linked = argv[at + 3];
    auto library = openNativeLibrary(argv[at + 1], argv[at + 2], linked);
    std::printf("found: %s\n", library ? library->path().c_str() : "none");
  } else {
    return 2;
  }
  // Checked after the command, so libraries it brought in count too. RTLD_NOLOAD yields a handle
  // only for a library already in the process, so asking does not load it.
  for (const std::string& file : reportLoaded)
    std::printf("loaded %s: %s\n", file.c_str(),
                dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD) ? "yes" : "no");
  return 0;
}
