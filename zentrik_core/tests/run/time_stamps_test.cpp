/*
 * Pins down how instants become text and how text becomes instants again, across several time
 * zones. Tables pair each input with its expected result, and a loop holds a ZoneGuard for the
 * row's zone while it calls localTimestamp, fileStamp or parseTimestamp, none of which is passed a
 * zone. The last test joins both directions by parsing what was just written.
 */
#include "run/time_stamps.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zone_guard.h"

namespace zentrik {
namespace {

using namespace std::chrono;
using testing::ZoneGuard;

// Counts in whole microseconds from the epoch, so dates before 1970 give negative counts. The ms
// part exists to show that stamps drop fractions.
WallTime utc(year_month_day day, int h, int m, int s, int ms = 0) {
  return WallTime(duration_cast<microseconds>(sys_days(day).time_since_epoch()) + hours(h) +
                  minutes(m) + seconds(s) + milliseconds(ms));
}

TEST(TimeStamps, LocalTimeWithTheZoneOffsetUnderPosixZones) {
  struct Case {
    const char* zone;
    WallTime t;
    const char* stamp;
    const char* file;
  };
  // A POSIX offset is what must be added to local time to reach UTC, so its sign is the reverse of
  // the printed one: under NPT-5:45, 08:22:09 UTC becomes 14:07:09+0545. The 999 ms row shows that
  // a fraction is cut, not rounded up, and year 987 must keep four digits. For -1 ms, cutting
  // towards zero would give 1970-01-01T00:00:00 instead of the second before.
  const std::vector<Case> cases = {
      {"NPT-5:45", utc(2026y / 5 / 1, 8, 22, 9), "2026-05-01T14:07:09+0545", "20260501-140709"},
      {"XST+5:30", utc(2026y / 5 / 1, 19, 37, 9), "2026-05-01T14:07:09-0530", "20260501-140709"},
      {"UTC0", utc(2026y / 5 / 1, 14, 7, 9, 999), "2026-05-01T14:07:09+0000", "20260501-140709"},
      {"UTC0", utc(987y / 3 / 4, 5, 6, 7), "0987-03-04T05:06:07+0000", "09870304-050607"},
      {"NPT-5:45", utc(987y / 12 / 31, 20, 0, 0), "0988-01-01T01:45:00+0545", "09880101-014500"},
      // Summer time: the offset of the instant itself.
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026y / 5 / 1, 12, 7, 9), "2026-05-01T14:07:09+0200",
       "20260501-140709"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026y / 1 / 9, 23, 59, 59), "2026-01-10T00:59:59+0100",
       "20260110-005959"},
      // Fractions before the epoch fall to the earlier second.
      {"UTC0", WallTime(milliseconds(-1)), "1969-12-31T23:59:59+0000", "19691231-235959"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row has its own guard, alive across both calls.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(localTimestamp(c.t), c.stamp) << c.zone;
    EXPECT_EQ(fileStamp(c.t), c.file) << c.zone;
  }
}

// Goes down to microseconds, which the rows with parsed fractions need.
WallTime at(year_month_day day, int h, int m, int s, int us = 0) {
  return WallTime(sys_days(day)) + hours(h) + minutes(m) + seconds(s) + microseconds(us);
}

TEST(ParseTimestamp, ZonedStampsGiveTheirInstantInAnyZone) {
  const std::vector<std::pair<const char*, std::optional<WallTime>>> cases = {
      {"2026-03-01T10:00:00+0100", at(2026y / 3 / 1, 9, 0, 0)},
      {"2026-03-01T10:00:00+01:00", at(2026y / 3 / 1, 9, 0, 0)},
      {"2026-03-01T10:00:00-0530", at(2026y / 3 / 1, 15, 30, 0)},
      {"2026-03-01T00:15:00-05:45", at(2026y / 3 / 1, 6, 0, 0)},
      {"2026-03-01T00:30:00+0100", at(2026y / 2 / 28, 23, 30, 0)},
      {"2026-03-01T10:00:00Z", at(2026y / 3 / 1, 10, 0, 0)},
      {"2026-03-01T10:00:00+0000", at(2026y / 3 / 1, 10, 0, 0)},
      {"2026-03-01T10:00:00-0000", at(2026y / 3 / 1, 10, 0, 0)},
      {"2026-03-01T10:00:00+2359", at(2026y / 2 / 28, 10, 1, 0)},
      {"2024-02-29T23:59:59-0100", at(2024y / 3 / 1, 0, 59, 59)},
      {"0987-03-04T05:06:07+0000", at(987y / 3 / 4, 5, 6, 7)},
      {"2026-03-01T10:00:00.5Z", at(2026y / 3 / 1, 10, 0, 0, 500000)},
      {"2026-03-01T10:00:00.000001+0100", at(2026y / 3 / 1, 9, 0, 0, 1)},
      {"2026-03-01T10:00:00.123456789+01:00", at(2026y / 3 / 1, 9, 0, 0, 123456)},
      // Not a date and time, or one that does not exist: nothing rolls over.
      {"2026-03-01T10:00:00.1234567890Z", std::nullopt},
      {"2026-03-01T10:00:00.Z", std::nullopt},
      {"2026-13-01T10:00:00+0000", std::nullopt},
      {"2026-00-01T10:00:00+0000", std::nullopt},
      {"2026-02-29T10:00:00+0000", std::nullopt},
      {"2026-04-31T10:00:00+0000", std::nullopt},
      {"2026-03-00T10:00:00+0000", std::nullopt},
      {"2026-03-01T24:00:00+0000", std::nullopt},
      {"2026-03-01T10:60:00+0000", std::nullopt},
      {"2026-03-01T10:00:60+0000", std::nullopt},
      {"2026-03-01T10:00:00+2400", std::nullopt},
      {"2026-03-01T10:00:00+0060", std::nullopt},
      {"2026-03-01T10:00:00+1:00", std::nullopt},
      {"2026-03-01T10:00:00+01:0", std::nullopt},
      {"2026-03-01T10:00:00+010", std::nullopt},
      {"2026-03-01T10:00:00+01000", std::nullopt},
      {"2026-03-01T10:00:00+01-00", std::nullopt},
      {"2026-03-01T10:00:00+01:00Z", std::nullopt},
      {"2026-03-01T10:00:00z", std::nullopt},
      {"2026-03-01T10:00:00 ", std::nullopt},
      {"2026-03-01 10:00:00+0100", std::nullopt},
      {"2026-03-01T10:00+0100", std::nullopt},
      {"2026-3-01T10:00:00+0100", std::nullopt},
      {"+2026-03-01T10:00:00+0100", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"\u0662026-03-01T10:00:00+0100", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // A stamp that carries its own offset must not depend on the zone in force, so the whole table,
  // refusals included, runs once per zone.
  for (const char* zone : {"UTC0", "NPT-5:45", "XST+5:30"}) {
    ZoneGuard guard(zone);
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseTimestamp(text), expected) << text;
  }
}

TEST(ParseTimestamp, AStampWithoutZoneIsTheLocalTimeOfTheZoneInForce) {
  struct Case {
    const char* zone;
    const char* text;
    WallTime expected;
  };
  // Without an offset the zone in force supplies it: under XST+5:30, 14:07:09.25 plus 5:30 is
  // 19:37:09.25 UTC. The CET rule takes off two hours in May and one in January. The 1969 row is a
  // count of -1 second, the value mktime also returns on failure, so it must still come through as
  // a valid time.
  const std::vector<Case> cases = {
      {"UTC0", "2026-05-01T14:07:09", at(2026y / 5 / 1, 14, 7, 9)},
      {"NPT-5:45", "2026-05-01T14:07:09", at(2026y / 5 / 1, 8, 22, 9)},
      {"XST+5:30", "2026-05-01T14:07:09.25", at(2026y / 5 / 1, 19, 37, 9, 250000)},
      // Summer and winter time of one zone.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-05-01T14:07:09", at(2026y / 5 / 1, 12, 7, 9)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-10T00:59:59", at(2026y / 1 / 9, 23, 59, 59)},
      {"UTC0", "1969-12-31T23:59:59", at(1969y / 12 / 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    ZoneGuard guard(c.zone);
    EXPECT_EQ(parseTimestamp(c.text), c.expected) << c.zone << " " << c.text;
  }
}

TEST(ParseTimestamp, ReadsBackWhatLocalTimestampWrites) {
  for (const char* zone : {"UTC0", "NPT-5:45", "XST+5:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ZoneGuard guard(zone);
    // On 25 October 2026, 00:30 UTC is 02:30 summer time under the CET rule, and 02:30 comes again
    // an hour later once the clocks go back; the written +0200 tells the two apart. The instants
    // are whole seconds because a dropped fraction would break the equality.
    for (const WallTime t : {at(2026y / 5 / 1, 8, 22, 9), at(2026y / 1 / 9, 23, 59, 59),
                             at(987y / 12 / 31, 20, 0, 0), at(2026y / 10 / 25, 0, 30, 0)}) {
      EXPECT_EQ(parseTimestamp(localTimestamp(t)), t) << zone << " " << localTimestamp(t);
    }
  }
}

}  // namespace
}  // namespace zentrik
