// An independent check of the install key's signatures: OpenSSL's Ed25519 verification.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "base/base64.h"

namespace zentrik::testing {

// True when OpenSSL verifies the Base64 signature of `message` under the Base64 public key.
inline bool ed25519Verifies(const std::string& publicKey, const std::string& message,
                            const std::string& signature) {
  const auto key = base64Decode(publicKey);
  const auto sig = base64Decode(signature);
  if (!key || !sig || key->size() != 32) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace zentrik::testing
