// Holds the window's first placement back until the content has been measured and either the
// plan preview has arrived or a second has passed since the window was prepared, then places it
// exactly once.
#pragma once

#include <QTimer>

#include <functional>

namespace zentrik {

class ShowGate {
 public:
  // Starts the one-second timer; `show` runs at most once, on the UI thread.
  explicit ShowGate(std::function<void()> show);
  ShowGate(const ShowGate&) = delete;
  ShowGate& operator=(const ShowGate&) = delete;

  // A content size was reported; `planLoaded` once true stays true.
  void sized(bool planLoaded);

  bool shown() const { return shown_; }

 private:
  void maybe();

  std::function<void()> show_;
  QTimer timer_;
  bool contentSized_ = false;
  bool planLoaded_ = false;
  bool timedOut_ = false;
  bool shown_ = false;
};

}  // namespace zentrik
