// The framing of the worker line protocol: one compact JSON object per line after the byte 0x1E,
// the tag "ZTK" and a blank, so either process may print ordinary diagnostics on the same stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zentrik {

// The five characters every protocol line begins with.
inline constexpr std::string_view kWorkerLinePrefix = "\x1EZTK ";

// The prefix followed by the compact JSON of the clean() copy of `message` (keys beginning with
// "_" dropped at every depth, non-finite reals as null). No line feed is added; the writer adds
// it. The text never holds a line feed or a carriage return.
std::string encodeWorkerLine(const Json& message);

// The object of a protocol line, or none when the line does not begin with the exact prefix,
// when the rest is not one valid JSON text (trailing garbage included), or when that text is not
// an object. JSON integers come back as integers and reals as reals. White space around the JSON
// text, such as the carriage return of a line that ended in CR LF, is allowed.
std::optional<Json> decodeWorkerLine(std::string_view line);

// True for a line with the exact prefix whose JSON text nests deeper than the decoder allows
// (kMaxJsonDepth): decodeWorkerLine gives none for it, and a reader that notes dropped lines
// says why.
bool nestsTooDeepForWorkerLine(std::string_view line);

// The longest protocol line a worker reads, in bytes without the terminator. Its messages are a
// few kilobytes; a longer line is dropped unparsed, with a note on standard error, and so is a
// line nested too deep.
inline constexpr size_t kMaxWorkerLineBytes = size_t{1} << 20;

// The exit code of a worker after its "fatal" line.
inline constexpr int kWorkerFatalExitCode = 70;

// The folder of the array files that the application and its workers exchange: <data>/worker.
std::string workerExchangeFolder(const std::string& dataDir);
// Makes sure the exchange folder is a real folder of the data folder, making it (and a missing
// data folder) when it is not there, and returns its path. A link in its place, even one to a
// folder, or anything but a folder, is refused with FileSystemError naming it: the exchange
// files are never written or read through it, since it would lead them outside the data folder.
std::string makeWorkerExchangeFolder(const std::string& dataDir);
// A job's reference outputs, written by the application: <data>/worker/ref_<pid>_<n>.npz, with the
// application's process id and the executor's count of reference files from 0.
std::string referenceFilePath(const std::string& dataDir, int64_t applicationPid, int64_t n);
// A job's raw outputs, written by the worker: <data>/worker/raw_<pid>_<n>.npz, with the worker's
// process id and its count of raw files from 0.
std::string rawOutputFilePath(const std::string& dataDir, int64_t workerPid, int64_t n);

// Splits a byte stream that arrives in pieces into lines. A line ends at a line feed, at a
// carriage return followed by a line feed, or at a lone carriage return; the terminator is not
// part of the line. A CR LF pair split across two pieces ends one line only. A line longer than
// `maxLine` bytes comes out cut to maxLine + 1 bytes, so that a reader sees it was too long
// without the splitter holding all of it.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = SIZE_MAX - 1) : maxLine_(maxLine) {}

  // The lines that `piece` completes, in order.
  std::vector<std::string> feed(std::string_view piece);
  // At the end of the stream: the unterminated rest, when there is one.
  std::optional<std::string> finish();

 private:
  void keep(std::string_view bytes);

  size_t maxLine_;
  std::string pending_;
  bool afterCarriageReturn_ = false;
};

}  // namespace zentrik
