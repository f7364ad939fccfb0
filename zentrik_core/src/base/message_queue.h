// A first-in first-out queue of messages between threads, which the receiving side may close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace zentrik {

template <class T>
class MessageQueue {
 public:
  // Adds `message` at the end; false (and the message is dropped) once the queue is closed.
  bool push(T message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(message));
    }
    ready_.notify_all();
    return true;
  }

  // The first message, waiting for one; none once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return takeFront();
  }

  // The first message that `wanted` accepts, removed from the queue while the messages before
  // it stay in their places; none when no such message came within `timeout`.
  std::optional<T> takeFirst(const std::function<bool(const T&)>& wanted,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    ready_.wait_for(lock, timeout, [&] {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (wanted(*it)) {
          found = std::move(*it);
          items_.erase(it);
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  // Refuses every later push and wakes every waiter; messages already queued can still be taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> takeFront() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> front(std::move(items_.front()));
    items_.pop_front();
    return front;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zentrik
