/*
 * Signs submissions and registrations with the Ed25519 key made from the stored seed, and adds an
 * HMAC when there is a build key. Both signatures cover the text of a digest member, not the JSON
 * around it, so the digest has to be settled before signing. ensureRegistration compares the
 * current public key with the keys in the outbox's registration files, then stops, rotates the key
 * or clears a refusal before it queues a new body. Rotation works with a pair held in memory and
 * stores its seed last.
 */
#include "signing.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/atomic_write.h"
#include "base/base64.h"
#include "base/errors.h"
#include "json/json_parse.h"
#include "json/pyjson.h"
#include "outbox_files.h"
#include "submit.h"

namespace zentrik {
namespace {

// These two deleters let unique_ptr free the OpenSSL objects on each way out, including the throws
// below.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The OpenSSL key is made from the seed at each use, so InstallKeyPair holds only plain bytes and
// can be copied freely.
Pkey privateKeyOf(const InstallSeed& seed) {
  Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), InstallSeed::kSize));
  if (!key) throw StateError("OpenSSL cannot make an Ed25519 key");
  return key;
}

std::string asText(const uint8_t* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

Json NoAttestation::attest() const {
  return Json{{"kind", "none"}};
}

InstallKeyPair::InstallKeyPair(const InstallSeed& seed) : seed_(seed) {
  const Pkey key = privateKeyOf(seed_);
  // Goes in as the room in the buffer and comes back as the length written; a length other than 32
  // is refused.
  size_t size = publicKey_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), publicKey_.data(), &size) != 1 ||
      size != publicKey_.size())
    throw StateError("OpenSSL cannot give the Ed25519 public key");
}

std::array<uint8_t, 64> InstallKeyPair::sign(std::string_view message) const {
  const Pkey key = privateKeyOf(seed_);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> signature{};
  size_t size = signature.size();
  // Ed25519 does its own hashing, so OpenSSL requires a null digest here and the one-shot
  // EVP_DigestSign instead of update and final calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size())
    throw StateError("OpenSSL cannot make an Ed25519 signature");
  return signature;
}

std::string InstallKeyPair::publicKeyBase64() const {
  return base64Encode(asText(publicKey_.data(), publicKey_.size()));
}

std::string InstallKeyPair::signBase64(std::string_view message) const {
  const auto signature = sign(message);
  return base64Encode(asText(signature.data(), signature.size()));
}

std::string buildHmac(const BuildKey& key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(BuildKey::kSize),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length))
    throw StateError("HMAC-SHA256 under the build key failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives its high four bits first: 0xa7 becomes 'a' then '7', so the 32 bytes of
  // SHA-256 give 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 15];
  }
  return hex;
}

// A new seed is written before the pair is returned, so if the write throws, no caller gets a key
// that was not stored.
InstallKeyPair installKeyPair(InstallKeyStore& store) {
  if (auto seed = store.readSeed()) return InstallKeyPair(*seed);
  const InstallSeed seed = InstallSeed::random();
  store.writeSeed(seed);
  return InstallKeyPair(seed);
}

// Signs the digest text as it stands and does not recompute it. The signature is outside that
// digest, which is why rotation can replace it without touching the rest of the submission.
Json signSubmission(const Json& submission, const std::optional<BuildKey>& buildKey,
                    const InstallKeyPair& key) {
  const Json* digest = find(submission, "payload_sha256");
  if (digest == nullptr || !digest->is_string())
    throw TypeError("a submission without a text payload_sha256 cannot be signed");
  const std::string& text = digest->get_ref<const std::string&>();
  Json signature = Json::object();
  signature["scheme"] = kSignatureScheme;
  if (buildKey) signature["build_hmac"] = buildHmac(*buildKey, text);
  signature["install_pubkey"] = key.publicKeyBase64();
  signature["install_sig"] = key.signBase64(text);
  signature["attestation"] = NoAttestation().attest();
  Json signed_ = submission;
  signed_["signature"] = std::move(signature);
  return signed_;
}

Json signSubmission(const Json& submission, const std::optional<BuildKey>& buildKey,
                    InstallKeyStore& store) {
  // Checked here as well as in the overload, because installKeyPair may create and store a seed; a
  // submission that cannot be signed must not cause that.
  const Json* digest = find(submission, "payload_sha256");
  if (digest == nullptr || !digest->is_string())
    throw TypeError("a submission without a text payload_sha256 cannot be signed");
  return signSubmission(submission, buildKey, installKeyPair(store));
}

Json signRegistration(const Json& identity, const std::optional<BuildKey>& buildKey,
                      InstallKeyStore& store) {
  const InstallKeyPair key = installKeyPair(store);
  Json body = Json::object();
  const Json* machineId = find(identity, "machine_id");
  const Json* scheme = find(identity, "scheme");
  body["machine_id"] = machineId != nullptr ? *machineId : Json(nullptr);
  body["machine_id_scheme"] = scheme != nullptr ? *scheme : Json(nullptr);
  body["install_pubkey"] = key.publicKeyBase64();
  // The digest covers exactly the three members set so far. Adding a member above this line
  // changes what is signed; the members below are outside the digest.
  const std::string digest = payloadDigest(body);
  body["registration_sha256"] = digest;
  if (buildKey) body["build_hmac"] = buildHmac(*buildKey, digest);
  body["install_sig"] = key.signBase64(digest);
  body["attestation"] = NoAttestation().attest();
  return body;
}

// Safe to call repeatedly: a key already registered or waiting ends it at once. A key found in
// none of the files goes straight to the queue.
void ensureRegistration(const std::string& dataDir, const Json& identity,
                        const std::optional<BuildKey>& buildKey, InstallKeyStore& store) {
  const std::string pub = installKeyPair(store).publicKeyBase64();
  if (registeredOrQueuedKey(dataDir) == pub) return;
  if (refusedKey(dataDir, true) == pub) {
    // The store now holds a new seed and `pub` is the old key; signRegistration reads the store
    // again, so the queued body carries the new one.
    rotateInstallKey(dataDir, buildKey, store);
  } else if (refusedKey(dataDir, false) == pub) {
    // A refusal stands when the refused body already had a build HMAC or when this build cannot
    // add one.
    if (!buildKey || !refusedUnsigned(dataDir)) return;
    clearRefusal(dataDir);
  }
  queueRegistration(dataDir, signRegistration(identity, buildKey, store));
}

void rotateInstallKey(const std::string& dataDir, const std::optional<BuildKey>& buildKey,
                      InstallKeyStore& store) {
  const InstallKeyPair key(InstallSeed::random());
  for (const std::string& path : pendingSubmissions(dataDir)) {
    // Caught per file, so one bad submission does not stop the others from being re-signed or the
    // new seed from being stored.
    try {
      Json submission = decodeJson(readFile(path));
      if (!submission.is_object()) continue;
      submission.erase("signature");
      outbox::writeJson(path, signSubmission(submission, buildKey, key));
    } catch (const std::exception&) {
      // Left as it is; the next file is taken.
    }
  }
  clearRefusal(dataDir);
  store.writeSeed(key.seed());
}

std::string describeInstallKeyStore(FallbackInstallKeyStore& store) {
  try {
    // The seed is not used: the read is made for its possible exception and so that answered() is
    // asked after it.
    store.readSeed();
  } catch (const std::exception& error) {
    return "unreadable (" + std::string(error.what()) + ")";
  }
  return store.answered().value_or("none yet (" + store.name() + ")");
}

}  // namespace zentrik
