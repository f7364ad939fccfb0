/*
 * Unpacks a tar stream that arrives in pieces of any length. The gzip reader calls feed for each
 * piece, and feed moves through header, data and padding according to what is still owed, keeping
 * a partly received header between calls. A full header block goes to takeHeader, which checks the
 * path, opens the output and sets the counts that feed then works down. finish must come after the
 * last piece, since only it notices an archive that stops early.
 */
#include "tar_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "downloader.h"
#include "gzip_reader.h"
#include "json/json_text.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

constexpr size_t kBlock = 512;

// The text of a header field up to its first zero byte.
std::string_view field(const std::string& header, size_t offset, size_t length) {
  std::string_view text(header.data() + offset, length);
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

// Checks the bytes without changing them: ASCII is skipped one byte at a time, and longer
// sequences must decode, with surrogates rejected.
std::string utf8Text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = detail::decodeUtf8(p + i, bytes.size() - i, codePoint, detail::Surrogates::Reject);
    if (codePoint == detail::kIllFormed)
      throw TarFormatError("invalid UTF-8 in tar entry name at byte " + std::to_string(i));
    i += length;
  }
  return std::string(bytes);
}

// Blanks around the digits are dropped and a blank field counts as 0. "00000001750" gives 1000.
int64_t octalSize(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  int64_t value = 0;
  for (char c : text) {
    // The bound is tested before multiplying: a value of at most INT64_MAX >> 3, times 8 plus 7,
    // still fits in int64_t.
    if (c < '0' || c > '7' || value > (INT64_MAX >> 3))
      throw TarFormatError("tar entry size is not an octal number: " + std::string(text));
    value = value * 8 + (c - '0');
  }
  return value;
}

// Whether `path` (lexically normal) is `root` or lies below it, component by component.
bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated.
void writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Cannot write file", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void makeFolders(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throwFileSystemError("Creation failed", dir.string(), error.value());
}

}  // namespace

TarReader::TarReader(const std::string& outDir, int64_t maxFileBytes)
    : fileBytesLeft_(maxFileBytes) {
  makeFolders(outDir);
  // A trailing slash must go because fs::path yields an empty last component for it. With
  // "/tmp/out/" as root, within would compare that empty component with "a" of "/tmp/out/a" and
  // refuse the entry.
  outRoot_ = fs::absolute(outDir).lexically_normal().string();
  while (outRoot_.size() > 1 && outRoot_.back() == '/') outRoot_.pop_back();
}

TarReader::~TarReader() {
  if (fd_ >= 0) ::close(fd_);
}

void TarReader::closeFile() {
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before close, so that the destructor cannot close the same descriptor again when the
    // line below throws.
    fd_ = -1;
    if (::close(fd) != 0) throwFileSystemError("Cannot close file", filePath_, errno);
  }
}

void TarReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !ended_) {
    if (dataLeft_ > 0) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(dataLeft_, bytes.size()));
      if (fd_ >= 0) {
        // Tested before writing, so a piece that passes the limit is not written even in part:
        // with 100 bytes left, a piece of 150 throws at once. Data of folder entries has no open
        // file and is not counted.
        if (static_cast<int64_t>(take) > fileBytesLeft_)
          throw UnpackTooLarge("past the listed size");
        fileBytesLeft_ -= static_cast<int64_t>(take);
        writeAll(fd_, bytes.data(), take, filePath_);
      }
      dataLeft_ -= static_cast<int64_t>(take);
      bytes.remove_prefix(take);
      if (dataLeft_ == 0) closeFile();
    } else if (paddingLeft_ > 0) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(paddingLeft_, bytes.size()));
      paddingLeft_ -= static_cast<int64_t>(take);
      bytes.remove_prefix(take);
    } else {
      const size_t take = std::min(kBlock - header_.size(), bytes.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_.size() == kBlock) {
        takeHeader();
        header_.clear();
      }
    }
  }
}

void TarReader::takeHeader() {
  // A single block of zeros ends the archive here; a second one is not required.
  if (std::all_of(header_.begin(), header_.end(), [](char c) { return c == '\0'; })) {
    ended_ = true;
    return;
  }
  std::string name = utf8Text(field(header_, 0, 100));
  const std::string prefix = utf8Text(field(header_, 345, 155));
  if (!prefix.empty()) name = prefix + "/" + name;
  const int64_t size = octalSize(field(header_, 124, 12));
  const unsigned char type = static_cast<unsigned char>(header_[156]);

  const fs::path root(outRoot_);
  // Normalizing first resolves "..", so "a/../../x" under "/tmp/out" becomes "/tmp/x" and fails
  // the check below. This must stay ahead of creating any folder or file.
  const fs::path target = (root / name).lexically_normal();
  if (fs::path(name).is_absolute() || !within(root, target))
    throw TarFormatError("tar path leaves its folder: " + name);

  if (type == 0 || type == '0') {
    makeFolders(target.parent_path());
    filePath_ = target.string();
    // Never through a link: the folder is new, and nothing in it may point elsewhere.
    fd_ = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) throwFileSystemError("Cannot open file", filePath_, errno);
    dataLeft_ = size;
    // Data is filled up to whole blocks: size 1000 leaves 488 in the last block and so 24 bytes of
    // padding, while 1024 gives 0 through the outer remainder.
    paddingLeft_ = (kBlock - size % kBlock) % kBlock;
    // feed closes a file when its last data byte arrives, which never happens for an empty one.
    if (size == 0) closeFile();
  } else if (type == '5') {
    makeFolders(target);
    // A folder carries no data; should a size be given anyway, skip it to stay in step.
    dataLeft_ = size;
    paddingLeft_ = (kBlock - size % kBlock) % kBlock;
  } else {
    throw TarFormatError("unsupported tar entry type " + std::to_string(type) + ": " + name);
  }
}

void TarReader::finish() {
  if (!ended_ || dataLeft_ > 0) throw TarFormatError("truncated tar");
}

void TarReader::extractGz(const std::string& gzPath, const std::string& outDir,
                          int64_t maxFileBytes) {
  const std::string name = fs::path(gzPath).filename().string();
  try {
    // Declared inside the try block, so an exception destroys the reader and closes a half-written
    // file. Files already unpacked stay in the folder.
    TarReader reader(outDir, maxFileBytes);
    readGzip(gzPath, [&](std::string_view bytes) { reader.feed(bytes); });
    reader.finish();
  } catch (const TarFormatError& error) {
    throw FetchCorrupt(name + ": " + error.what());
  } catch (const GzipFormatError& error) {
    throw FetchCorrupt(name + ": " + error.what());
  }
}

}  // namespace zentrik
