// Both compression paths of our SHA-256 against OpenSSL: every message length from 0 to 300
// bytes, every way of feeding a message in three pieces, and files around the block and read
// piece boundaries.
#include "sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zentrik {
namespace {

std::vector<uint8_t> pseudoRandomBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t at = 0; at < length; at += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + at, &x, std::min(sizeof x, length - at));
  }
  return bytes;
}

// The 50 MB of file content, made once for both compression paths.
const std::vector<uint8_t>& fileContent() {
  static const std::vector<uint8_t> content = pseudoRandomBytes(50'000'000);
  return content;
}

std::string opensslHex(const uint8_t* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

struct CompressPath {
  const char* name;
  Sha256Compress compress;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const CompressPath& c, std::ostream* os) {
  *os << c.name;
}

class Sha256Paths : public ::testing::TestWithParam<CompressPath> {
 protected:
  void SetUp() override {
    if (GetParam().compress == sha256_ni_compress && !sha256_cpu_has_sha_ni())
      GTEST_SKIP() << "this processor has no SHA extensions";
  }

  std::string hashPieces(const uint8_t* data, std::initializer_list<size_t> cuts, size_t length) {
    Sha256State state;
    sha256_start(&state, GetParam().compress);
    size_t at = 0;
    for (size_t cut : cuts) {
      sha256_feed(&state, data + at, cut - at);
      at = cut;
    }
    sha256_feed(&state, data + at, length - at);
    char hex[65];
    sha256_finish(&state, hex);
    return std::string(hex, 64) + (hex[64] == '\0' ? "" : "<no NUL>");
  }
};

TEST_P(Sha256Paths, EveryLengthUpTo300MatchesOpenssl) {
  const auto data = pseudoRandomBytes(300);
  for (size_t length = 0; length <= 300; ++length)
    ASSERT_EQ(hashPieces(data.data(), {}, length), opensslHex(data.data(), length))
        << "length " << length;
}

TEST_P(Sha256Paths, FeedingInPiecesGivesTheSameDigest) {
  // Cuts at every pair of positions exercise partly filled blocks being completed, whole blocks
  // taken straight from the input and remainders kept for later.
  const size_t length = 200;
  const auto data = pseudoRandomBytes(length);
  const std::string expected = opensslHex(data.data(), length);
  for (size_t first = 0; first <= length; ++first)
    for (size_t second = first; second <= length; ++second)
      ASSERT_EQ(hashPieces(data.data(), {first, second}, length), expected)
          << "cuts at " << first << " and " << second;
}

TEST_P(Sha256Paths, FilesAroundBlockAndReadPieceBoundariesMatchOpenssl) {
  const size_t piece = 4 * 1024 * 1024;
  const auto& data = fileContent();
  testing::TempDir dir;
  for (size_t size : {size_t{0}, size_t{64}, size_t{64 * 7}, size_t{64 * 1000}, piece - 1, piece,
                      piece + 1, piece + 64, size_t{50'000'000}}) {
    const std::string path = dir.file("data_" + std::to_string(size));
    testing::writeBytes(path, std::string(reinterpret_cast<const char*>(data.data()), size));
    char hex[65];
    ASSERT_EQ(sha256_file_with(path.c_str(), GetParam().compress, hex), 0) << size;
    EXPECT_EQ(std::string(hex), opensslHex(data.data(), size)) << "file of " << size << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Compression, Sha256Paths,
                         ::testing::Values(CompressPath{"portable", sha256_portable_compress},
                                           CompressPath{"sha_extensions", sha256_ni_compress}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256Selection, UsesTheShaExtensionsWhereTheProcessorHasThem) {
  EXPECT_EQ(sha256_best_compress(),
            sha256_cpu_has_sha_ni() ? sha256_ni_compress : sha256_portable_compress);
}

}  // namespace
}  // namespace zentrik
