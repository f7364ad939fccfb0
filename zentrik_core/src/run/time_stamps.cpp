#include "run/time_stamps.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zentrik {
namespace {

// The broken-down local time of the second that holds `t`.
std::tm localTm(WallTime t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t at = static_cast<std::time_t>(seconds);
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  tzset();
  std::tm tm{};
  localtime_r(&at, &tm);
  return tm;
}

}  // namespace

WallTime wallNow() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string localTimestamp(WallTime t) {
  const std::tm tm = localTm(t);
  const long minutes = tm.tm_gmtoff / 60;
  const long offset = std::labs(minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return buf;
}

std::string fileStamp(WallTime t) {
  const std::tm tm = localTm(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace zentrik
