#include "gzip_reader.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <zlib.h>

#include "base/atomic_write.h"

namespace zentrik {
namespace {

constexpr size_t kChunk = 1 << 16;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

struct Inflater {
  z_stream stream{};
  Inflater() {
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw GzipFormatError("cannot start zlib");
  }
  ~Inflater() { inflateEnd(&stream); }
  [[noreturn]] void fail(const char* fallback) const {
    throw GzipFormatError(stream.msg != nullptr ? stream.msg : fallback);
  }
};

}  // namespace

void readGzip(const std::string& path, const std::function<void(std::string_view)>& onBytes) {
  // The downloaded part file is the store's own: a link, pipe or folder in its place is refused
  // at once, never followed or waited on.
  const int fd = openRegularFile(path, Links::refuse);
  FileCloser closer{fd};
  Inflater inflater;
  z_stream& z = inflater.stream;
  std::vector<unsigned char> in(kChunk), out(kChunk);
  bool memberOpen = false;  // inside a member whose end has not been seen
  bool sawMember = false;
  for (;;) {
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileSystemError("Cannot read file", path, errno);
    }
    if (n == 0) break;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0) {
      if (!memberOpen) {
        if (sawMember && inflateReset(&z) != Z_OK) inflater.fail("cannot restart zlib");
        memberOpen = true;
        sawMember = true;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        inflater.fail("invalid compressed data");
      const size_t produced = out.size() - z.avail_out;
      if (produced > 0)
        onBytes(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
      if (status == Z_STREAM_END) memberOpen = false;
    }
  }
  if (!sawMember) throw GzipFormatError("empty gzip file");
  if (memberOpen) {
    // Flush what zlib still holds, then insist on the member's end.
    for (;;) {
      z.next_in = nullptr;
      z.avail_in = 0;
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_FINISH);
      const size_t produced = out.size() - z.avail_out;
      if (produced > 0)
        onBytes(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
      if (status == Z_STREAM_END) return;
      if (status == Z_BUF_ERROR && produced == 0) throw GzipFormatError("unexpected end of gzip data");
      if (status != Z_OK && status != Z_BUF_ERROR) inflater.fail("invalid compressed data");
    }
  }
}

}  // namespace zentrik
