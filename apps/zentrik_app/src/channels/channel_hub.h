// The named method channels of one process ("zentrik/window", "zentrik/updater"). A channel has
// two ends: the host installs the handlers that answer the application's calls, and the
// application may install handlers that answer the host's calls on the same name (the updater's
// "sessionClosed"). Every call is queued onto the thread that made the hub (the UI thread) and
// runs the handler of the called end there after the current event; the answer is queued again
// before it reaches the caller. An end without a handler when the call runs answers
// not-implemented. Handlers and callers reach the hub through MethodChannel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "channels/method_call.h"
#include "channels/ui_dispatcher.h"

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

  // The end of a channel that a handler answers for.
  enum class End { host, application };
  using Key = std::pair<std::string, End>;

  // Installs `handler` for `name` at `end` on behalf of `owner`, replacing the handler there.
  void setHandler(const std::string& name, End end, const void* owner, Handler handler);
  // Removes the handler of `name` at `end` when `owner` installed it.
  void removeHandler(const std::string& name, End end, const void* owner);
  // Queues `call` for the handler of `name` at `end`; `onResult` gets the answer on the UI
  // thread.
  void send(const std::string& name, End end, MethodCall call, ResultHandler onResult);
  MethodResult answer(const Key& key, const MethodCall& call) const;

  struct Entry {
    const void* owner;
    std::shared_ptr<const Handler> handler;
  };
  // Declared first, so it goes last: queued calls die with its receiver.
  UiDispatcher dispatcher_;
  std::map<Key, Entry> handlers_;
};

}  // namespace zentrik
