#include "channels/method_channel.h"

#include <utility>

namespace zentrik {

MethodChannel::MethodChannel(ChannelHub& hub, std::string name)
    : hub_(hub), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  hub_.removeHandler(name_, this);
}

void MethodChannel::setMethodCallHandler(ChannelHub::Handler handler) {
  if (handler) {
    hub_.setHandler(name_, this, std::move(handler));
  } else {
    hub_.removeHandler(name_, this);
  }
}

void MethodChannel::invokeMethod(std::string method, Value arguments,
                                 ChannelHub::ResultHandler onResult) {
  std::weak_ptr<bool> alive = alive_;
  hub_.send(name_, MethodCall{std::move(method), std::move(arguments)},
            [alive, onResult = std::move(onResult)](const MethodResult& result) {
              if (onResult && !alive.expired()) onResult(result);
            });
}

}  // namespace zentrik
