// Local time stamps of records and file names, in the machine's time zone (the TZ of the moment
// of the call).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zentrik {

// An instant of the system clock in microseconds, which reaches far enough back and ahead for
// any date a record may carry (nanoseconds would end at the years 1677 and 2262).
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current instant of the system clock.
WallTime wallNow();

// "YYYY-MM-DDTHH:MM:SS+HHMM": the local time to the second (fractions dropped) and the zone's
// offset from UTC at that instant in whole minutes, "-" only west of UTC. The year has at least
// four digits.
std::string localTimestamp(WallTime t);

// "YYYYMMDD-HHMMSS" of the local time, as result and report file names carry it.
std::string fileStamp(WallTime t);

// The broken-down local time of the second that holds `t`.
std::tm localCalendar(WallTime t);

// The instant of a time stamp "YYYY-MM-DDTHH:MM:SS", with an optional fraction of a second
// (".", one to nine digits, kept to the microsecond), then "+hhmm", "-hhmm", "+hh:mm", "-hh:mm",
// "Z" or nothing at all: the time of the machine's zone then. The records' "created" has the
// "+hhmm" form. None for any other text and for a date or time that does not exist (month 13,
// 30 February, hour 24, an offset of 24 hours or more); nothing rolls over.
std::optional<WallTime> parseTimestamp(std::string_view text);

}  // namespace zentrik
