// The named method channels of one process ("zentrik/window", "zentrik/updater"): the host
// installs handlers, the application calls them. Every call is queued onto the thread that made
// the hub (the UI thread) and runs its channel's handler there after the current event; the
// answer is queued again before it reaches the caller. A channel without a handler when the call
// runs answers not-implemented. Handlers and callers reach the hub through MethodChannel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "channels/method_call.h"
#include "state/ui_dispatcher.h"

namespace zentrik {

class ChannelHub {
 public:
  // Answers one call; runs on the UI thread. A handler that throws answers the error
  // "handler_failed" with the exception's text.
  using Handler = std::function<MethodResult(const MethodCall&)>;
  using ResultHandler = std::function<void(const MethodResult&)>;

  ChannelHub() = default;
  // Calls and answers still queued are dropped.
  ~ChannelHub() = default;
  ChannelHub(const ChannelHub&) = delete;
  ChannelHub& operator=(const ChannelHub&) = delete;

 private:
  friend class MethodChannel;

  // Installs `handler` for `name` on behalf of `owner`, replacing the handler there.
  void setHandler(const std::string& name, const void* owner, Handler handler);
  // Removes the handler of `name` when `owner` installed it.
  void removeHandler(const std::string& name, const void* owner);
  // Queues `call` for `name`; `onResult` gets the answer on the UI thread.
  void send(const std::string& name, MethodCall call, ResultHandler onResult);
  MethodResult answer(const std::string& name, const MethodCall& call) const;

  struct Entry {
    const void* owner;
    std::shared_ptr<const Handler> handler;
  };
  // Declared first, so it goes last: queued calls die with its receiver.
  UiDispatcher dispatcher_;
  std::map<std::string, Entry> handlers_;
};

}  // namespace zentrik
