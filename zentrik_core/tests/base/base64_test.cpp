/*
 * Checks base64Encode against OpenSSL's encoder and base64Decode against both the encoder's output
 * and malformed text. Decoding is strict: wrong padding, whitespace, the URL-safe alphabet and
 * nonzero spare bits give nullopt, while empty text decodes to an empty string.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrik {
namespace {

std::string opensslEncode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 4 * 2 + 1 = 9. The returned count leaves the NUL out, so the resize
  // drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Base64, RoundTripsAndMatchesOpenSsl) {
  std::string bytes;
  for (int length = 0; length < 70; ++length) {
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text, opensslEncode(bytes)) << length;
    EXPECT_EQ(base64Decode(text), bytes) << length;
    // Growing by one byte after the checks covers lengths 0 to 69, and so every padding case.
    bytes += static_cast<char>((length * 97 + 13) & 0xFF);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Decode("Zm8="), "fo");
  EXPECT_EQ(base64Decode(""), "");
}

TEST(Base64, RefusesAnythingButPaddedStandardText) {
  for (const char* text : {"Zm8", "Zm8==", "Zm=8", "Z===", "====", "Zm9v YmFy", "Zm9v\nYmFy",
                           "Zm-_", "Zg==Zm8=", "Zm8= "})
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  // Bits after the last byte must be zero: "Zm9=" and "Zh==" would also read as "fo" and "f".
  EXPECT_EQ(base64Decode("Zm9="), std::nullopt);
  EXPECT_EQ(base64Decode("Zh=="), std::nullopt);
  EXPECT_EQ(base64Decode("Zg=="), "f");
}

}  // namespace
}  // namespace zentrik
