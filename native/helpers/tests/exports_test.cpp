// The built libzentrik_native.so as a program sees it: what it exports and links, and what each
// stateless export answers.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "helper_library.h"
#include "test_support.h"
#include "zkn_api.h"

namespace zentrik {
namespace {

using testing::HelperLibrary;

// The standard output of `argv` (no shell, a bounded wait); a failing program fails the test.
std::string commandOutput(const std::vector<std::string>& argv) {
  const testing::ProgramRun run = testing::runProgram(argv);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would not
  // compile in a function that returns a string.
  EXPECT_EQ(run.exitCode, 0) << argv[0] << ": " << run.err;
  return run.out;
}

// Relies on nm printing three fields for a defined symbol: address, kind letter and name. The set
// drops the order, so the result can be compared with a plain list of names.
std::set<std::string> definedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::istringstream lines(commandOutput({"/usr/bin/nm", "-D", "--defined-only", library}));
  std::string address, kind, name;
  while (lines >> address >> kind >> name) names.insert(name);
  return names;
}

// The reference digest, computed by OpenSSL independently of the library under test.
std::string opensslHex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  char hex[65];
  // Each call writes two digits and a NUL, and the next call overwrites that NUL. For the 32
  // digest bytes the last NUL lands on hex[64], which is why the buffer has 65 bytes.
  for (unsigned i = 0; i < size; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 64);
}

// Comparing whole sets fails in both directions: when an export is missing, and when an internal
// function such as sha256_start becomes visible to programs.
TEST(HelperExports, ExportsExactlyTheHelperFunctionsAndLinksOnlyTheCLibrary) {
  std::set<std::string> expected = {"zkn_abi_version",  "zkn_sha256_bytes", "zkn_sha256_file",
                                    "zkn_monotonic_ns", "zkn_free_bytes",   "zkn_kill_with_parent"};
  // The key export exists only in a library built with a key, so the expected set follows the
  // build setting.
  if (ZENTRIK_NATIVE_HAS_BUILD_KEY) expected.insert("zkn_build_key");
  EXPECT_EQ(definedDynamicSymbols(ZENTRIK_NATIVE_LIBRARY), expected);

  std::istringstream lines(
      commandOutput({"/usr/bin/readelf", "-d", ZENTRIK_NATIVE_LIBRARY}));
  std::string line;
  while (std::getline(lines, line)) {
    // readelf lists the whole dynamic section; only the NEEDED entries name libraries that the
    // loader must bring in.
    if (line.find("(NEEDED)") == std::string::npos) continue;
    // A sanitizer build links its own runtimes as well. The patterns leave the name open at the
    // end so that they match whatever version suffix follows.
    const bool sanitizer = line.find("[libasan") != std::string::npos ||
                           line.find("[libubsan") != std::string::npos ||
                           line.find("[libtsan") != std::string::npos;
    EXPECT_TRUE(line.find("[libc.so.6]") != std::string::npos || sanitizer) << line;
  }
}

TEST(HelperExports, VersionIsOne) {
  HelperLibrary lib(ZENTRIK_NATIVE_LIBRARY);
  // The decltype takes the signature from zkn_api.h without calling the declared function
  // directly; the address comes from the loaded library. Such a pointer is valid only while lib
  // exists, since its destructor closes the library.
  EXPECT_EQ(lib.symbol<decltype(zkn_abi_version)>("zkn_abi_version")(), 1);
}

TEST(HelperExports, HashesBytesAndFilesAsOpensslDoes) {
  HelperLibrary lib(ZENTRIK_NATIVE_LIBRARY);
  auto bytes = lib.symbol<decltype(zkn_sha256_bytes)>("zkn_sha256_bytes");
  auto file = lib.symbol<decltype(zkn_sha256_file)>("zkn_sha256_file");
  testing::TempDir dir;
  // The lengths take different paths: 0 is padding alone, 3 stays within one block, and 1000 is 15
  // whole blocks (960 bytes) plus a tail of 40.
  for (const std::string& content : {std::string(), std::string("abc"), std::string(1000, 'z')}) {
    char hex[65];
    bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size(), hex);
    EXPECT_EQ(std::string(hex), opensslHex(content));
    const std::string path = dir.file("f");
    testing::writeBytes(path, content);
    // Wipes the digest left by the in-memory call, so that the file call cannot pass on an old
    // result. It also removes the NUL, which the file call must write again.
    std::memset(hex, 'x', sizeof hex);
    ASSERT_EQ(file(path.c_str(), hex), 0);
    EXPECT_EQ(std::string(hex), opensslHex(content));
  }
  // The empty message, as a fixed text.
  char hex[65];
  // A null pointer is accepted with length 0: in a fresh state nothing is pending, so feed neither
  // copies nor compresses.
  bytes(nullptr, 0, hex);
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HelperExports, FileHashFailureLeavesTheBufferUntouched) {
  HelperLibrary lib(ZENTRIK_NATIVE_LIBRARY);
  auto file = lib.symbol<decltype(zkn_sha256_file)>("zkn_sha256_file");
  testing::TempDir dir;
  const std::string unreadable = dir.file("unreadable");
  testing::writeBytes(unreadable, "secret");
  ::chmod(unreadable.c_str(), 0);
  const std::string fifo = dir.file("fifo");
  // Opening a pipe that has no writer blocks unless the open is non-blocking, so a library that
  // waited here would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  // A folder, a pipe without a writer and an endless device are not files to hash.
  for (const std::string& path : {dir.file("missing"), dir.path(), std::string(), unreadable, fifo,
                                  std::string("/dev/zero")}) {
    if (path == unreadable && root) continue;  // root reads it regardless of the mode
    char hex[65];
    std::memset(hex, '#', sizeof hex);
    EXPECT_EQ(file(path.c_str(), hex), -1) << "'" << path << "'";
    // The comparison covers all 65 bytes by explicit length, because an untouched buffer holds no
    // NUL to end a string.
    EXPECT_EQ(std::string(hex, sizeof hex), std::string(sizeof hex, '#')) << "'" << path << "'";
  }
}

TEST(HelperExports, MonotonicClockIsCLOCK_MONOTONICInNanoseconds) {
  HelperLibrary lib(ZENTRIK_NATIVE_LIBRARY);
  auto now = lib.symbol<decltype(zkn_monotonic_ns)>("zkn_monotonic_ns");
  // Reads the same clock directly, so its values can be compared with the library's without any
  // tolerance.
  auto steady = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  int64_t previous = now();
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = steady();
    const int64_t value = now();
    const int64_t after = steady();
    // The library's value must lie between two direct readings taken around it. A different clock
    // or unit would fall outside that narrow window.
    ASSERT_LE(before, value);
    ASSERT_LE(value, after);
    // Equal neighbours are allowed, since two calls may read the same nanosecond; only a step
    // backwards fails.
    ASSERT_LE(previous, value);
    previous = value;
  }
}

TEST(HelperExports, FreeBytesMatchesPythonAndFailsForMissingVolumes) {
  ZK_REQUIRE_PYTHON();
  HelperLibrary lib(ZENTRIK_NATIVE_LIBRARY);
  auto freeBytes = lib.symbol<decltype(zkn_free_bytes)>("zkn_free_bytes");
  testing::TempDir dir;
  const int64_t ours = freeBytes(dir.path().c_str());
  // The script reads the path from its standard input, so the path needs no quoting inside the
  // Python source.
  const std::string python = testing::runPython(
      "import shutil, sys\nprint(shutil.disk_usage(sys.stdin.read()).free)\n", dir.path());
  // Stops here on empty output, because std::stod would throw on an empty string.
  ASSERT_FALSE(python.empty());
  // Other processes write to the same volume meanwhile; a unit error would be far larger.
  EXPECT_NEAR(static_cast<double>(ours), std::stod(python), 1024.0 * 1024 * 1024);
  EXPECT_EQ(freeBytes("/nonexistent-volume-of-zentrik/x"), -1);
  EXPECT_EQ(freeBytes(""), -1);
}

TEST(HelperExports, BuildKeyComesFromTheKeyTheBuildWasGiven) {
  HelperLibrary lib(ZENTRIK_NATIVE_KEYTEST_LIBRARY);
  auto buildKey = lib.symbol<decltype(zkn_build_key)>("zkn_build_key");
  ASSERT_NE(buildKey, nullptr);
  // The key file holds two hex digits for each byte, 64 in all; the digits ff, for example, become
  // 255.
  std::string hex = readFile(ZENTRIK_TEST_BUILD_KEY_FILE);
  std::array<uint8_t, 32> expected{};
  for (size_t i = 0; i < 32; ++i)
    expected[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));

  // The second call must give the same key, which would fail if producing it changed the stored
  // data.
  for (int call = 0; call < 2; ++call) {
    std::array<uint8_t, 40> out;
    // The buffer is 8 bytes longer than the key, and the filler in bytes 32 to 39 reveals a write
    // past the end.
    out.fill(0xa5);
    EXPECT_EQ(buildKey(out.data()), 32);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "call " << call;
    for (size_t i = 32; i < out.size(); ++i) EXPECT_EQ(out[i], 0xa5) << "byte " << i << " written";
  }

  // The library holds the key only masked: its bytes never appear in the file as they are.
  const std::string image = readFile(ZENTRIK_NATIVE_KEYTEST_LIBRARY);
  // The needle is built from iterators, so a zero byte within the key does not cut the search
  // short.
  EXPECT_EQ(image.find(std::string(expected.begin(), expected.end())), std::string::npos);
  // The generated tables in the build folder are readable by their owner only.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(ZENTRIK_TEST_BUILD_KEY_FILE).parent_path() / "generated")) {
    const auto perms = std::filesystem::status(entry).permissions();
    // No group or other bit may be set: mode 0600 passes, while 0640 fails on the group's read
    // bit.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << entry.path();
  }
}

}  // namespace
}  // namespace zentrik
