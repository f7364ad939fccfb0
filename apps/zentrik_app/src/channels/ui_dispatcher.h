// The bridge between the UI thread, which owns all state and never blocks, and the threads that
// do blocking work. Work handed to `run` goes to a thread of its own; its value or exception
// comes back as a queued call on the UI thread, in the order the work finished. Calls posted
// after the dispatcher is gone are dropped with its receiver.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zentrik {

// A single-shot timer on the UI thread; dropping the handle (or `cancel`) keeps it from firing.
class UiTimer {
 public:
  UiTimer() = default;
  UiTimer(QObject* parent, std::chrono::milliseconds delay, std::function<void()> fn);
  UiTimer(UiTimer&&) noexcept = default;
  UiTimer& operator=(UiTimer&&) noexcept = default;
  ~UiTimer();
  void cancel();
  bool pending() const;

 private:
  std::unique_ptr<QTimer> timer_;
};

class UiDispatcher {
 public:
  UiDispatcher();
  ~UiDispatcher();  // waits for the work still running; its answers are dropped
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

  // Runs `fn` on the UI thread after the current event; callable from any thread.
  void post(std::function<void()> fn);

  // Runs `work` on a background thread, then `onValue(result)` (or `onValue()` for void work)
  // or `onError(exception)` on the UI thread.
  template <class Work, class OnValue, class OnError>
  void run(Work work, OnValue onValue, OnError onError) {
    using R = std::invoke_result_t<Work&>;
    start([this, work = std::move(work), onValue = std::move(onValue),
           onError = std::move(onError)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          post([onValue = std::move(onValue)]() mutable { onValue(); });
        } else {
          auto value = std::make_shared<R>(work());
          post([onValue = std::move(onValue), value]() mutable { onValue(std::move(*value)); });
        }
      } catch (...) {
        post([onError = std::move(onError), error = std::current_exception()]() mutable {
          onError(error);
        });
      }
    });
  }

  // Runs `fn` on the UI thread once `delay` has passed, unless the handle is dropped first.
  [[nodiscard]] UiTimer singleShot(std::chrono::milliseconds delay, std::function<void()> fn);

  // The object that UI-thread calls are queued on.
  QObject* receiver() const { return receiver_.get(); }

 private:
  void start(std::function<void()> body);

  std::unique_ptr<QObject> receiver_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace zentrik
