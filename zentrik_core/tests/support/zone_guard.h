// Sets the time zone (TZ) for the life of a guard and puts the former value back, so that a
// test can read local times under zones of its choice.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zentrik::testing {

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
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zentrik::testing
