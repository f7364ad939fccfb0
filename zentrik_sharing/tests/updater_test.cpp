/*
 * Checks the updater from version numbers to the signed package. Version texts are compared,
 * appcast XML is parsed to one item, the gate decides whether a check may run, the feed is fetched
 * over TLS from a loopback server, and a package file is checked against its length and Ed25519
 * signature. Most tests walk a table, where each row names the input and the exact result. Nothing
 * leaves the machine, and signing keys are made afresh for the package test.
 */
#include "updater.h"

#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "test_support.h"
#include "tls_certificate.h"

namespace zentrik {
namespace {

// Missing trailing parts count as zero, so "3.3" equals "3.3.0", while extra parts still count:
// "3.3.0" is below "3.3.0.0.1". Parts compare as numbers, which puts 3.10.0 above 3.9.9. A text
// that is not a plain dotted number, such as "", "1..2" or "3.4.0-beta", sorts below even "0", so
// a malformed version can't win as an update.
TEST(UpdateVersions, CompareAsTheTableSays) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"3.3", "3.3.0", 0},        {"3.10.0", "3.9.9", 1}, {"3.4.0-beta", "3.3.0", -1},
      {"", "0", -1},              {"3.3.1", "3.3", 1},    {"1..2", "0", -1},
      {"3.3.0", "3.3.0.0.1", -1}, {"10", "9.99", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  EXPECT_FALSE(isUpdate(std::nullopt));
  // These three lines hold only while the version that isUpdate compares with is at least 3.3.0
  // and below 3.3.1, so they have to move along with it.
  EXPECT_FALSE(isUpdate(UpdateItem{"3.3.0", "https://x/p", 1, ""}));
  EXPECT_FALSE(isUpdate(UpdateItem{"3.3", "https://x/p", 1, ""}));
  EXPECT_TRUE(isUpdate(UpdateItem{"3.3.1", "https://x/p", 1, ""}));
}

std::string item(const std::string& inside) { return "<item>" + inside + "</item>"; }

// The highest version wins whatever its place in the feed, and an item without a version, a url or
// an integer length is passed over instead of failing the whole feed.
TEST(Appcast, TheNewestCompleteItemWins) {
  const std::string head = "<?xml version=\"1.0\"?><rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>";
  struct Case {
    const char* name;
    std::string body;
    std::optional<UpdateItem> expected;
  };
  // The version may come from an element, trimmed of white space, or from an attribute of the
  // enclosure. A missing signature does not disqualify an item: unsigned 3.10.0 beats signed
  // 3.4.0, and verifyPackage later refuses the empty signature. The url is decoded once, so
  // "&amp;amp;" becomes "&amp;" and not "&", while the signature is kept exactly as written.
  const std::vector<Case> cases = {
      {"3.4.0 then 3.10.0",
       item("<sparkle:shortVersionString>3.4.0</sparkle:shortVersionString><enclosure url=\"https://d/a\" length=\"10\" sparkle:edSignature=\"c2ln\"/>") +
           item("\n<sparkle:shortVersionString> 3.10.0 </sparkle:shortVersionString>\n<enclosure url=\"https://d/b\" length=\"20\"/>\n"),
       UpdateItem{"3.10.0", "https://d/b", 20, ""}},
      {"equal versions keep the first",
       item("<enclosure sparkle:shortVersionString=\"3.5\" url=\"https://d/first\" length=\"1\"/>") +
           item("<enclosure sparkle:shortVersionString=\"3.5.0\" url=\"https://d/second\" length=\"1\"/>"),
       UpdateItem{"3.5", "https://d/first", 1, ""}},
      {"no length, a length that is no integer",
       item("<enclosure sparkle:shortVersionString=\"9\" url=\"https://d/x\"/>") +
           item("<enclosure sparkle:shortVersionString=\"8\" url=\"https://d/y\" length=\"12a\"/>") +
           item("<enclosure sparkle:shortVersionString=\"3.4\" url=\"https://d/z\" length=\"7\"/>"),
       UpdateItem{"3.4", "https://d/z", 7, ""}},
      {"entities each in one pass, &amp; last",
       item("<enclosure sparkle:shortVersionString=\"4\" url=\"https://d/p?a=1&amp;amp;b=&lt;&quot;&apos;&gt;\" length=\"3\" sparkle:edSignature=\"a&amp;b\"/>"),
       UpdateItem{"4", "https://d/p?a=1&amp;b=<\"'>", 3, "a&amp;b"}},
      {"an item without an enclosure, and <enclosures> is no enclosure",
       item("<sparkle:shortVersionString>5</sparkle:shortVersionString>") +
           item("<enclosures url=\"https://d/q\" length=\"1\" sparkle:shortVersionString=\"6\"/>"),
       std::nullopt},
      {"single quotes are not read",
       item("<enclosure sparkle:shortVersionString='7' url='https://d/s' length='1'/>"), std::nullopt},
      {"an empty element falls back to the attribute",
       item("<sparkle:shortVersionString></sparkle:shortVersionString><enclosure url=\"https://d/t\" length=\"2\" sparkle:shortVersionString=\"3.6\"/>"),
       UpdateItem{"3.6", "https://d/t", 2, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAppcast(head + c.body + "</channel></rss>"), c.expected);
  }
}

TEST(UpdateGate, RefusesInTheTablesOrder) {
  const BuildConfig dev(BuildEnv::dev, "https://r/v1/submissions", {});
  const BuildConfig prod(BuildEnv::prod, "https://r/v1/submissions", {});
  struct Case {
    const BuildConfig* config;
    bool terms, autoUpdate, busy, manual;
    std::optional<std::string> refusal;
  };
  // The first rows break several conditions at once to pin which refusal is reported: build, then
  // Terms, then a running job, then the setting. A manual check overrides only the switched-off
  // setting, as rows four and five show; row three stays refused although it is manual.
  const std::vector<Case> cases = {
      {&dev, false, true, true, true, "this build does not update itself"},
      {&prod, false, true, true, false, "the Terms have not been accepted"},
      {&prod, true, true, true, true, "a benchmark or download is running"},
      {&prod, true, false, false, false, "update checks are off"},
      {&prod, true, false, false, true, std::nullopt},
      {&prod, true, true, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const UpdateGate gate{*c.config, c.terms, c.autoUpdate, c.busy, c.manual};
    EXPECT_EQ(gate.refusal(), c.refusal);
  }
  EXPECT_EQ(updateFeedUrl("linux-x64"), downloadServerUrl() + "/updates/linux-x64/appcast.xml");
  // Fixes the platform name, so this test passes only where the build reports linux-x64.
  EXPECT_EQ(updatePlatform(), "linux-x64");
}

const std::string kAppcast =
    "<rss><channel><item><enclosure sparkle:shortVersionString=\"9.0.0\" url=\"https://d/p\" "
    "length=\"5\"/></item></channel></rss>";

TEST(UpdateFeed, OnlyAWholeUtf8Answer200OfAtMost4MiBIsRead) {
  testing::TempDir dir;
  const testing::CertificateFiles tls = testing::writeSelfSignedCertificate(dir.path());
  testing::LoopbackServer server(tls);
  // The handler runs long after serve has returned, so it captures status and body by value.
  auto serve = [&](const std::string& path, int status, std::string body) {
    server.routes().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/xml");
    });
  };
  const size_t cap = 4 * 1024 * 1024;
  // The spaces follow the closing tag and leave the feed itself intact, so size alone separates
  // "/exact", at 4,194,304 bytes, from "/over", one byte longer.
  std::string padded = kAppcast;
  padded.resize(cap, ' ');
  serve("/ok", 200, kAppcast);
  serve("/no-content", 204, kAppcast);
  serve("/missing", 404, kAppcast);
  serve("/exact", 200, padded);
  serve("/over", 200, padded + " ");
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue. The feed before it is complete, so
  // the refusal can come only from the encoding.
  serve("/not-utf8", 200, kAppcast + "\xC3\x28");
  // Sends ten bytes and then falls silent, which leaves the 2 s idle time-out to end the request.
  server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/xml", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(kAppcast.data(), 10);
      server.holdUntilStopped();
      return false;
    });
  });
  server.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/xml", server.trickle(kAppcast));
  });
  server.start();

  FeedSettings settings;
  settings.http.caFile = tls.certificate;
  settings.idleTimeout = std::chrono::seconds(2);
  const UpdateItem expected{"9.0.0", "https://d/p", 5, ""};
  EXPECT_EQ(fetchFeed(server.url("/ok"), settings), expected);
  EXPECT_EQ(fetchFeed(server.url("/no-content"), settings), std::nullopt);
  EXPECT_EQ(fetchFeed(server.url("/missing"), settings), std::nullopt);
  EXPECT_EQ(fetchFeed(server.url("/exact"), settings), expected);
  EXPECT_EQ(fetchFeed(server.url("/over"), settings), std::nullopt);
  EXPECT_EQ(fetchFeed(server.url("/not-utf8"), settings), std::nullopt);
  EXPECT_EQ(fetchFeed(server.url("/stall"), settings), std::nullopt);
  EXPECT_EQ(fetchFeed("not a url", settings), std::nullopt);
  // A feed that trickles in, a byte every 3 s and so never idle for 10 s, ends at the client's
  // total limit.
  FeedSettings limited = settings;
  limited.idleTimeout = std::chrono::seconds(10);
  limited.http.totalTimeout = std::chrono::seconds(2);
  EXPECT_EQ(fetchFeed(server.url("/trickle"), limited), std::nullopt);
  // The same limits let a prompt answer through, so it was the slow delivery that failed above.
  EXPECT_EQ(fetchFeed(server.url("/ok"), limited), expected);
  // Without the test's CA the server's certificate does not verify.
  EXPECT_EQ(fetchFeed(server.url("/ok")), std::nullopt);
}

// EVP_EncodeBlock writes four characters for every three bytes or part of them, plus a NUL, hence
// the extra byte. It returns the length without the NUL, which the resize then drops: 32 bytes
// give 44 characters, 64 give 88.
std::string base64(const unsigned char* bytes, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A throwaway Ed25519 key pair that plays the party signing updates. Each object owns its key and
// must not be copied, since both copies would free it.
struct Publisher {
  Publisher() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    publicKey = base64(raw, length);
  }
  ~Publisher() { EVP_PKEY_free(key); }
  std::string sign(const std::string& message) const {
    // Ed25519 does its own hashing, so no digest is named, and it signs the whole message in one
    // call.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char signature[64];
    size_t length = sizeof signature;
    EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return base64(signature, length);
  }
  // Must start as null, because EVP_PKEY_keygen allocates a key only then.
  EVP_PKEY* key = nullptr;
  std::string publicKey;
};

TEST(UpdatePackage, OnlyTheRightLengthWithAValidSignaturePasses) {
  testing::TempDir dir;
  const Publisher publisher;
  const Publisher other;
  const std::string package = "the update package bytes";
  const std::string path = dir.file("update.bin");
  testing::writeBytes(path, package);
  const std::string good = publisher.sign(package);
  const auto length = static_cast<int64_t>(package.size());
  EXPECT_TRUE(verifyPackage(path, {"4.0", "https://d/u", length, good}, publisher.publicKey));

  struct Case {
    const char* name;
    int64_t length;
    std::string signature;
    std::string key;
  };
  // Swaps the first character for another Base64 one, so the text still decodes to 64 bytes and
  // only the signature check can refuse it.
  std::string flipped = good;
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  // Each row spoils one thing in the call that passed above. A signature is 88 characters ending
  // in "==", so dropping two removes just the padding, and the first 84 are valid Base64 for 63
  // bytes.
  const std::vector<Case> cases = {
      {"one byte short of the length", length + 1, good, publisher.publicKey},
      {"empty signature", length, "", publisher.publicKey},
      {"not Base64", length, "!!!!" + good.substr(4), publisher.publicKey},
      {"Base64 without padding", length, good.substr(0, good.size() - 2), publisher.publicKey},
      {"63 bytes", length, publisher.sign(package).substr(0, 84), publisher.publicKey},
      {"another message's signature", length, publisher.sign("other"), publisher.publicKey},
      {"a flipped byte", length, flipped, publisher.publicKey},
      {"another publisher", length, other.sign(package), publisher.publicKey},
      {"no key in the build", length, good, ""},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(verifyPackage(path, {"4.0", "https://d/u", c.length, c.signature}, c.key)) << c.name;
  // A file that cannot be read is a plain refusal, not an exception.
  EXPECT_FALSE(verifyPackage(dir.file("absent.bin"), {"4.0", "https://d/u", length, good}, publisher.publicKey));
  EXPECT_TRUE(verifyUpdateSignature(package, good, publisher.publicKey));
  EXPECT_FALSE(verifyUpdateSignature(package, good, updatePublicKey().empty() ? "" : other.publicKey));
}

}  // namespace
}  // namespace zentrik
