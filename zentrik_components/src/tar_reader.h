// A streaming reader of gzip-compressed ustar archives, written for the component objects:
// regular files and folders only, names from the name and prefix fields, sizes in octal. It reads
// the archive once, front to back, in whatever pieces the decompressor hands over, and never
// writes outside its target folder.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentrik {

// An archive that this reader does not take: its text is what the download panel shows after
// the object's name ("truncated tar", "tar path leaves its folder: ../x", ...).
class TarFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacked content that passes the number of bytes it may have (the size the component table
// lists for it); nothing past that number is written.
class UnpackTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TarReader {
 public:
  // Unpacks the gzip-compressed ustar archive `gzPath` into `outDir` (created with its parents),
  // its files' data together at most `maxFileBytes` bytes (UnpackTooLarge past that). A
  // malformed archive or compressed stream throws FetchCorrupt "<last component of gzPath>:
  // <reason>"; file-system failures throw FileSystemError.
  static void extractGz(const std::string& gzPath, const std::string& outDir, int64_t maxFileBytes);

  // The reader itself, fed with decompressed archive bytes. Format faults throw TarFormatError;
  // file data past `maxFileBytes` in all throws UnpackTooLarge.
  TarReader(const std::string& outDir, int64_t maxFileBytes);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  void feed(std::string_view bytes);
  // The archive's end: throws TarFormatError "truncated tar" unless the end block was seen and
  // no file bytes are owed.
  void finish();

 private:
  void takeHeader();
  void closeFile();

  std::string outRoot_;
  std::string header_;
  int64_t dataLeft_ = 0;     // bytes of the current entry still to come
  int64_t paddingLeft_ = 0;  // padding after the current entry still to skip
  int64_t fileBytesLeft_;    // file data the archive may still hold
  int fd_ = -1;              // the regular file being written, or -1 (data is skipped)
  std::string filePath_;
  bool ended_ = false;  // the end block was seen; everything after it is ignored
};

}  // namespace zentrik
