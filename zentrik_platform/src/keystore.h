// Where the install key's 32-byte seed is kept. A Windows build protects it with DPAPI for the
// current user; DPAPI does not exist here, so its store always says it is unavailable and the
// seed lives in the plain file <data>/install_key, which only the current user may read or write.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"

namespace zentrik {

// The seed of an install key; wiped when it goes away.
class InstallSeed {
 public:
  static constexpr size_t kSize = 32;
  explicit InstallSeed(const uint8_t* bytes);
  InstallSeed(const InstallSeed& other) = default;
  InstallSeed& operator=(const InstallSeed& other) = default;
  ~InstallSeed();
  // A new seed from OpenSSL's secure random source. Throws StateError when it gives no bytes.
  static InstallSeed random();
  const uint8_t* data() const { return bytes_.data(); }
  bool operator==(const InstallSeed& other) const { return bytes_ == other.bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_;
};

// DPAPI cannot be used. Text form "KeystoreUnavailable: <message>".
class KeystoreUnavailable : public ZentrikError {
 public:
  explicit KeystoreUnavailable(const std::string& message);
  const char* className() const noexcept override { return "KeystoreUnavailable"; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

class InstallKeyStore {
 public:
  virtual ~InstallKeyStore() = default;
  // The stored seed, or none when there is none or it is not valid Base64 of exactly 32 bytes.
  virtual std::optional<InstallSeed> readSeed() = 0;
  virtual void writeSeed(const InstallSeed& seed) = 0;
};

// The DPAPI-protected seed in install_key.dpapi. Reading a present file and writing both need
// DPAPI and so throw KeystoreUnavailable "DPAPI is Windows-only"; a missing file reads as none.
class DpapiInstallKeyStore : public InstallKeyStore {
 public:
  explicit DpapiInstallKeyStore(std::string path) : path_(std::move(path)) {}
  std::optional<InstallSeed> readSeed() override;
  void writeSeed(const InstallSeed& seed) override;

 private:
  std::string path_;
};

// The seed as Base64 text in install_key. Written through install_key.tmp, which is created new
// (an old one is removed first), never through a link, with mode 0600, flushed and renamed over
// the key; the folder is flushed too. File-system failures throw FileSystemError. Read only from
// a regular file, never through a link; a key file that others may read or write is tightened to
// 0600 first. A link, a pipe or other special file, or a key file whose mode cannot be tightened
// holds no seed, like a malformed one: a new key then replaces it.
class FileInstallKeyStore : public InstallKeyStore {
 public:
  explicit FileInstallKeyStore(std::string path) : path_(std::move(path)) {}
  std::optional<InstallSeed> readSeed() override;
  void writeSeed(const InstallSeed& seed) override;

 private:
  std::string path_;
};

// A primary store, and a fallback store asked when the primary throws KeystoreUnavailable (or
// has no seed, for reading). Remembers which of them answered last.
class FallbackInstallKeyStore : public InstallKeyStore {
 public:
  FallbackInstallKeyStore(std::string name, std::unique_ptr<InstallKeyStore> primary,
                          std::unique_ptr<InstallKeyStore> fallback);
  std::optional<InstallSeed> readSeed() override;
  void writeSeed(const InstallSeed& seed) override;

  const std::string& name() const { return name_; }
  // "dpapi" after the primary answered, "file (dpapi unavailable)" after the fallback did, none
  // before either answered.
  std::optional<std::string> answered() const;

 private:
  enum class Answer { none, primary, fallback };
  std::string name_;
  std::unique_ptr<InstallKeyStore> primary_;
  std::unique_ptr<InstallKeyStore> fallback_;
  Answer answered_ = Answer::none;
};

// The store of a data folder: "dpapi" over <data>/install_key.dpapi, falling back to
// <data>/install_key.
std::unique_ptr<FallbackInstallKeyStore> platformInstallKeyStore(const std::string& dataDir);

}  // namespace zentrik
