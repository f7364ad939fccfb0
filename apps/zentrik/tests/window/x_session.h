// What the window tests do to the X server from outside, as a user and a window manager would:
// xdotool for finding, measuring, focusing and typing, and an xcb connection of the test's own
// for window properties and the close message.
#pragma once

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace zentrik::testing {

using namespace std::chrono_literals;

// How long a test waits for the window to reach a state.
inline constexpr std::chrono::seconds kWait(20);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << " at (" << g.x << ", " << g.y << ")";
}

// Retries `probe` every 50 ms until it gives a value or `kWait` has passed.
template <class T>
std::optional<T> poll(const std::function<std::optional<T>()>& probe) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    if (auto value = probe()) return value;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

inline ProgramRun xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, "", {}, 30s);
}

// The number after `label` in xdotool's report, up to the first character not a digit (at most
// ten digits: a window id).
inline std::optional<std::int64_t> numberAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + label.size();
  std::int64_t value = 0;
  std::size_t digits = 0;
  while (pos < text.size() && digits < 10 && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The place and size in "Position: X,Y (screen: 0)" and "Geometry: WxH", what `xdotool
// getwindowgeometry` prints.
inline std::optional<Geometry> geometryIn(const std::string& out) {
  const auto position = out.find("Position: ");
  const auto size = out.find("Geometry: ");
  if (position == std::string::npos || size == std::string::npos) return std::nullopt;
  const std::string positionText = out.substr(position);
  const std::string sizeText = out.substr(size);
  const auto x = numberAfter(positionText, "Position: ");
  const auto y = numberAfter(positionText, ",");
  const auto width = numberAfter(sizeText, "Geometry: ");
  const auto height = numberAfter(sizeText, "x");
  if (!x || !y || !width || !height) return std::nullopt;
  return Geometry{int(*x), int(*y), int(*width), int(*height)};
}

inline std::optional<Geometry> geometryOf(std::uint32_t window) {
  const ProgramRun run = xdotool({"getwindowgeometry", std::to_string(window)});
  if (run.exitCode != 0) return std::nullopt;
  return geometryIn(run.out);
}

// A connection of the test's own to its X server, for what xdotool does not offer.
class XConnection {
 public:
  XConnection() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~XConnection() { xcb_disconnect(connection_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool ok() const { return xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t* get() const { return connection_; }

  xcb_atom_t atom(const char* name) const {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply == nullptr ? xcb_atom_t{XCB_ATOM_NONE} : reply->atom;
    std::free(reply);
    return value;
  }

  // A property of 32-bit items (at most 64 of them); empty when the window has none.
  std::vector<std::uint32_t> property32(std::uint32_t window, const char* name) const {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_ATOM_ANY, 0, 64),
        nullptr);
    std::vector<std::uint32_t> items;
    if (reply != nullptr && reply->format == 32) {
      const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      items.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return items;
  }

 private:
  xcb_connection_t* connection_;
};

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW.
inline void requestClose(std::uint32_t window) {
  const XConnection x;
  ASSERT_TRUE(x.ok());
  xcb_connection_t* connection = x.get();
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = x.atom("WM_PROTOCOLS");
  event.data.data32[0] = x.atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so the server has taken it before the connection goes.
  xcb_generic_error_t* error = xcb_request_check(
      connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                         reinterpret_cast<const char*>(&event)));
  EXPECT_EQ(error, nullptr);
  std::free(error);
}

// Retries `probe` every 50 ms until it gives a value or `limit` has passed.
template <class T>
std::optional<T> pollFor(std::chrono::milliseconds limit,
                         const std::function<std::optional<T>()>& probe) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto value = probe()) return value;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// The visible main window of the application `app`, once it has one (within a minute).
inline std::optional<std::uint32_t> windowOf(const ChildProcess& app) {
  return pollFor<std::uint32_t>(60s, [&app]() -> std::optional<std::uint32_t> {
    const ProgramRun run = xdotool(
        {"search", "--onlyvisible", "--pid", std::to_string(app.pid()), "--name", "^Zentrik"});
    const auto id = numberAfter(run.out, "");
    if (!id) return std::nullopt;
    return static_cast<std::uint32_t>(*id);
  });
}

// The window's title.
inline std::string titleOf(std::uint32_t window) {
  std::string title = xdotool({"getwindowname", std::to_string(window)}).out;
  if (!title.empty() && title.back() == '\n') title.pop_back();
  return title;
}

// Focuses `window` and presses the keys `names` one after the other, as a user types them.
inline void keys(std::uint32_t window, const std::vector<std::string>& names) {
  ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(window)}).exitCode, 0);
  for (const std::string& name : names) {
    ASSERT_EQ(xdotool({"key", name}).exitCode, 0) << name;
    std::this_thread::sleep_for(60ms);
  }
}

}  // namespace zentrik::testing
