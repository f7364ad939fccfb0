/*
 * Keeps blocking work off the UI thread and brings its outcome back as calls queued on a receiver
 * object. Each started body gets its own thread and a shared done flag, and the worker list,
 * guarded by the mutex, lets later starts and the destructor join those threads.
 */
#include "channels/ui_dispatcher.h"

#include <QMetaObject>

namespace zentrik {

UiTimer::UiTimer(QObject* parent, std::chrono::milliseconds delay, std::function<void()> fn)
    : timer_(std::make_unique<QTimer>()) {
  timer_->setSingleShot(true);
  timer_->moveToThread(parent->thread());
  // With `parent` as the context object, the call runs on its thread and is dropped if it is
  // destroyed first.
  QObject::connect(timer_.get(), &QTimer::timeout, parent, std::move(fn));
  timer_->start(delay);
}

UiTimer::~UiTimer() { cancel(); }

void UiTimer::cancel() {
  if (timer_) timer_->stop();
  timer_.reset();
}

bool UiTimer::pending() const { return timer_ && timer_->isActive(); }

UiDispatcher::UiDispatcher() : receiver_(std::make_unique<QObject>()) {}

UiDispatcher::~UiDispatcher() {
  std::vector<Worker> running;
  {
    // The lock covers only the swap; the joins below can last as long as the work does.
    std::lock_guard lock(mutex_);
    running.swap(workers_);
  }
  for (auto& worker : running) worker.thread.join();
  // The receiver goes last: answers queued by the joined threads are discarded with it.
  receiver_.reset();
}

void UiDispatcher::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(receiver_.get(), std::move(fn), Qt::QueuedConnection);
}

UiTimer UiDispatcher::singleShot(std::chrono::milliseconds delay, std::function<void()> fn) {
  return UiTimer(receiver_.get(), delay, std::move(fn));
}

void UiDispatcher::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  // Threads that have finished are joined as new ones start, so a long session keeps few.
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.done->load()) return false;
    // The flag is set as the thread's last step, so this join hardly waits.
    worker.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([body = std::move(body), done] {
                        body();
                        done->store(true);
                      }),
                      done});
}

}  // namespace zentrik
