/*
 * Frames JSON messages as prefixed text lines, takes such lines apart again, and cuts an incoming
 * byte stream into lines. The splitter carries an unfinished line and a carriage-return flag from
 * one call to the next, so pieces must be fed in stream order, with the finishing call after the
 * last one. The remaining functions build the paths of the exchange files and make sure of their
 * folder.
 */
#include "protocol/worker_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/atomic_write.h"

#include "json/compact_json.h"
#include "json/json_parse.h"
#include "run/results.h"

namespace zentrik {

std::string encodeWorkerLine(const Json& message) {
  std::string line(kWorkerLinePrefix);
  appendCompactJson(line, clean(message));
  return line;
}

std::optional<Json> decodeWorkerLine(std::string_view line) {
  if (!line.starts_with(kWorkerLinePrefix)) return std::nullopt;
  const std::string_view text = line.substr(kWorkerLinePrefix.size());
  std::optional<Json> value = tryDecodeJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool nestsTooDeepForWorkerLine(std::string_view line) {
  return line.starts_with(kWorkerLinePrefix) && nestsTooDeep(line.substr(kWorkerLinePrefix.size()));
}

std::string workerExchangeFolder(const std::string& dataDir) {
  return dataDir + "/worker";
}

std::string makeWorkerExchangeFolder(const std::string& dataDir) {
  const std::string folder = workerExchangeFolder(dataDir);
  std::error_code error;
  std::filesystem::create_directories(dataDir, error);
  if (error) throwFileSystemError("Cannot create directory", dataDir, error.value());
  // Making the folder outright, without testing for it first, leaves no gap in which another
  // process could put something there; only EEXIST leads on to the checks below.
  if (::mkdir(folder.c_str(), 0755) == 0) return folder;
  if (errno != EEXIST) throwFileSystemError("Cannot create directory", folder, errno);
  struct stat info {};
  // lstat reports on a link itself, where stat would follow it and let a link to a folder pass.
  if (::lstat(folder.c_str(), &info) != 0)
    throwFileSystemError("Cannot stat folder", folder, errno);
  if (S_ISLNK(info.st_mode))
    throwFileSystemError("Cannot use a worker folder that is a link", folder, ELOOP);
  if (!S_ISDIR(info.st_mode))
    throwFileSystemError("Cannot use a worker folder that is not a folder", folder, ENOTDIR);
  return folder;
}

std::string referenceFilePath(const std::string& dataDir, int64_t applicationPid, int64_t n) {
  return workerExchangeFolder(dataDir) + "/ref_" + std::to_string(applicationPid) + "_" +
         std::to_string(n) + ".npz";
}

std::string rawOutputFilePath(const std::string& dataDir, int64_t workerPid, int64_t n) {
  return workerExchangeFolder(dataDir) + "/raw_" + std::to_string(workerPid) + "_" +
         std::to_string(n) + ".npz";
}

std::vector<std::string> LineSplitter::feed(std::string_view piece) {
  std::vector<std::string> lines;
  size_t start = 0;
  // An empty piece leaves the flag set, so "\r", "" and "\n" fed in turn still end one line.
  if (afterCarriageReturn_ && !piece.empty()) {
    afterCarriageReturn_ = false;
    if (piece.front() == '\n') start = 1;
  }
  for (size_t i = start; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c != '\n' && c != '\r') continue;
    keep(piece.substr(start, i - start));
    lines.push_back(std::move(pending_));
    pending_.clear();
    if (c == '\r') {
      // Whether a line feed follows is known only when the next piece arrives.
      if (i + 1 == piece.size()) {
        afterCarriageReturn_ = true;
      } else if (piece[i + 1] == '\n') {
        ++i;
      }
    }
    start = i + 1;
  }
  keep(piece.substr(start));
  return lines;
}

void LineSplitter::keep(std::string_view bytes) {
  // With maxLine_ 4 and 3 bytes pending, room is 2, so the line stops growing at 5 bytes; the min
  // keeps the unsigned subtraction from wrapping.
  const size_t room = maxLine_ + 1 - std::min(pending_.size(), maxLine_ + 1);
  pending_.append(bytes.substr(0, room));
}

std::optional<std::string> LineSplitter::finish() {
  afterCarriageReturn_ = false;
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace zentrik
