/*
 * Keeps one handler per pair of name and end, and answers each call in two posted steps: the first
 * looks the handler up and runs it, the second hands the result to the caller. Because the lookup
 * waits for the first step, a handler set after send but before that step still answers.
 */
#include "channels/channel_hub.h"

#include <exception>
#include <utility>

namespace zentrik {

void ChannelHub::setHandler(const std::string& name, End end, const void* owner, Handler handler) {
  handlers_[Key(name, end)] = Entry{owner, std::make_shared<const Handler>(std::move(handler))};
}

void ChannelHub::removeHandler(const std::string& name, End end, const void* owner) {
  const auto found = handlers_.find(Key(name, end));
  // When a second channel has replaced the handler, the first one's removal finds another owner
  // and leaves the newer handler in place.
  if (found != handlers_.end() && found->second.owner == owner) handlers_.erase(found);
}

void ChannelHub::send(const std::string& name, End end, MethodCall call, ResultHandler onResult) {
  dispatcher_.post(
      [this, key = Key(name, end), call = std::move(call), onResult = std::move(onResult)] {
        MethodResult result = answer(key, call);
        dispatcher_.post([onResult, result = std::move(result)] {
          if (onResult) onResult(result);
        });
      });
}

MethodResult ChannelHub::answer(const Key& key, const MethodCall& call) const {
  const auto found = handlers_.find(key);
  if (found == handlers_.end()) return MethodResult::notImplemented();
  // Kept alive while it runs, also when it replaces or removes itself.
  const std::shared_ptr<const Handler> handler = found->second.handler;
  try {
    return (*handler)(call);
  } catch (const std::exception& error) {
    return MethodResult::error("handler_failed", error.what());
  }
}

}  // namespace zentrik
