// The helper operations over the real library and over stand-ins whose answers the tests steer,
// the handling of the build key's native copy, and the process's build configuration.
#include "helpers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "probe_runner.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::fake;

// Binds the library at a given path directly, without the search, the version check or the
// per-thread memory of instance(). A file that does not load throws a plain runtime_error, which
// keeps it apart from the SymbolLookupError of a missing export.
NativeHelpers bindFile(const std::string& path) {
  std::optional<NativeLibrary> library = NativeLibrary::load(path);
  if (!library) throw std::runtime_error("cannot load " + path);
  return NativeHelpers::bind(*library);
}

std::string hexOf(const unsigned char* bytes, size_t length) {
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    // Two digits and the terminating NUL. The width of 2 keeps leading zeros, so the byte 0x0a
    // gives "0a".
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

// The expected digest, computed in one OpenSSL call: 32 bytes become 64 lowercase hex digits.
std::string opensslSha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hexOf(digest, size);
}

TEST(NativeHelpersReal, HashesFilesAndMeasuresFreeSpace) {
  const NativeHelpers helpers = bindFile(ZENTRIK_NATIVE_LIBRARY);
  EXPECT_EQ(helpers.abiVersion(), 1);
  testing::TempDir dir;
  const std::string path = dir.file("a");
  testing::writeBytes(path, "content of a");
  EXPECT_EQ(helpers.sha256File(path), opensslSha256("content of a"));
  EXPECT_EQ(helpers.sha256File(dir.file("missing")), std::nullopt);
  // With the NUL the library would see the path "…/a" and hash that file instead.
  EXPECT_EQ(helpers.sha256File(path + std::string("\0b", 2)), std::nullopt);

  ASSERT_TRUE(helpers.freeBytes(dir.path()).has_value());
  EXPECT_GT(*helpers.freeBytes(dir.path()), 0);
  EXPECT_EQ(helpers.freeBytes("/nonexistent-volume-of-zentrik/x"), std::nullopt);
  EXPECT_EQ(helpers.freeBytes(dir.path() + std::string("\0x", 2)), std::nullopt);
}

TEST(NativeHelpersReal, TiesOnlyProcessIdsThatFitTheLibrary) {
  const NativeHelpers helpers = bindFile(ZENTRIK_NATIVE_LIBRARY);
  // The child only sleeps, so its id stays valid for the calls below until the test kills it.
  const pid_t child = fork();
  if (child == 0)
    for (;;) pause();
  // An id whose low 32 bits name the child must not tie the child.
  EXPECT_FALSE(helpers.killWithParent((int64_t{1} << 32) + child));
  // Zero and negative ids fail the range check and never reach the library.
  EXPECT_FALSE(helpers.killWithParent(0));
  EXPECT_FALSE(helpers.killWithParent(-1));
  EXPECT_TRUE(helpers.killWithParent(child));
  // The test checks only the answer of the tie, so it ends the child itself and then reaps it,
  // leaving no zombie behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(NativeHelpersFake, OperationsDegradeToNoValue) {
  auto library = NativeLibrary::load(fake("zkfake_helpers_v1"));
  ASSERT_TRUE(library.has_value());
  const NativeHelpers helpers = NativeHelpers::bind(*library);
  // Looked up in the same loaded image that `helpers` is bound to, so the answers set here are the
  // ones the bound functions give. The arguments are the free bytes, the key result and the hash
  // result, in that order.
  auto setAnswers =
      reinterpret_cast<void (*)(int64_t, int32_t, int32_t)>(library->lookup("zkfake_set_answers"));
  auto lastPid = reinterpret_cast<int32_t (*)()>(library->lookup("zkfake_last_pid"));

  // Every negative answer means unknown, down to the smallest 64-bit value, while 0 must come
  // through as a value and not as none.
  const std::pair<int64_t, std::optional<int64_t>> freeCases[] = {
      {-1, std::nullopt},
      {std::numeric_limits<int64_t>::min(), std::nullopt},
      {0, 0},
      {123456789, 123456789}};
  for (const auto& [answer, expected] : freeCases) {
    setAnswers(answer, 32, 0);
    EXPECT_EQ(helpers.freeBytes("/"), expected) << answer;
  }

  std::array<uint8_t, 32> fakeKey;
  for (size_t i = 0; i < fakeKey.size(); ++i) fakeKey[i] = static_cast<uint8_t>(0xc0 + i);
  for (int32_t answer : {32, 31, 33, 0, -1}) {
    setAnswers(0, answer, 0);
    const std::optional<BuildKey> key = helpers.buildKey();
    if (answer == 32) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(*key, BuildKey(fakeKey.data()));
    } else {
      EXPECT_EQ(key, std::nullopt) << answer;
    }
  }

  // The stand-in writes 64 digits and no NUL after them: only the first 64 bytes count.
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Only 0 is success; the positive answer 1 shows that the check is not merely for negative
  // values.
  for (int32_t answer : {0, -1, 1}) {
    setAnswers(0, 32, answer);
    const std::optional<std::string> expected =
        answer == 0 ? std::optional<std::string>(digits) : std::nullopt;
    EXPECT_EQ(helpers.sha256File("/any"), expected) << answer;
  }

  EXPECT_TRUE(helpers.killWithParent(4242));
  EXPECT_EQ(lastPid(), 4242);
}

TEST(NativeHelpersFake, OptionalExportsAreOptionalAndRequiredOnesAreNot) {
  // Binding succeeds without the optional exports; their pointers stay null, and the two
  // operations below return none without calling anything.
  const NativeHelpers bare = bindFile(fake("zkfake_helpers_bare"));
  EXPECT_EQ(bare.freeBytes("/"), std::nullopt);
  EXPECT_EQ(bare.buildKey(), std::nullopt);
  EXPECT_TRUE(bare.sha256File("/any").has_value());

  // Both files load, and the throw comes from bind(). Expecting this exact type also keeps a file
  // that fails to load from passing as a missing export.
  EXPECT_THROW(bindFile(fake("zkfake_helpers_nokill")), SymbolLookupError);
  EXPECT_THROW(bindFile(fake("zkfake_helpers_noversion")), SymbolLookupError);
}

int32_t writeKeyAndAnswer32(uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(i + 1);
  return 32;
}
// Writes a whole key but claims 16 bytes, the case where the key is refused and yet there are
// bytes to wipe.
int32_t writeKeyAndAnswer16(uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(i + 1);
  return 16;
}

TEST(BuildKeyHandOver, TheNativeCopyIsZeroedWhateverTheLibraryAnswered) {
  for (auto writeKey : {writeKeyAndAnswer32, writeKeyAndAnswer16}) {
    // The test owns the scratch buffer so that it can still be read after the call, which the
    // freed buffer inside buildKey() could not be.
    std::array<uint8_t, 32> scratch{};
    const std::optional<BuildKey> key = takeBuildKey(writeKey, scratch.data());
    // Both writers fill the buffer with 1 to 32, none of them zero, so each byte left unwiped
    // would show.
    EXPECT_EQ(scratch, (std::array<uint8_t, 32>{})) << "key bytes left behind";
    if (writeKey == writeKeyAndAnswer32) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->data()[0], 1);
      EXPECT_EQ(key->data()[31], 32);
    } else {
      EXPECT_EQ(key, std::nullopt);
    }
  }
}

// The hashing module gives the same digest text with the helper library and without it; with
// it, a file it cannot read is the file error "cannot read".
TEST(NativeFileDigester, HashingAgreesWithAndWithoutTheHelpers) {
  testing::TempDir dir;
  const std::string file = dir.file("model.bin");
  // 5242883 bytes: three past 5 MiB, so reading in power-of-two blocks ends with a partial block.
  testing::writeBytes(file, std::string(5 * 1024 * 1024 + 3, 'm'));
  const std::string expected = opensslSha256(readFile(file));
  for (bool withHelpers : {true, false}) {
    testing::ProbeLayout layout;
    // Placing the library in the probe's own folder is what gives it the helpers; the "helpers"
    // finding then proves which of the two ways did the hashing.
    if (withHelpers) layout.place(ZENTRIK_NATIVE_LIBRARY, "app", "libzentrik_native.so");
    const testing::ProbeFindings found = layout.run({"digest", file});
    EXPECT_EQ(found.get("helpers"), withHelpers ? "yes" : "no");
    EXPECT_EQ(found.get("digest"), expected);
    if (withHelpers) {
      const testing::ProbeFindings missing = layout.run({"digest", dir.file("missing")});
      // A prefix check: rfind from position 0 can match only at the start, so the text after
      // "cannot read" is left open.
      EXPECT_EQ(missing.get("digest").rfind("error cannot read", 0), 0u) << missing.get("digest");
    }
  }
}

// The process's build configuration in a probe process, with a helper library that has a key
// beside it and with none.
TEST(CurrentBuildConfig, SignsOnlyProductionBuildsWhoseHelpersHaveAKey) {
  // Fixed when the test is compiled, so one build of the tests checks either the production or the
  // development expectations.
  const bool production = std::string(ZENTRIK_BUILD_ENV) == "production";
  // The first 64 characters are the 32 key bytes in hex; anything after them, such as a line end,
  // is cut off.
  std::string keyHex = readFile(ZENTRIK_TEST_BUILD_KEY_FILE).substr(0, 64);
  std::array<unsigned char, 32> key;
  // Byte i comes from characters 2i and 2i+1: byte 3 is read from characters 6 and 7.
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<unsigned char>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // The expected cache key is worked out separately here, as HMAC-SHA-256 over the label with the
  // build key.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(BuildConfig::kCacheKeyLabel.data()),
       BuildConfig::kCacheKeyLabel.size(), mac, &macLength);

  testing::ProbeLayout keyed;
  keyed.place(ZENTRIK_NATIVE_KEYTEST_LIBRARY, "app", "libzentrik_native.so");
  const testing::ProbeFindings withKey = keyed.run({"build"});
  EXPECT_EQ(withKey.get("env"), production ? "BuildEnv.prod" : "BuildEnv.dev");
  EXPECT_EQ(withKey.get("signed"), production ? "yes" : "no");
  EXPECT_EQ(withKey.get("cache_key"), production ? hexOf(mac, macLength) : "-");
  // The key source itself answers in both environments; a development build just does not sign
  // with the key.
  EXPECT_EQ(withKey.get("source_key"), keyHex);

  // With no library placed, the source has no key, and even a production build stays unsigned.
  testing::ProbeLayout none;
  const testing::ProbeFindings without = none.run({"build"});
  EXPECT_EQ(without.get("signed"), "no");
  EXPECT_EQ(without.get("cache_key"), "-");
  EXPECT_EQ(without.get("source_key"), "-");
}

}  // namespace
}  // namespace zentrik
