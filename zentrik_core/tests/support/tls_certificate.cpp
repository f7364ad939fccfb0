/*
 * Builds a certificate in memory with OpenSSL, signs it with its own new key and writes both out
 * as PEM. Any step checked here ends in fail, whose exception unwinds through the smart pointers
 * that own the OpenSSL objects. The order counts: addExtension reads the certificate as filled in
 * so far, so key and names go in first, and signing comes after the last change because the
 * signature covers all of it. The files are written only once signing has succeeded.
 */
#include "tls_certificate.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zentrik::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test certificate: " + what + " failed");
}

// The free function is a template argument, so the deleter holds no state; unique_ptr does not
// call it for a null pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, since it signs itself; "hash" for the key
  // identifier is worked out from the public key found there.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // Position -1 appends. X509_add_ext stores a copy, so ext still frees its own object.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("extension " + value);
}

void writePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("opening " + path);
  int ok = write(file);
  // The file is closed before the result of write is looked at, so a failed write does not leave
  // it open; fclose can also report buffered data that never reached the disk.
  if (std::fclose(file) != 0 || ok != 1) fail("writing " + path);
}

}  // namespace

CertificateFiles writeSelfSignedCertificate(const std::string& dir, const std::string& stem,
                                            const std::vector<std::string>& altNames) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // Versions count from zero: 2 means X.509 v3, the first version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
  // With the top bit clear the serial is positive in 16 bytes; a first byte of 0xFF becomes 0x7F,
  // where DER would otherwise need an extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  if (number == nullptr || BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) == nullptr)
    fail("serial");
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zentrik test server"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string sans;
  for (const std::string& alt : altNames) sans += (sans.empty() ? "" : ",") + alt;
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  if (!sans.empty()) addExtension(cert.get(), NID_subject_alt_name, sans);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing");

  CertificateFiles files{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  writePem(files.certificate, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  writePem(files.privateKey, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace zentrik::testing
