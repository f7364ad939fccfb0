// Signing submissions with the install key, the install's registration with the results
// service, and key rotation after the service says the key is bound to another machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_config.h"
#include "json/json.h"
#include "keystore.h"

namespace zentrik {

inline constexpr char kSignatureScheme[] = "zentrik-sig/v1";

// What vouches for the install beside its key. No platform attestation exists here.
class AttestationProvider {
 public:
  virtual ~AttestationProvider() = default;
  virtual Json attest() const = 0;
};

// The provider of every build: {"kind": "none"}.
class NoAttestation : public AttestationProvider {
 public:
  Json attest() const override;
};

// An Ed25519 key pair (RFC 8032) made from a 32-byte seed.
class InstallKeyPair {
 public:
  // Throws StateError when OpenSSL cannot make the key.
  explicit InstallKeyPair(const InstallSeed& seed);
  const InstallSeed& seed() const { return seed_; }
  // The 32-byte public key.
  const std::array<uint8_t, 32>& publicKey() const { return publicKey_; }
  // The 64-byte signature of `message`. Ed25519 is deterministic: the same message gives the
  // same signature.
  std::array<uint8_t, 64> sign(std::string_view message) const;
  // Base64 of the public key (44 characters) and of the signature of `message` (88 characters).
  std::string publicKeyBase64() const;
  std::string signBase64(std::string_view message) const;

 private:
  InstallSeed seed_;
  std::array<uint8_t, 32> publicKey_{};
};

// HMAC-SHA256 of the text's bytes under the build key, 64 lowercase hex digits.
std::string buildHmac(const BuildKey& key, std::string_view text);

// The key pair of the stored seed; a new seed is made and stored when there is none.
InstallKeyPair installKeyPair(InstallKeyStore& store);

// A copy of the submission with its "signature" object (at its place when it has one, else
// last): scheme, build_hmac (with a build key), install_pubkey, install_sig of
// "payload_sha256" and attestation {"kind": "none"}. Throws TypeError when "payload_sha256" is not
// a text.
Json signSubmission(const Json& submission, const std::optional<BuildKey>& buildKey,
                    InstallKeyStore& store);
Json signSubmission(const Json& submission, const std::optional<BuildKey>& buildKey,
                    const InstallKeyPair& key);

// The registration body binding the install key to the machine ID of `identity`.
Json signRegistration(const Json& identity, const std::optional<BuildKey>& buildKey,
                      InstallKeyStore& store);

// Queues a registration when the current key is neither registered nor waiting; after a conflict
// for the current key, rotates the key first; after a refusal of an unsigned registration,
// retries only when this build can sign one.
void ensureRegistration(const std::string& dataDir, const Json& identity,
                        const std::optional<BuildKey>& buildKey, InstallKeyStore& store);

// Makes a new install key, re-signs every queued submission with it, clears the registration's
// conflict and refusal files and only then stores the new seed, so a process killed at any step
// leaves either the old key with its conflict (which the next keep step rotates again) or the
// finished rotation. A queued file that cannot be read, parsed, signed or written is left as it is.
void rotateInstallKey(const std::string& dataDir, const std::optional<BuildKey>& buildKey,
                      InstallKeyStore& store);

// Where the seed is found now: "dpapi", "file (dpapi unavailable)", "none yet (dpapi)" or
// "unreadable (<error text>)".
std::string describeInstallKeyStore(FallbackInstallKeyStore& store);

}  // namespace zentrik
