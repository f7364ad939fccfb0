/*
 * Computes SHA-256 digests of bytes, files and folder trees as lowercase hex. sha256Path picks the
 * folder or file route; a folder is listed by packageFiles, each file is hashed by sha256File, and
 * the results are fed into one more digest. File hashing goes to the installed native digester
 * when it is loaded, otherwise to the read loop in hashFileHere. That digester is the only shared
 * state and is guarded by a mutex.
 */
#include "suite/hashing.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_write.h"
#include "base/errors.h"

namespace zentrik {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context is allowed, so this also works when the constructor throws because the
  // context could not be created.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  // An empty update is skipped, so a null pointer with size 0 never reaches OpenSSL.
  if (size && EVP_DigestUpdate(state_->ctx, data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

// Finishes the context, so call it once and add no data afterwards.
std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1)
    throw std::runtime_error("SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hexDigest();
}

namespace {

constexpr size_t kBlock = 4 * 1024 * 1024;

std::mutex gDigesterLock;
std::shared_ptr<const NativeFileDigester> gDigester;

// Returns a counted copy, so the digester outlives a replacement during a hash and the lock is not
// held while files are read.
std::shared_ptr<const NativeFileDigester> currentDigester() {
  std::lock_guard<std::mutex> lock(gDigesterLock);
  return gDigester;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string hashFileHere(const std::string& path) {
  Fd fd(openRegularFile(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throwFileSystemError("Cannot read file", path, errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // A small file needs no 4 MiB block; one byte more than its size sees the end in one read.
  const size_t blockSize = st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < kBlock
                               ? static_cast<size_t>(st.st_size) + 1
                               : kBlock;
  std::unique_ptr<char[]> block(new char[blockSize]);
  Sha256 sha;
  // The file size only chose the buffer; reading goes on until a read returns 0, so short reads
  // and a file that has grown are handled.
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.get(), blockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Cannot read file", path, errno);
    }
    if (n == 0) break;
    sha.update(block.get(), static_cast<size_t>(n));
  }
  return sha.hexDigest();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Lists the files below `dir` (links followed). `ancestors` holds the folders being listed, by
// device and inode, so that a link back into one of them is caught.
void listFiles(const std::string& dir, const std::string& prefix,
               std::vector<std::pair<dev_t, ino_t>>& ancestors, std::vector<PackageFile>& out) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) throwFileSystemError("Directory listing", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) throwFileSystemError("Directory listing", dir, errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Closed before descending, so deep trees do not keep one descriptor open per level.
  handle.reset();
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) {
      // A link to nothing is no file; a link that resolves to itself is a loop.
      if (errno == ENOENT) continue;
      if (errno == ELOOP) throw FileSystemError("Link loop, path = '" + full + "'");
      throwFileSystemError("Cannot stat", full, errno);
    }
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
        throw FileSystemError("Link loop, path = '" + full + "'");
      // The folder is on the list only while its own contents are listed. Two links to the same
      // folder side by side are thus both followed, and only a link back up the current path
      // counts as a loop.
      ancestors.push_back(id);
      listFiles(full, relative, ancestors, out);
      ancestors.pop_back();
    } else if (S_ISREG(st.st_mode) && name != ".DS_Store") {
      out.push_back({relative, full});
    }
  }
}

}  // namespace

// Passing null returns sha256File to its own read loop.
void setNativeFileDigester(std::shared_ptr<const NativeFileDigester> digester) {
  std::lock_guard<std::mutex> lock(gDigesterLock);
  gDigester = std::move(digester);
}

std::string sha256File(const std::string& path) {
  if (auto digester = currentDigester(); digester && digester->loaded()) {
    std::optional<std::string> digest = digester->sha256File(path);
    // A failure of the loaded digester is final; the read loop is not tried as a second chance.
    if (!digest) throw FileSystemError("cannot read, path = '" + path + "'");
    return *digest;
  }
  return hashFileHere(path);
}

std::vector<PackageFile> packageFiles(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) throwFileSystemError("Directory listing", dir, errno);
  // The starting folder is entered first, so that a link back to it is caught as well.
  std::vector<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
  std::vector<PackageFile> files;
  listFiles(dir, "", ancestors, files);
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(files.begin(), files.end(),
            [](const PackageFile& a, const PackageFile& b) { return a.relative < b.relative; });
  return files;
}

// Each file adds its relative path, a zero byte, its hex digest and a newline. No path can contain
// a zero byte, so the parts cannot run together, and the sorted list makes the result independent
// of the listing order. Empty folders leave no trace.
std::string sha256Dir(const std::string& dir) {
  Sha256 tree;
  for (const PackageFile& file : packageFiles(dir)) {
    tree.update(file.relative);
    // The length is given because a zero byte would otherwise end the literal as an empty string.
    tree.update("\0", 1);
    tree.update(sha256File(file.full));
    tree.update("\n", 1);
  }
  return tree.hexDigest();
}

std::string sha256Path(const std::string& path) {
  struct stat st;
  // When stat fails, the path goes to sha256File, which then reports the error.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return sha256Dir(path);
  return sha256File(path);
}

}  // namespace zentrik
