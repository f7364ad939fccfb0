#include "run/time_stamps.h"

#include <cstdio>
#include <cstdlib>

namespace zentrik {
namespace {

using namespace std::chrono;

// The number that `count` decimal digits at `at` spell; none when the text ends first or one of
// them is not a digit.
std::optional<int> digitsAt(std::string_view text, size_t at, size_t count) {
  if (at > text.size() || text.size() - at < count) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The zone part of a time stamp as minutes east of UTC: 0 for "Z", none for an empty part (local
// time). `valid` turns false for anything else.
std::optional<int> offsetMinutes(std::string_view zone, bool& valid) {
  valid = true;
  if (zone.empty()) return std::nullopt;
  if (zone == "Z") return 0;
  const bool colon = zone.size() == 6;
  valid = (zone[0] == '+' || zone[0] == '-') && zone.size() == (colon ? 6u : 5u) &&
          (!colon || zone[3] == ':');
  const auto h = valid ? digitsAt(zone, 1, 2) : std::nullopt;
  const auto m = valid ? digitsAt(zone, colon ? 4 : 3, 2) : std::nullopt;
  valid = h && m && *h < 24 && *m < 60;
  if (!valid) return std::nullopt;
  const int minutes = *h * 60 + *m;
  return zone[0] == '-' ? -minutes : minutes;
}

}  // namespace

std::tm localCalendar(WallTime t) {
  const auto seconds = floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t at = static_cast<std::time_t>(seconds);
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  tzset();
  std::tm tm{};
  localtime_r(&at, &tm);
  return tm;
}

WallTime wallNow() {
  return floor<microseconds>(system_clock::now());
}

std::string localTimestamp(WallTime t) {
  const std::tm tm = localCalendar(t);
  const long minutes = tm.tm_gmtoff / 60;
  const long offset = std::labs(minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return buf;
}

std::string fileStamp(WallTime t) {
  const std::tm tm = localCalendar(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<WallTime> parseTimestamp(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" comes first, at fixed places.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  const auto y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
  const auto h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  size_t at = 19;
  int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10;
         ++at, ++digits)
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
    if (digits == 0 || digits > 9) return std::nullopt;
    for (size_t i = digits; i < 6; ++i) micros *= 10;
  }
  bool valid = false;
  const auto offset = offsetMinutes(text.substr(at), valid);
  if (!valid) return std::nullopt;

  const auto fraction = microseconds(micros);
  if (offset) {
    return WallTime(sys_days(date)) + hours(*h) + minutes(*mi) + seconds(*s) + fraction -
           minutes(*offset);
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *s;
  tm.tm_isdst = -1;  // the zone's rules say whether summer time holds then
  tm.tm_wday = -1;   // stays so only when mktime fails: -1 is also a valid instant
  tzset();
  const std::time_t local = std::mktime(&tm);
  if (local == -1 && tm.tm_wday == -1) return std::nullopt;
  return WallTime(seconds(local)) + fraction;
}

}  // namespace zentrik
