// Streaming gzip decompression of a file with zlib: the decompressed bytes reach a callback in
// pieces, so no object is held in memory whole.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentrik {

// Compressed data that zlib cannot decode; the text is zlib's own message.
class GzipFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decompresses the gzip file at `path` (one member or several in a row), handing each piece of
// output to `onBytes` in order. Throws GzipFormatError for malformed or cut-off data and
// FileSystemError when the file cannot be read or is not a regular file of its own (a link, pipe
// or folder at `path` is refused at once); what `onBytes` throws passes through.
void readGzip(const std::string& path, const std::function<void(std::string_view)>& onBytes);

}  // namespace zentrik
