/*
 * Checks how submissions and registrations are signed and how the install key is kept, against
 * fixed vectors, Python's HMAC and a separate Ed25519 verification. The signing tests run over a
 * seed store in memory, while the tests of seed files, registration state and the outbox work in
 * temporary data folders. The registration tests put a state on disk as an upload would leave it,
 * call ensureRegistration, then read back which files exist and which key signed them. The key
 * comes from the store on each call, so one store carries it from step to step.
 */
#include "signing.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/base64.h"
#include "base/errors.h"
#include "json/pyjson.h"
#include "signature_check.h"
#include "submit.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::ed25519Verifies;
using testing::TempDir;
using testing::writeBytes;

// Two digits make one byte, so "9d61" gives 0x9d and 0x61. An odd last digit becomes a byte of its
// own, and text that is not hex makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Lower-case digits with the high half of each byte first, so 0x9d gives "9d" and the text
// compares directly with the vectors below.
std::string toHex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

// InstallSeed takes a bare pointer without a length, so the hex must supply the whole seed: 64
// digits for the 32 bytes of an Ed25519 seed.
InstallSeed seedFromHex(const std::string& hex) {
  const std::string bytes = fromHex(hex);
  return InstallSeed(reinterpret_cast<const uint8_t*>(bytes.data()));
}

// Byte i is i * 7 + 1: 1, 8, 15 and so on up to 218, which still fits a byte. The Python script in
// the HMAC test builds the key by the same formula, so the two must change together.
BuildKey testBuildKey() {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return BuildKey(bytes.data());
}

// The member called "scheme" here comes out as "machine_id_scheme" in a registration.
Json identity() {
  return Json{{"machine_id", std::string(32, 'a')}, {"scheme", "random/v1"}};
}

// The digest is taken as given and not computed from the other members, so a test can sign a
// string of its choice and check the signature against it.
Json submission(const std::string& digest) {
  return Json{{"schema", "zentrik.submission/1"}, {"record_id", "r"}, {"payload_sha256", digest}};
}

// A store in memory, so signing runs without files.
class MemoryStore : public InstallKeyStore {
 public:
  // Empty until the first write, which is how the signing code comes to make a new key.
  std::optional<InstallSeed> readSeed() override { return seed; }
  void writeSeed(const InstallSeed& s) override {
    seed = s;
    ++writes;
  }
  std::optional<InstallSeed> seed;
  // Counts the writes, so a test can prove that a key was made once, reused or not made at all.
  int writes = 0;
};

TEST(Ed25519, RfcEightyThirtyTwoFirstVector) {
  const InstallKeyPair key(
      seedFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(toHex(key.publicKey().data(), 32),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto signature = key.sign("");
  EXPECT_EQ(toHex(signature.data(), 64),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes take 11 groups (44), 64
  // bytes take 22 (88).
  EXPECT_EQ(key.publicKeyBase64().size(), 44u);
  EXPECT_EQ(key.signBase64("x").size(), 88u);
}

TEST(BuildHmac, MatchesPythonsHmac) {
  ZK_REQUIRE_PYTHON();
  const BuildKey key = testBuildKey();
  // The HMAC goes over the 64 characters of the digest as text, not over the 32 bytes they would
  // decode to.
  const std::string digest(64, 'c');
  const std::string expected = testing::runPython(
      "import hmac, hashlib\n"
      "key = bytes((i * 7 + 1) % 256 for i in range(32))\n"
      "print(hmac.new(key, b'" +
      digest + "', hashlib.sha256).hexdigest(), end='')\n");
  EXPECT_EQ(buildHmac(key, digest), expected);
}

TEST(SignSubmission, SignsTheDigestWithTheInstallKey) {
  MemoryStore store;
  const std::string digest(64, 'e');
  const Json unsigned_ = signSubmission(submission(digest), std::nullopt, store);
  EXPECT_EQ(store.writes, 1);  // the first signing makes the key
  const Json& sig = unsigned_["signature"];
  EXPECT_EQ(unsigned_.back(), sig);
  EXPECT_EQ(sig.size(), 4u);
  EXPECT_EQ(sig["scheme"], "zentrik-sig/v1");
  EXPECT_FALSE(sig.contains("build_hmac"));
  EXPECT_EQ(sig["attestation"], Json({{"kind", "none"}}));
  // Derives the public key again from the stored seed, which shows that the key in the body is the
  // one that was kept.
  EXPECT_EQ(sig["install_pubkey"], InstallKeyPair(*store.seed).publicKeyBase64());
  EXPECT_TRUE(ed25519Verifies(sig["install_pubkey"], digest, sig["install_sig"]));

  // A signed build adds the HMAC second; signing again gives the same signature (deterministic),
  // and an old signature is replaced at its place.
  Json withOld = submission(digest);
  withOld["signature"] = "old";
  withOld["after"] = 1;
  const Json signed_ = signSubmission(withOld, testBuildKey(), store);
  EXPECT_EQ(store.writes, 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : signed_["signature"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"scheme", "build_hmac", "install_pubkey", "install_sig",
                                            "attestation"}));
  EXPECT_EQ(signed_["signature"]["build_hmac"], buildHmac(testBuildKey(), digest));
  EXPECT_EQ(signed_["signature"]["install_sig"], sig["install_sig"]);
  // "after" still being last proves the replacement in place: erasing the old signature and
  // appending the new one would leave "signature" at the end.
  EXPECT_EQ(std::prev(signed_.end()).key(), "after");

  Json noDigest = submission("");
  noDigest["payload_sha256"] = 5;
  // The digest has to be checked before the key is touched: a body that can't be signed must not
  // leave a new seed in the store.
  MemoryStore untouched;
  EXPECT_THROW(signSubmission(noDigest, std::nullopt, untouched), TypeError);
  noDigest.erase("payload_sha256");
  EXPECT_THROW(signSubmission(noDigest, std::nullopt, untouched), TypeError);
  EXPECT_EQ(untouched.writes, 0);
}

TEST(SignRegistration, BindsTheKeyToTheMachine) {
  MemoryStore store;
  const Json body = signRegistration(identity(), testBuildKey(), store);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "machine_id_scheme", "install_pubkey",
                                            "registration_sha256", "build_hmac", "install_sig",
                                            "attestation"}));
  // The digest covers these three members alone, since the HMAC and the signature are made from it
  // and can't be part of it.
  const Json base = {{"machine_id", std::string(32, 'a')},
                     {"machine_id_scheme", "random/v1"},
                     {"install_pubkey", body["install_pubkey"]}};
  EXPECT_EQ(body["registration_sha256"], payloadDigest(base));
  EXPECT_EQ(body["build_hmac"],
            buildHmac(testBuildKey(), body["registration_sha256"].get<std::string>()));
  EXPECT_TRUE(
      ed25519Verifies(body["install_pubkey"], body["registration_sha256"], body["install_sig"]));
  EXPECT_FALSE(signRegistration(identity(), std::nullopt, store).contains("build_hmac"));
}

TEST(InstallKeyPair, AShortOrLongSeedFileIsReplacedByANewKey) {
  // One byte either side of the 32 that a seed has. All three lengths give 44 Base64 characters,
  // so the check has to count decoded bytes, not text.
  for (size_t length : {31u, 33u}) {
    TempDir data;
    writeBytes(data.file("install_key"), base64Encode(std::string(length, 'k')));
    auto store = platformInstallKeyStore(data.path());
    const InstallKeyPair key = installKeyPair(*store);
    // Reading the file directly shows that the new seed was saved. The second call must then load
    // it and not make another.
    EXPECT_EQ(FileInstallKeyStore(data.file("install_key")).readSeed(), key.seed()) << length;
    EXPECT_EQ(installKeyPair(*store).publicKey(), key.publicKey());
  }
}

TEST(DescribeInstallKeyStore, SaysWhereTheSeedIsNow) {
  TempDir data;
  EXPECT_EQ(describeInstallKeyStore(*platformInstallKeyStore(data.path())), "none yet (dpapi)");
  installKeyPair(*platformInstallKeyStore(data.path()));
  EXPECT_EQ(describeInstallKeyStore(*platformInstallKeyStore(data.path())),
            "file (dpapi unavailable)");
  std::filesystem::remove(data.file("install_key"));
  // A folder at the key's path exists but can't be read as a file, so the answer must differ from
  // "none yet".
  std::filesystem::create_directory(data.file("install_key"));
  const std::string text = describeInstallKeyStore(*platformInstallKeyStore(data.path()));
  // Compares the start alone, as the rest holds the path of the temporary folder.
  EXPECT_EQ(text.rfind("unreadable (Cannot read file, path = '", 0), 0u) << text;
}

class EnsureRegistration : public ::testing::Test {
 protected:
  std::string installs(const std::string& name) const {
    return installsDir(data_.path()) + "/" + name;
  }
  // Makes the key when the store has none, and gives the new one after a rotation.
  std::string pub() { return installKeyPair(*store_).publicKeyBase64(); }
  // Plays the end of a refused upload: the waiting file goes and the same kind of body appears
  // under the name of its outcome.
  void refuse(const std::string& name, Json body) {
    std::filesystem::remove(installs("pending.json"));
    writeBytes(installs(name), pyJsonDumps(body));
  }

  TempDir data_;
  // Declared after data_, whose path its initializer uses.
  std::unique_ptr<FallbackInstallKeyStore> store_ = platformInstallKeyStore(data_.path());
};

TEST_F(EnsureRegistration, AFreshInstallQueuesOneRegistrationForItsKey) {
  ensureRegistration(data_.path(), identity(), std::nullopt, *store_);
  const Json pending = Json::parse(readFile(installs("pending.json")));
  EXPECT_EQ(pending["install_pubkey"], pub());
  // Whole bodies can be compared because the same key and digest give the same signature.
  EXPECT_EQ(pending, signRegistration(identity(), std::nullopt, *store_));
  // Waiting or registered: nothing new.
  const auto before = std::filesystem::last_write_time(installs("pending.json"));
  ensureRegistration(data_.path(), identity(), std::nullopt, *store_);
  EXPECT_EQ(std::filesystem::last_write_time(installs("pending.json")), before);
  // The rename stands for a successful upload.
  std::filesystem::rename(installs("pending.json"), installs("registered.json"));
  ensureRegistration(data_.path(), identity(), std::nullopt, *store_);
  EXPECT_FALSE(std::filesystem::exists(installs("pending.json")));
}

TEST_F(EnsureRegistration, ARefusedUnsignedRegistrationIsRetriedOnlyBySignedBuilds) {
  std::filesystem::create_directories(installsDir(data_.path()));
  refuse("rejected.json", signRegistration(identity(), std::nullopt, *store_));
  writeBytes(installs("rejected.receipt"), R"({"status": 403, "response": ""})");
  ensureRegistration(data_.path(), identity(), std::nullopt, *store_);
  EXPECT_FALSE(std::filesystem::exists(installs("pending.json")));
  EXPECT_TRUE(std::filesystem::exists(installs("rejected.json")));

  ensureRegistration(data_.path(), identity(), testBuildKey(), *store_);
  EXPECT_FALSE(std::filesystem::exists(installs("rejected.json")));
  EXPECT_FALSE(std::filesystem::exists(installs("rejected.receipt")));
  EXPECT_TRUE(Json::parse(readFile(installs("pending.json"))).contains("build_hmac"));

  // A refused signed registration stays refused.
  refuse("rejected.json", signRegistration(identity(), testBuildKey(), *store_));
  // This refused body already carries the build HMAC, unlike the one that was retried above, so
  // having the build key brings no new attempt.
  ensureRegistration(data_.path(), identity(), testBuildKey(), *store_);
  EXPECT_FALSE(std::filesystem::exists(installs("pending.json")));
  EXPECT_TRUE(std::filesystem::exists(installs("rejected.json")));
}

TEST_F(EnsureRegistration, AConflictRotatesTheKeyAndReSignsTheQueue) {
  const std::string outbox = outboxDir(data_.path());
  std::filesystem::create_directories(installsDir(data_.path()));
  const std::string oldPub = pub();
  std::vector<std::string> digests;
  for (int i = 0; i < 3; ++i) {
    // 63 letters and one digit make three distinct digests of the usual 64 characters.
    const std::string digest = std::string(63, 'a') + static_cast<char>('0' + i);
    digests.push_back(digest);
    writeBytes(outbox + "/q" + std::to_string(i) + ".json",
               pyJsonDumps(signSubmission(submission(digest), std::nullopt, *store_)));
  }
  // A queued file that doesn't parse must neither stop the re-signing of the others nor be changed
  // itself.
  writeBytes(outbox + "/broken.json", "{not json");
  refuse("conflict.json", signRegistration(identity(), std::nullopt, *store_));
  writeBytes(installs("conflict.receipt"), R"({"status": 409, "response": "bound"})");

  ensureRegistration(data_.path(), identity(), std::nullopt, *store_);
  const std::string newPub = pub();
  EXPECT_NE(newPub, oldPub);
  EXPECT_FALSE(std::filesystem::exists(installs("conflict.json")));
  EXPECT_FALSE(std::filesystem::exists(installs("conflict.receipt")));
  EXPECT_EQ(Json::parse(readFile(installs("pending.json")))["install_pubkey"], newPub);
  for (int i = 0; i < 3; ++i) {
    const Json file = Json::parse(readFile(outbox + "/q" + std::to_string(i) + ".json"));
    // The rotation swaps the signature and keeps the digest, so the signed content stays the same.
    EXPECT_EQ(file["payload_sha256"], digests[i]);
    EXPECT_EQ(file["signature"]["install_pubkey"], newPub);
    EXPECT_TRUE(ed25519Verifies(newPub, digests[i], file["signature"]["install_sig"]));
  }
  EXPECT_EQ(readFile(outbox + "/broken.json"), "{not json");
}

}  // namespace
}  // namespace zentrik
