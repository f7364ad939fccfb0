// A stand-in for the updater library the host loads from its own folder: it exports the
// updater's interface, records every call with its arguments, refuses the key on request, keeps
// the callbacks it is handed and calls them from a thread of its own when a test asks. Variants:
// ZKFAKE_REQUIRED_ONLY leaves out every optional export, ZKFAKE_NO_INIT the required init.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fake_updater_control.h"

// Turns each call of the updater's interface into a line of one shared log, and keeps registered
// callbacks by name so that the control functions at the end can fire them. The exports run on the
// caller's thread; a fired callback runs on a short-lived thread that is joined before the control
// returns. One mutex guards all the state between them. C linkage keeps the exported names
// unmangled, so a lookup by plain name finds them.
#define ZKFAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Callback = void (*)();
using CanShutdown = int (*)();

// Guards everything below. It isn't recursive and record() takes it, so a function that also needs
// the lock must call record() first; the other order would deadlock.
std::mutex mutex;
std::string log;
// Backs the pointer zkfake_updater_log returns, so lines recorded later can't move the text under
// its reader.
std::string logCopy;
bool refuseKey = false;
// Keyed by the part of the export's name between "set_" and "_callback", such as "update_skipped".
std::map<std::string, Callback> callbacks;
CanShutdown canShutdown = nullptr;

void record(const std::string& line) {
  std::lock_guard lock(mutex);
  log += line + "\n";
}

std::string text(const char* value) {
  return value ? value : "<null>";
}

// UTF-16 to UTF-8, so that the log shows what the host meant.
std::string text(const char16_t* value) {
  if (!value) return "<null>";
  std::string out;
  for (; *value; ++value) {
    uint32_t c = *value;
    // Joins a surrogate pair into one code point. Reading value[1] stays in bounds, since at worst
    // it is the terminating zero. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
    // below as F0 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && value[1] >= 0xDC00 && value[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(value[1]) - 0xDC00);
      ++value;
    }
    // The code point's size picks one to four bytes: the lead byte holds the top bits and each
    // following byte six more. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

ZKFAKE_EXPORT void win_sparkle_set_appcast_url(const char* url) {
  record("set_appcast_url(" + text(url) + ")");
}

// The attempt is logged even when the key is refused; 0 means refused, as the bridge's ensureReady
// reads it.
ZKFAKE_EXPORT int win_sparkle_set_eddsa_public_key(const char* key) {
  record("set_eddsa_public_key(" + text(key) + ")");
  std::lock_guard lock(mutex);
  return refuseKey ? 0 : 1;
}

ZKFAKE_EXPORT void win_sparkle_set_app_details(const char16_t* company, const char16_t* app,
                                               const char16_t* version) {
  record("set_app_details(" + text(company) + ", " + text(app) + ", " + text(version) + ")");
}

ZKFAKE_EXPORT void win_sparkle_set_app_build_version(const char16_t* build) {
  record("set_app_build_version(" + text(build) + ")");
}

ZKFAKE_EXPORT void win_sparkle_set_registry_path(const char* path) {
  record("set_registry_path(" + text(path) + ")");
}

ZKFAKE_EXPORT void win_sparkle_set_automatic_check_for_updates(int state) {
  record("set_automatic_check_for_updates(" + std::to_string(state) + ")");
}

#ifndef ZKFAKE_NO_INIT
ZKFAKE_EXPORT void win_sparkle_init() {
  record("init()");
}
#endif

#ifndef ZKFAKE_REQUIRED_ONLY
namespace {
// Registering a name again replaces its callback, and a null one counts as none when fired.
void keep(const char* name, Callback callback) {
  record(std::string("set_") + name + "_callback()");
  std::lock_guard lock(mutex);
  callbacks[name] = callback;
}

}  // namespace

// Kept apart from the map because this callback returns an answer.
ZKFAKE_EXPORT void win_sparkle_set_can_shutdown_callback(CanShutdown callback) {
  record("set_can_shutdown_callback()");
  std::lock_guard lock(mutex);
  canShutdown = callback;
}
ZKFAKE_EXPORT void win_sparkle_set_shutdown_request_callback(Callback callback) {
  keep("shutdown_request", callback);
}
ZKFAKE_EXPORT void win_sparkle_set_did_not_find_update_callback(Callback callback) {
  keep("did_not_find_update", callback);
}
ZKFAKE_EXPORT void win_sparkle_set_update_cancelled_callback(Callback callback) {
  keep("update_cancelled", callback);
}
ZKFAKE_EXPORT void win_sparkle_set_update_skipped_callback(Callback callback) {
  keep("update_skipped", callback);
}
ZKFAKE_EXPORT void win_sparkle_set_update_postponed_callback(Callback callback) {
  keep("update_postponed", callback);
}
ZKFAKE_EXPORT void win_sparkle_set_update_dismissed_callback(Callback callback) {
  keep("update_dismissed", callback);
}
ZKFAKE_EXPORT void win_sparkle_set_error_callback(Callback callback) {
  keep("error", callback);
}
ZKFAKE_EXPORT void win_sparkle_check_update_with_ui() {
  record("check_update_with_ui()");
}
ZKFAKE_EXPORT void win_sparkle_check_update_without_ui() {
  record("check_update_without_ui()");
}
ZKFAKE_EXPORT void win_sparkle_cleanup() {
  record("cleanup()");
}
#endif

ZKFAKE_EXPORT void zkfake_updater_reset(void) {
  std::lock_guard lock(mutex);
  log.clear();
  refuseKey = false;
  callbacks.clear();
  canShutdown = nullptr;
}

ZKFAKE_EXPORT const char* zkfake_updater_log(void) {
  std::lock_guard lock(mutex);
  logCopy = log;
  return logCopy.c_str();
}

ZKFAKE_EXPORT void zkfake_updater_refuse_key(int refuse) {
  std::lock_guard lock(mutex);
  refuseKey = refuse != 0;
}

// An unknown name, or one whose export was never called, finds nothing and gives -1.
ZKFAKE_EXPORT int zkfake_updater_fire(const char* name) {
  const std::string which = text(name);
  Callback callback = nullptr;
  CanShutdown ask = nullptr;
  {
    // Only the pointer is copied under the lock. The callback runs after its release, so it could
    // call back into these exports without deadlock.
    std::lock_guard lock(mutex);
    if (which == "can_shutdown") {
      ask = canShutdown;
    } else if (auto found = callbacks.find(which); found != callbacks.end()) {
      callback = found->second;
    }
  }
  if (!callback && !ask) return -1;
  int answer = 1;
  // Joining at once keeps the captured locals alive for the thread and makes its answer readable
  // here. The bridge's callbacks only queue their work, so the join doesn't wait for the UI thread
  // to act.
  std::thread([&] {
    if (ask) {
      answer = ask();
    } else {
      callback();
    }
  }).join();
  return answer;
}
