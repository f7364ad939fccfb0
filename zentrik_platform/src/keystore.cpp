#include "keystore.h"

#include <cstring>
#include <filesystem>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/atomic_write.h"
#include "base/base64.h"

namespace zentrik {
namespace {

// The one DPAPI operation, both directions: there is no DPAPI on this system.
[[noreturn]] std::string dpapi(std::string_view /*function*/, std::string_view /*bytes*/) {
  throw KeystoreUnavailable("DPAPI is Windows-only");
}

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The seed in a Base64 text, or none.
std::optional<InstallSeed> seedOf(std::string_view bytes) {
  if (bytes.size() != InstallSeed::kSize) return std::nullopt;
  return InstallSeed(reinterpret_cast<const uint8_t*>(bytes.data()));
}

class Wiped {
 public:
  explicit Wiped(std::string text) : text_(std::move(text)) {}
  ~Wiped() { OPENSSL_cleanse(text_.data(), text_.size()); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The key file's text, read only from a regular file of its own; a file others may read or
// write is first tightened to 0600. None when the file is not one to trust (a link, whose target
// is not ours to read or change, a pipe, device or socket, or a file whose mode cannot be
// tightened): the caller then makes a new key, whose file replaces it. Anything else that cannot
// be read, a folder among them, throws FileSystemError.
std::optional<std::string> ownerOnlyText(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) ||
      S_ISBLK(info.st_mode) || S_ISSOCK(info.st_mode))
    return std::nullopt;
  const int fd = openRegularFile(path, Links::refuse);
  if (::fstat(fd, &info) != 0 || ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return readFile(path, Links::refuse);
}

}  // namespace

InstallSeed::InstallSeed(const uint8_t* bytes) {
  std::memcpy(bytes_.data(), bytes, kSize);
}

InstallSeed::~InstallSeed() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

InstallSeed InstallSeed::random() {
  std::array<uint8_t, kSize> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw StateError("the secure random source gave no bytes");
  InstallSeed seed(bytes.data());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return seed;
}

KeystoreUnavailable::KeystoreUnavailable(const std::string& message)
    : ZentrikError("KeystoreUnavailable: " + message), message_(message) {}

std::optional<InstallSeed> DpapiInstallKeyStore::readSeed() {
  if (!fileExists(path_)) return std::nullopt;
  const Wiped text(trimmed(readFile(path_)));
  const std::optional<std::string> sealed = base64Decode(text.text());
  if (!sealed) return std::nullopt;
  const Wiped seed(dpapi("CryptUnprotectData", *sealed));
  return seedOf(seed.text());
}

void DpapiInstallKeyStore::writeSeed(const InstallSeed& seed) {
  const std::string sealed =
      dpapi("CryptProtectData",
            std::string_view(reinterpret_cast<const char*>(seed.data()), InstallSeed::kSize));
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  atomicWrite(path_, base64Encode(sealed));
}

std::optional<InstallSeed> FileInstallKeyStore::readSeed() {
  if (!fileExists(path_)) return std::nullopt;
  std::optional<std::string> stored = ownerOnlyText(path_);
  if (!stored) return std::nullopt;
  const Wiped raw(std::move(*stored));
  const Wiped text(trimmed(raw.text()));
  const std::optional<std::string> bytes = base64Decode(text.text());
  if (!bytes) return std::nullopt;
  const Wiped seed(*bytes);
  return seedOf(seed.text());
}

void FileInstallKeyStore::writeSeed(const InstallSeed& seed) {
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throwFileSystemError("Cannot create directory", dir, error.value());
  // The temporary file is made new with mode 0600, so the key is ours alone from its first byte.
  const Wiped text(base64Encode(
      std::string_view(reinterpret_cast<const char*>(seed.data()), InstallSeed::kSize)));
  atomicWrite(path_, text.text(), 0600);
}

FallbackInstallKeyStore::FallbackInstallKeyStore(std::string name,
                                                 std::unique_ptr<InstallKeyStore> primary,
                                                 std::unique_ptr<InstallKeyStore> fallback)
    : name_(std::move(name)), primary_(std::move(primary)), fallback_(std::move(fallback)) {}

std::optional<InstallSeed> FallbackInstallKeyStore::readSeed() {
  try {
    if (auto seed = primary_->readSeed()) {
      answered_ = Answer::primary;
      return seed;
    }
  } catch (const KeystoreUnavailable&) {
  }
  auto seed = fallback_->readSeed();
  if (seed) answered_ = Answer::fallback;
  return seed;
}

void FallbackInstallKeyStore::writeSeed(const InstallSeed& seed) {
  try {
    primary_->writeSeed(seed);
    answered_ = Answer::primary;
  } catch (const KeystoreUnavailable&) {
    answered_ = Answer::fallback;
    fallback_->writeSeed(seed);
  }
}

std::optional<std::string> FallbackInstallKeyStore::answered() const {
  switch (answered_) {
    case Answer::primary:
      return name_;
    case Answer::fallback:
      return "file (" + name_ + " unavailable)";
    case Answer::none:
      break;
  }
  return std::nullopt;
}

std::unique_ptr<FallbackInstallKeyStore> platformInstallKeyStore(const std::string& dataDir) {
  return std::make_unique<FallbackInstallKeyStore>(
      "dpapi", std::make_unique<DpapiInstallKeyStore>(dataDir + "/install_key.dpapi"),
      std::make_unique<FileInstallKeyStore>(dataDir + "/install_key"));
}

}  // namespace zentrik
