// SHA-256 digests of files and folder trees, as 64 lowercase hexadecimal digits. Files are
// streamed; nothing larger than one read block is held in memory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrik {

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest text of everything fed so far; the object takes no more input afterwards.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest text of `bytes`.
std::string sha256Hex(std::string_view bytes);

// The native helper library's file digest, for processes that load it. The library is decided
// per thread, so both questions are asked on the hashing thread.
class NativeFileDigester {
 public:
  virtual ~NativeFileDigester() = default;
  // True when the helper library is loaded for the calling thread.
  virtual bool loaded() const = 0;
  // The library's digest text of the file, or none when it could not read the file.
  virtual std::optional<std::string> sha256File(const std::string& path) const = 0;
};

// Installs the digester that sha256File uses when it is loaded; nullptr hashes in the process.
void setNativeFileDigester(std::shared_ptr<const NativeFileDigester> digester);

// The digest text of one file: through the native helper when it is loaded (its failure is the
// FileSystemError "cannot read" naming the path, with no second attempt), else read here in
// 4 MiB blocks. Read failures throw FileSystemError naming the path.
std::string sha256File(const std::string& path);

// One file below a folder: its path relative to the folder with "/" separators, and its full path.
struct PackageFile {
  std::string relative;
  std::string full;

  bool operator==(const PackageFile&) const = default;
};

// Every file below `dir`, sorted by the bytes of the relative path (unsigned, a prefix first).
// Links are followed; folders are not entries; entries that are neither files nor folders (broken
// links, sockets, devices) and files named ".DS_Store" are left out. A link back into a folder
// that is being listed, or one that resolves to itself, throws FileSystemError instead of being
// followed forever, as does a folder that cannot be listed.
std::vector<PackageFile> packageFiles(const std::string& dir);

// The tree digest of a folder: the SHA-256 of, for every file of packageFiles(dir) in its order,
// the relative path, one 0x00 byte, the file's digest text and one 0x0A byte.
std::string sha256Dir(const std::string& dir);

// sha256Dir for a folder, sha256File for anything else.
std::string sha256Path(const std::string& path);

}  // namespace zentrik
