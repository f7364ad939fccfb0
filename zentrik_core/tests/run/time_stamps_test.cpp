#include "run/time_stamps.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrik {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the former value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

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
    ZoneGuard zone(c.zone);
    EXPECT_EQ(localTimestamp(c.t), c.stamp) << c.zone;
    EXPECT_EQ(fileStamp(c.t), c.file) << c.zone;
  }
}

}  // namespace
}  // namespace zentrik
