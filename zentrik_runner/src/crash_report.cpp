/*
 * Puts a worker's end into words for the run's results. crashText joins a cause with the tail of
 * the worker's error output, asking describeExit only when the executor gave no cause, and
 * crashResult wraps the text in the result type that fits.
 */
#include "crash_report.h"

#include <array>
#include <cstdio>
#include <deque>
#include <string_view>
#include <utility>

#include "run/scrub.h"

namespace zentrik {

namespace {

struct StatusName {
  uint32_t status;
  const char* name;
};

constexpr std::array<StatusName, 8> kWindowsStatuses = {{
    {0xC0000005u, "access violation"},
    {0xC0000409u, "abort / fail-fast"},
    {0xC000001Du, "illegal instruction"},
    {0xC00000FDu, "stack overflow"},
    {0xC0000374u, "heap corruption"},
    {0xC0000094u, "integer divide by zero"},
    {0xC0000135u, "DLL not found"},
    {0x80000003u, "breakpoint"},
}};

// Signal names by number; 7 and 10 both read SIGBUS, and 12, 14 and 16 on have none.
const char* signalName(int64_t n) {
  switch (n) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 10: return "SIGBUS";
    case 11: return "SIGSEGV";
    case 13: return "SIGPIPE";
    case 15: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

std::string describeExit(std::optional<int64_t> code) {
  if (!code) return "worker lost";
  // Masking makes signed and unsigned forms of a status equal: -1073741819 becomes 0xC0000005, an
  // access violation. Small negative codes land in this branch too, so -1 reads "crashed
  // (0xFFFFFFFF)".
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(*code) & 0xFFFFFFFFu);
  if (low >= 0x80000000u) {
    // Eight hex digits and the terminating zero.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", low);
    std::string text = std::string("crashed (0x") + hex;
    for (const StatusName& s : kWindowsStatuses)
      if (s.status == low) text += std::string(", ") + s.name;
    return text + ")";
  }
  // 139 - 128 = 11 gives SIGSEGV. A number without a name, such as 140, falls through to the plain
  // status text.
  if (*code >= 129 && *code <= 159)
    if (const char* name = signalName(*code - 128)) return std::string("crashed (") + name + ")";
  return "worker exited with status " + std::to_string(*code);
}

std::string crashText(const std::optional<std::string>& why, std::optional<int64_t> exitCode,
                      const std::string& stderrText) {
  std::deque<std::string> kept;
  std::string_view rest = stderrText;
  while (!rest.empty()) {
    // A CR LF pair yields an empty piece between its two characters, which the test for empty
    // lines drops.
    const size_t end = rest.find_first_of("\r\n");
    // Trimmed of white space as Python's str.strip() knows it, Unicode blanks included.
    const std::string line = stripSpace(std::string(rest.substr(0, end)));
    if (!line.empty()) {
      // Scrubbed before it is stored, so no kept line holds the raw text. Dropping the oldest
      // beyond 20 bounds the memory even for very long output.
      kept.push_back(scrubPaths(line));
      if (kept.size() > 20) kept.pop_front();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string text = why ? *why : describeExit(exitCode);
  for (const std::string& line : kept) text += " | " + line;
  return text;
}

// Partial statistics must travel with the crash, hence the separate result type.
AttemptResult crashResult(const std::optional<Json>& partial, std::string text) {
  if (partial) return AttemptCrashedAfterPartial{*partial, std::move(text)};
  return AttemptCrashed{std::move(text)};
}

}  // namespace zentrik
