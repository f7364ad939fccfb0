// Hashing throughput of zkn_sha256_file against the openssl command on the same 1 GiB file,
// which is made in the temporary folder (or $ZENTRIK_BENCH_TMP), read once so that both hash
// from the page cache, and deleted at the end. Both are timed in equal interleaved rounds, and
// the median of the rounds' ratios is printed; the goal is a ratio of at least 0.9 (ours at
// least 90% of OpenSSL's speed).
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zkn_api.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = size_t{1} << 30;

decltype(zkn_sha256_file)* sha256File = nullptr;
std::string bigFile, emptyFile;
std::string oursDigest;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void writeFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> chunk((size_t{4} << 20) / sizeof(uint64_t));
  uint64_t x = 0x243f6a8885a308d3ULL;
  for (size_t written = 0; written < size; written += chunk.size() * sizeof(uint64_t)) {
    for (auto& word : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(
        reinterpret_cast<const char*>(chunk.data()),
        static_cast<std::streamsize>(std::min(size - written, chunk.size() * sizeof(uint64_t))));
  }
}

// Runs `openssl dgst -sha256 <path>` with its output thrown away; false when it fails.
bool runOpenssl(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string a0 = "openssl", a1 = "dgst", a2 = "-sha256";
  std::string a3 = path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr int kRounds = 9;

}  // namespace

int main() {
  void* lib = dlopen(ZENTRIK_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", ZENTRIK_NATIVE_LIBRARY, dlerror());
    return 1;
  }
  sha256File = reinterpret_cast<decltype(zkn_sha256_file)*>(dlsym(lib, "zkn_sha256_file"));

  const char* base = std::getenv("ZENTRIK_BENCH_TMP");
  std::string folder =
      (base && *base ? fs::path(base) : fs::temp_directory_path()) / "zentrik-bench-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  bigFile = folder + "/1GiB.bin";
  emptyFile = folder + "/empty.bin";
  writeFile(bigFile, kFileSize);
  writeFile(emptyFile, 0);
  char warm[65];
  sha256File(bigFile.c_str(), warm);  // bring the file into the page cache

  // Equal rounds, interleaved: each round hashes once with ours, once with the command and runs
  // the command once on the empty file, so a change in the machine's load meets all three.
  std::vector<double> ours, openssl, opensslStart, ratios, ratiosWithoutStart;
  char hex[65] = {};
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (sha256File(bigFile.c_str(), hex) != 0) {
      std::fprintf(stderr, "zkn_sha256_file failed\n");
      return 1;
    }
    ours.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    if (!runOpenssl(bigFile)) {
      std::fprintf(stderr, "openssl dgst failed\n");
      return 1;
    }
    openssl.push_back(seconds(start));
    start = std::chrono::steady_clock::now();
    runOpenssl(emptyFile);
    opensslStart.push_back(seconds(start));
    ratios.push_back(openssl.back() / ours.back());
    ratiosWithoutStart.push_back((openssl.back() - opensslStart.back()) / ours.back());
  }
  oursDigest.assign(hex, 64);

  FILE* pipe = popen(("openssl dgst -sha256 -r '" + bigFile + "'").c_str(), "r");
  char opensslHex[65] = {};
  if (pipe) {
    if (std::fread(opensslHex, 1, 64, pipe) != 64) opensslHex[0] = '\0';
    pclose(pipe);
  }
  fs::remove_all(folder);

  std::printf("digests %s\n", oursDigest == opensslHex ? "agree" : "DIFFER");
  std::printf(
      "zkn_sha256_file median %.1f ms (%.0f MB/s), openssl dgst median %.1f ms (start-up %.1f ms)"
      ", %d interleaved rounds\n",
      median(ours) * 1e3, kFileSize / median(ours) / 1e6, median(openssl) * 1e3,
      median(opensslStart) * 1e3, kRounds);
  std::printf("ratio openssl time / zkn time, median of rounds: %.3f (goal >= 0.9)\n",
              median(ratios));
  std::printf("ratio without openssl start-up, median of rounds: %.3f\n",
              median(ratiosWithoutStart));
  return oursDigest == opensslHex ? 0 : 1;
}
