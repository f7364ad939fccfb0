// Self-signed certificates for the loopback HTTPS servers of tests.
#pragma once

#include <string>
#include <vector>

namespace zentrik::testing {

struct CertificateFiles {
  std::string certificate;  // PEM certificate, also the CA file a client trusts it by
  std::string privateKey;   // PEM private key
};

// Makes a new P-256 key and a self-signed certificate for it, valid from an hour ago for a day,
// and writes them as <dir>/<stem>.crt and <dir>/<stem>.key. `altNames` are its subject
// alternative names in OpenSSL's form; the default serves https://127.0.0.1 and
// https://localhost. Throws std::runtime_error when OpenSSL fails.
CertificateFiles writeSelfSignedCertificate(
    const std::string& dir, const std::string& stem = "server",
    const std::vector<std::string>& altNames = {"IP:127.0.0.1", "DNS:localhost"});

}  // namespace zentrik::testing
