/*
 * Converts arrays to and from the NPY format and reads and writes NPZ archives, which are ZIP
 * files with one NPY stream per member. Decoding goes through readNpy, which pulls bytes from a
 * ByteSource, so a memory buffer and an archive member share one parser that compares stated
 * lengths with what the source has left before it allocates. Writing builds the NPY headers first,
 * then lets libzip pull headers and array storage in place and push the archive through
 * OutputFile's callback into a temporary path supplied by atomicWriteWith. Malformed input
 * surfaces as exceptions, and libzip handles are held by unique_ptr so that they are released on
 * those paths.
 */
#include "arrays/npz.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

// Must precede the include of pcre2.h, which uses it to map the generic pcre2_* names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "base/atomic_write.h"
#include "base/errors.h"

namespace zentrik {
namespace {

// Six characters without a terminating NUL, so users pass the length explicitly (sizeof kMagic or
// 6).
constexpr char kMagic[6] = {'\x93', 'N', 'U', 'M', 'P', 'Y'};

// The descriptor the writer gives each element type, in DType order.
constexpr std::string_view kDescriptors[DType::count] = {"<f2", "<f4", "<f8", "|i1", "<i2", "<i4",
                                                         "<i8", "|u1", "<u2", "<u4", "<u8", "|b1"};

// NumPy's shape text: "(5,)" for one dimension, "(2, 3)" and "()" otherwise.
std::string npyShapeText(const Shape& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  // The trailing comma makes a one-element tuple in Python syntax; "(5)" would be a plain integer
  // in parentheses.
  if (shape.size() == 1) out += ",";
  return out + ")";
}

// Magic, version 1.0, header length and the header text padded so the data starts at a
// multiple of 64 bytes.
std::string npyPreamble(const NDArray& array) {
  std::string dict = "{'descr': '" + std::string(kDescriptors[array.dtype().index()]) +
                     "', 'fortran_order': False, 'shape': " + npyShapeText(array.shape()) + ", }";
  // The 11 counts the 10 bytes before the text (magic 6, version 2, length 2) and the final
  // newline. For float32 of shape (2, 3) the text has 59 characters: 59 + 11 = 70, 70 % 64 = 6, so
  // pad is 58, the header length 118 and the data starts at 128. The outer % 64 turns a pad of 64
  // into 0.
  const size_t pad = (64 - ((dict.size() + 11) % 64)) % 64;
  const size_t headerLength = dict.size() + pad + 1;
  // Version 1.0 stores the length in two bytes, so a larger value would be cut off by the two
  // appends below.
  if (headerLength > 0xFFFF)
    throw std::invalid_argument("the .npy header of " + array.toString() +
                                " does not fit format version 1.0");
  std::string out(kMagic, sizeof kMagic);
  out += '\x01';
  // Appended as a char: a string literal holding only a NUL would append nothing and shift the
  // rest of the header.
  out += '\x00';
  // Low byte first: a length of 118 is written as 0x76 0x00.
  out += static_cast<char>(headerLength & 0xFF);
  out += static_cast<char>(headerLength >> 8);
  out += dict;
  out.append(pad, ' ');
  out += '\n';
  return out;
}

// Where the bytes of one NPY stream come from. `remaining()` bounds what is left, so that a
// length read from the stream is checked before anything of that size is allocated.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; fewer only at the end of the stream.
  virtual size_t read(void* dst, size_t n) = 0;
  virtual uint64_t remaining() const = 0;
};

class MemorySource : public ByteSource {
 public:
  // Keeps a view only, so the caller's bytes must outlive the source.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  size_t read(void* dst, size_t n) override {
    n = std::min(n, bytes_.size() - pos_);
    // An empty read skips memcpy, whose pointers must be valid even for zero bytes; an empty view
    // may have a null data pointer.
    if (n) std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  uint64_t remaining() const override { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// A compiled pattern, searched anywhere in a UTF-8 subject.
class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF makes each match validate the subject as UTF-8, which search relies on, and
    // PCRE2_UCP lets \s match Unicode white space. The patterns are constants in this program, so
    // a compile failure is a logic_error and not a format error.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code_) throw std::logic_error(std::string("bad pattern ") + pattern);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Group 1 of the first match, or false when there is none. A subject that is not valid UTF-8
  // throws FormatException with the decoder's message.
  bool search(std::string_view subject, std::string& group) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!match) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               0, 0, match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Any other negative code is a failed match attempt. For invalid UTF-8 the start character is
    // the offset of the offending byte sequence, which goes into the message.
    if (rc < 0) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(rc, text, sizeof text);
      throw FormatException(std::string(reinterpret_cast<const char*>(text)) + " (at offset " +
                            std::to_string(pcre2_get_startchar(match.get())) + ")");
    }
    // The vector holds start and end pairs: entries 0 and 1 delimit the whole match, 2 and 3 group
    // 1. Each pattern in HeaderPatterns has a group 1 that takes part in every match, so these
    // entries are set; a new pattern must keep to that.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    group.assign(subject.data() + ov[2], ov[3] - ov[2]);
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// The three keys are searched independently, so their order in the header dictionary does not
// matter and additional keys are ignored.
struct HeaderPatterns {
  Pattern descr{R"('descr'\s*:\s*'([^']*)')"};
  Pattern fortran{R"('fortran_order'\s*:\s*(True|False))"};
  Pattern shape{R"('shape'\s*:\s*\(([^)]*)\))"};
};

const HeaderPatterns& headerPatterns() {
  // Compiled once, on first use, with the initialization guarded by the language. Matching only
  // reads the compiled code and search creates its own match data, so threads can share the
  // patterns.
  static const HeaderPatterns patterns;
  return patterns;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Code points 0x80 to 0xFF need two UTF-8 bytes: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80
      // | 0x29).
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Accepts an optional sign and decimal digits; a lone sign, an empty part or any other character
// is a FormatException. The value is accumulated unsigned with overflow checks and then limited to
// the int64 maximum, so the negation at the end cannot overflow. Negative results are returned,
// not refused, so that parseShape can report them with the whole shape.
int64_t parseDimension(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      ok = false;
      break;
    }
  }
  if (!ok || value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw FormatException("Invalid radix-10 number: " + std::string(part));
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

Shape parseShape(const std::string& text) {
  Shape shape;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view part = trimmed(std::string_view(text).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    // Empty parts are skipped: "5," gives [5], and the empty text of "()" gives the empty shape, a
    // single element.
    if (!part.empty()) shape.push_back(parseDimension(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Runs after all parts are parsed, so a malformed number anywhere takes precedence over a
  // negative dimension.
  for (int64_t d : shape)
    if (d < 0) throw NpyFormatError("negative dimension in shape (" + text + ")");
  return shape;
}

// Maps a descriptor to a type by dropping the byte-order mark and looking up the rest: "<f4"
// becomes "f4", float32. Readers copy the data without swapping bytes, which is why '>' is refused
// up front; ">u1" and ">i1" pass because a single byte has no order.
DType dtypeFromDescr(const std::string& descr) {
  if (descr.size() > 2 && descr[0] == '>' && descr != ">u1" && descr != ">i1")
    throw NpyFormatError("big-endian dtype " + descr + " is not supported");
  std::string_view code = descr;
  if (!code.empty() && (code[0] == '<' || code[0] == '|' || code[0] == '=' || code[0] == '>'))
    code.remove_prefix(1);
  static constexpr std::pair<std::string_view, DType::Id> kCodes[] = {
      {"f2", DType::float16}, {"f4", DType::float32}, {"f8", DType::float64}, {"i1", DType::int8},
      {"i2", DType::int16},   {"i4", DType::int32},   {"i8", DType::int64},   {"u1", DType::uint8},
      {"u2", DType::uint16},  {"u4", DType::uint32},  {"u8", DType::uint64},  {"b1", DType::bool_}};
  for (const auto& [name, id] : kCodes)
    if (code == name) return id;
  throw NpyFormatError("unsupported dtype " + descr);
}

// Repeats the read because a source may return less than asked before its end; MemberSource caps
// each call at 256 KiB. A result below n therefore means that the stream ended.
size_t readFully(ByteSource& in, void* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    const size_t r = in.read(static_cast<char*>(dst) + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

[[noreturn]] void truncatedHeader() {
  // A stream that ends within the header gives std::out_of_range, while missing array data gives
  // NpyFormatError; callers can tell the two apart.
  throw std::out_of_range("the .npy header is cut short");
}

uint32_t littleEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  // Starts at the most significant byte: 0x76 0x00 gives 0, then 0x76, which is 118. At most four
  // bytes fit the result.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads one NPY stream: header checks first, then exactly the data the header describes into
// new storage. Bytes after the data are left unread.
NDArray readNpy(ByteSource& in) {
  // Room for the longest fixed part: magic 6, version 2 and a 4-byte length.
  unsigned char pre[12];
  if (readFully(in, pre, 6) < 6 || std::memcmp(pre, kMagic, 6) != 0)
    throw NpyFormatError("not an .npy file");
  if (readFully(in, pre + 6, 1) < 1) truncatedHeader();
  const int major = pre[6];
  if (major != 1 && major != 2 && major != 3)
    throw NpyFormatError("unsupported .npy version " + std::to_string(major));
  const int lengthBytes = major == 1 ? 2 : 4;
  // One read takes the minor version, which is not examined, together with the length field, which
  // is 2 bytes wide in version 1 and 4 bytes after that.
  if (readFully(in, pre + 7, 1 + lengthBytes) < static_cast<size_t>(1 + lengthBytes))
    truncatedHeader();
  const uint32_t headerLength = littleEndian(pre + 8, lengthBytes);
  // Checked before the string is created: a 4-byte length can claim nearly 4 GiB in a file of a
  // few bytes.
  if (headerLength > in.remaining()) truncatedHeader();
  std::string raw(headerLength, '\0');
  if (readFully(in, raw.data(), headerLength) < headerLength) truncatedHeader();
  // Version 3.0 headers are UTF-8 (checked by the pattern search), earlier ones Latin-1.
  const std::string header = major == 3 ? std::move(raw) : latin1ToUtf8(raw);

  const HeaderPatterns& patterns = headerPatterns();
  std::string descr, fortran, shapeText;
  const bool haveDescr = patterns.descr.search(header, descr);
  const bool haveFortran = patterns.fortran.search(header, fortran);
  const bool haveShape = patterns.shape.search(header, shapeText);
  if (!haveDescr || !haveFortran || !haveShape) throw NpyFormatError("bad header: " + header);
  if (fortran == "True") throw NpyFormatError("Fortran-order arrays are not supported");
  Shape shape = parseShape(shapeText);
  const DType dtype = dtypeFromDescr(descr);

  size_t dataBytes = 0;
  // Here the shape comes from the stream, so byteCount's complaint about an argument is turned
  // into a format error that quotes the header.
  try {
    dataBytes = byteCount(dtype, shape);
  } catch (const std::invalid_argument&) {
    throw NpyFormatError("shape (" + shapeText + ") of " + descr + " is too large");
  }
  if (dataBytes > in.remaining()) throw NpyFormatError("truncated data");
  // Left unfilled because the next read either overwrites every byte or throws.
  ArrayBuffer storage = ArrayBuffer::allocate(dataBytes, false);
  // Still needed after the check against remaining(), since for an archive member that figure is
  // the size the archive states, and the stream may end earlier.
  if (readFully(in, storage.data, dataBytes) < dataBytes) throw NpyFormatError("truncated data");
  return NDArray(dtype, std::move(shape), std::move(storage));
}

// ---- ZIP archives ---------------------------------------------------------------------------

[[noreturn]] void zipFailure(const std::string& what, int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copies the message before zip_error_fini, because the text can belong to the error object.
  std::string text = what + ": " + zip_error_strerror(&error);
  zip_error_fini(&error);
  throw FormatException(text);
}

struct ArchiveCloser {
  // Discarding drops pending changes and writes nothing. That suits archives opened for reading,
  // and for writing it abandons an archive that zip_close has not completed.
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

// One archive member's uncompressed content; a read failure (bad CRC, damaged compressed data,
// a member running past the archive) is the ZIP reader's error.
class MemberSource : public ByteSource {
 public:
  // The name is held by reference for error messages, so the string must outlive the source;
  // readArchive shortens it only after the last read.
  MemberSource(zip_file_t* file, uint64_t size, const std::string& name)
      : file_(file), left_(size), name_(name) {}
  size_t read(void* dst, size_t n) override {
    // A quarter of a MiB at a time: the reader's CRC then runs over bytes still in the cache
    // from the copy that brought them in.
    n = std::min<size_t>(n, 256 * 1024);
    const zip_int64_t r = zip_fread(file_, dst, n);
    if (r < 0)
      throw FormatException("cannot read archive member " + name_ + ": " +
                            zip_file_strerror(file_));
    // Clamped so that a member that yields more than its stated size leaves 0 instead of wrapping
    // around to a huge remainder.
    left_ -= std::min<uint64_t>(left_, static_cast<uint64_t>(r));
    return static_cast<size_t>(r);
  }
  uint64_t remaining() const override { return left_; }

 private:
  zip_file_t* file_;
  uint64_t left_;
  const std::string& name_;
};

// Deflate expands at most about 1032 times; a member that claims more than its compressed bytes
// can hold, or more stored bytes than the archive has, is refused before anything is allocated.
void checkMemberSizes(const zip_stat_t& st, uint64_t archiveSize) {
  const std::string name = st.name ? st.name : "";
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_METHOD))
    throw FormatException("archive member " + name + " has no sizes");
  if (st.comp_size > archiveSize)
    throw FormatException("archive member " + name + " is larger than the archive");
  if (st.comp_method == ZIP_CM_STORE && st.size != st.comp_size)
    throw FormatException("stored archive member " + name + " has two sizes");
  // Dividing the size avoids the overflow that multiplying the compressed size could cause; the +
  // 1 allows for rounding and tiny members. With 100 compressed bytes, 105263 is accepted
  // (quotient 101) and 105264 refused (quotient 102).
  if (st.comp_method == ZIP_CM_DEFLATE && st.size / 1032 > st.comp_size + 1)
    throw FormatException("archive member " + name + " claims more data than it holds");
  // Other methods expand without such a bound; NumPy writes stored and deflated members only.
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    throw FormatException("archive member " + name + " uses compression method " +
                          std::to_string(st.comp_method) + "; NPZ members are stored or deflated");
}

ArrayMap readArchive(zip_t* za, uint64_t archiveSize) {
  ArrayMap arrays;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<unsigned char> rest(4096);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      zipFailure("cannot read archive entry " + std::to_string(i),
                 zip_error_code_zip(zip_get_error(za)));
    std::string name = st.name ? st.name : "";
    // Names ending in a slash are directory entries and hold no array.
    if (!name.empty() && name.back() == '/') continue;
    checkMemberSizes(st, archiveSize);
    Member file(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0));
    if (!file)
      zipFailure("cannot open archive member " + name, zip_error_code_zip(zip_get_error(za)));
    MemberSource source(file.get(), st.size, name);
    NDArray array = readNpy(source);
    // Reading to the end lets the reader check the member's CRC.
    while (source.read(rest.data(), rest.size()) > 0) {
    }
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".npy") == 0)
      name.resize(name.size() - 4);
    // Members "a" and "a.npy" both end up as "a": the later array replaces the earlier one, at the
    // earlier one's position.
    arrays.set(name, std::move(array));
  }
  return arrays;
}

// The archive's output: libzip hands its bytes over in small pieces, which are gathered here
// and written in large blocks to a new file, so a big array costs a few dozen system calls
// instead of tens of thousands. Reading is never asked for: the archive is always new.
int openTmp(const std::string& path, NpzTmp mode) {
  // With O_EXCL the open fails if the name exists, even as a symbolic link, so nothing already
  // there is overwritten. The file is accessible to its owner alone.
  if (mode == NpzTmp::fresh)
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return openNewFile(path, 0644);
}

// A libzip source that can only be written, driven through callback. Writes collect in buffer_,
// which stands for the file range starting at bufferStart_ and used_ bytes long, while position_
// is libzip's own idea of the offset. The two may differ after a seek, and write brings them
// together again.
class OutputFile {
 public:
  OutputFile(std::string path, NpzTmp mode)
      : path_(std::move(path)), mode_(mode), buffer_(kBlock) {
    zip_error_init(&error_);
  }
  ~OutputFile() {
    // Applies when neither commit nor rollback has closed the file; both set fd_ to -1.
    if (fd_ >= 0) ::close(fd_);
    zip_error_fini(&error_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<OutputFile*>(self)->handle(data, length, cmd);
  }
  // The system error of a failed step, 0 for none.
  int systemError() const { return systemError_; }

 private:
  static constexpr size_t kBlock = 4 * 1024 * 1024;

  // Records the failure twice: systemError_ for writeNpz's message and error_ for libzip, which
  // fetches it with ZIP_SOURCE_ERROR. The -1 is the callback's failure result, so callers can
  // return this call directly.
  zip_int64_t fail(int zipCode, int err) {
    systemError_ = err;
    zip_error_set(&error_, zipCode, err);
    return -1;
  }

  bool flush() {
    size_t done = 0;
    while (done < used_) {
      // pwrite takes an explicit offset, so seeks only change position_ and the descriptor's own
      // offset is never used. The loop continues after partial writes, retries when interrupted by
      // a signal, and reports a write of zero bytes as EIO instead of looping forever.
      const ssize_t n = ::pwrite(fd_, buffer_.data() + done, used_ - done,
                                 static_cast<off_t>(bufferStart_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(ZIP_ER_WRITE, n < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    bufferStart_ += used_;
    used_ = 0;
    return true;
  }

  zip_int64_t write(const void* data, zip_uint64_t length) {
    // True after a seek away from the buffer's end. With 1000 bytes buffered from offset 0 and a
    // seek to 14, the 1000 bytes are written out and the buffer restarts at 14; seeking back to
    // 1000 later flushes that patch in the same way.
    if (position_ != bufferStart_ + used_) {
      if (!flush()) return -1;
      bufferStart_ = position_;
    }
    const auto* bytes = static_cast<const char*>(data);
    zip_uint64_t left = length;
    while (left > 0) {
      // Never 0 here, because a full buffer is flushed as soon as it fills.
      const size_t n = std::min<size_t>(left, kBlock - used_);
      std::memcpy(buffer_.data() + used_, bytes, n);
      used_ += n;
      bytes += n;
      left -= n;
      if (used_ == kBlock && !flush()) return -1;
    }
    position_ += length;
    // Rewriting earlier bytes must not shrink the length, which seeks relative to the end depend
    // on.
    end_ = std::max(end_, position_);
    return static_cast<zip_int64_t>(length);
  }

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE,
            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_REMOVE, -1);
      case ZIP_SOURCE_STAT: {
        // An empty source: with ZIP_TRUNCATE libzip starts a new archive.
        if (length < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_TELL:
        // For a read, 0 means the end of the data, in keeping with the size of 0 reported by
        // ZIP_SOURCE_STAT.
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_BEGIN_WRITE:
        fd_ = openTmp(path_, mode_);
        if (fd_ < 0) return fail(ZIP_ER_OPEN, errno);
        position_ = end_ = bufferStart_ = 0;
        used_ = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        return write(data, length);
      case ZIP_SOURCE_SEEK_WRITE: {
        // Decodes the seek arguments in data (from the start, the current position or the end) and
        // checks the result; on failure it fills error_ itself, so fail is not called.
        const zip_int64_t target =
            zip_source_seek_compute_offset(position_, end_, data, length, &error_);
        if (target < 0) return -1;
        position_ = static_cast<uint64_t>(target);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_COMMIT_WRITE: {
        // The last partial block reaches the file only here.
        if (!flush()) return -1;
        const int rc = ::close(fd_);
        // Cleared before the result is examined, so that a failed close is not followed by a
        // second close of the same number in a rollback or the destructor.
        fd_ = -1;
        if (rc != 0) return fail(ZIP_ER_CLOSE, errno);
        return 0;
      }
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        return 0;
      default:
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  std::string path_;
  NpzTmp mode_;
  std::vector<char> buffer_;
  zip_error_t error_;
  int fd_ = -1;
  int systemError_ = 0;
  uint64_t position_ = 0;     // where the next write goes
  uint64_t end_ = 0;          // the file's length so far
  uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
  size_t used_ = 0;
};

}  // namespace

std::string encodeNpy(const NDArray& array) {
  std::string out = npyPreamble(array);
  const auto bytes = array.bytes();
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

NDArray decodeNpy(std::string_view bytes) {
  MemorySource source(bytes);
  return readNpy(source);
}

ArrayMap decodeNpz(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes, which it reads in place. They need to last only for
  // this call, since readNpy copies each array into new storage.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) zipFailure("cannot read archive", zip_error_code_zip(&error));
  Archive za(zip_open_from_source(src, ZIP_RDONLY, &error));
  if (!za) {
    // An archive takes over its source only when the open succeeds; after a failure the source
    // still belongs to this function.
    zip_source_free(src);
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    zipFailure("cannot open archive", code);
  }
  zip_error_fini(&error);
  return readArchive(za.get(), bytes.size());
}

ArrayMap readNpz(const std::string& path) {
  const int fd = openRegularFile(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    throwFileSystemError("Cannot read file", path, err);
  }
  int code = 0;
  // On success the archive owns the descriptor, so it is closed here only on failure. The size was
  // taken beforehand because checkMemberSizes needs it as an upper bound.
  Archive za(zip_fdopen(fd, 0, &code));
  if (!za) {
    ::close(fd);
    zipFailure("cannot open archive " + path, code);
  }
  return readArchive(za.get(), static_cast<uint64_t>(st.st_size));
}

void writeNpz(const std::string& path, const ArrayMap& arrays, NpzTmp mode) {
  if (arrays.empty()) {
    // The archive of no members is its end record alone; the ZIP writer would write no file.
    static constexpr std::string_view kEmptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
    atomicWriteWith(path, [&](const std::string& tmp) {
      const int fd = openTmp(tmp, mode);
      if (fd < 0) throwFileSystemError("Cannot open file", tmp, errno);
      const bool written = ::write(fd, kEmptyArchive.data(), kEmptyArchive.size()) ==
                           static_cast<ssize_t>(kEmptyArchive.size());
      const int err = errno;
      ::close(fd);
      if (!written) throwFileSystemError("Cannot write file", tmp, err);
    });
    return;
  }
  // The headers and the arrays' storage stay alive until the archive is closed; the members
  // read them in place.
  std::vector<std::string> preambles;
  preambles.reserve(arrays.size());
  // Built before atomicWriteWith is called, so a header too long for version 1.0 throws before any
  // output is started.
  for (const auto& [name, array] : arrays) preambles.push_back(npyPreamble(array));
  atomicWriteWith(path, [&](const std::string& tmp) {
    // Declared before the archive and thus destroyed after it: discarding the archive can still
    // call back into this object.
    OutputFile output(tmp, mode);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_function_create(&OutputFile::callback, &output, &error);
    if (!out) zipFailure("cannot create " + tmp, zip_error_code_zip(&error));
    Archive za(zip_open_from_source(out, ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!za) {
      zip_source_free(out);
      const int code = zip_error_code_zip(&error);
      zip_error_fini(&error);
      zipFailure("cannot create " + tmp, code);
    }
    zip_error_fini(&error);
    // Throws in every case. A recorded system error is preferred because it names the actual
    // cause, such as a full disk; otherwise libzip's text is used. On the way out the archive is
    // discarded.
    auto fail = [&](const std::string& what) {
      if (output.systemError() != 0) throwFileSystemError(what, tmp, output.systemError());
      throw FileSystemError(what + " failed, path = '" + tmp + "' (" +
                            zip_error_strerror(zip_get_error(za.get())) + ")");
    };
    const time_t now = std::time(nullptr);
    size_t k = 0;
    for (const auto& [name, array] : arrays) {
      const std::string& preamble = preambles[k++];
      const auto bytes = array.bytes();
      static const unsigned char kEmpty = 0;
      // Header and data are handed over as two pieces, so libzip sees one continuous NPY stream
      // without the array being copied next to its header. An array without elements passes the
      // address of a static byte with length 0.
      zip_buffer_fragment_t fragments[2] = {
          {reinterpret_cast<zip_uint8_t*>(const_cast<char*>(preamble.data())), preamble.size()},
          {bytes.empty() ? const_cast<zip_uint8_t*>(&kEmpty)
                         : reinterpret_cast<zip_uint8_t*>(const_cast<std::byte*>(bytes.data())),
           bytes.size()}};
      zip_source_t* src = zip_source_buffer_fragment(za.get(), fragments, 2, 0);
      if (!src) fail("Cannot write archive member " + name);
      const zip_int64_t index =
          zip_file_add(za.get(), (name + ".npy").c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // zip_file_add takes ownership of the source only on success.
        zip_source_free(src);
        fail("Cannot add archive member " + name);
      }
      const auto idx = static_cast<zip_uint64_t>(index);
      // Stored members are written uncompressed. The upper 16 bits of the Unix attributes hold the
      // file mode, here a regular file with permissions 0644. All members share the one time taken
      // before the loop.
      if (zip_set_file_compression(za.get(), idx, ZIP_CM_STORE, 0) != 0 ||
          zip_file_set_external_attributes(za.get(), idx, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
          zip_file_set_mtime(za.get(), idx, now, 0) != 0)
        fail("Cannot add archive member " + name);
    }
    // The members' bytes are read and written during this call, not when they are added. If it
    // fails, the archive remains valid, so fail can read its error and the unique_ptr can discard
    // it.
    if (zip_close(za.get()) != 0) fail("Cannot write file");
    za.release();  // zip_close freed it
  });
}

}  // namespace zentrik
