#include "channels/channel_hub.h"

#include <exception>
#include <utility>

namespace zentrik {

void ChannelHub::setHandler(const std::string& name, const void* owner, Handler handler) {
  handlers_[name] = Entry{owner, std::make_shared<const Handler>(std::move(handler))};
}

void ChannelHub::removeHandler(const std::string& name, const void* owner) {
  const auto found = handlers_.find(name);
  if (found != handlers_.end() && found->second.owner == owner) handlers_.erase(found);
}

void ChannelHub::send(const std::string& name, MethodCall call, ResultHandler onResult) {
  dispatcher_.post([this, name, call = std::move(call), onResult = std::move(onResult)] {
    MethodResult result = answer(name, call);
    dispatcher_.post([onResult, result = std::move(result)] {
      if (onResult) onResult(result);
    });
  });
}

MethodResult ChannelHub::answer(const std::string& name, const MethodCall& call) const {
  const auto found = handlers_.find(name);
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
