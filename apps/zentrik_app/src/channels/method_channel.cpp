/*
 * Maps the host's and the application's side onto the two ends of the hub, so that both directions
 * share one path for setting handlers and one for calls. The channel's own address marks the
 * handlers it installs.
 */
#include "channels/method_channel.h"

#include <utility>

namespace zentrik {

MethodChannel::MethodChannel(ChannelHub& hub, std::string name)
    : hub_(hub), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  hub_.removeHandler(name_, ChannelHub::End::host, this);
  hub_.removeHandler(name_, ChannelHub::End::application, this);
}

void MethodChannel::setMethodCallHandler(ChannelHub::Handler handler) {
  setHandler(ChannelHub::End::host, std::move(handler));
}

void MethodChannel::invokeMethod(std::string method, Value arguments,
                                 ChannelHub::ResultHandler onResult) {
  send(ChannelHub::End::host, std::move(method), std::move(arguments), std::move(onResult));
}

void MethodChannel::setApplicationHandler(ChannelHub::Handler handler) {
  setHandler(ChannelHub::End::application, std::move(handler));
}

void MethodChannel::invokeApplication(std::string method, Value arguments,
                                      ChannelHub::ResultHandler onResult) {
  send(ChannelHub::End::application, std::move(method), std::move(arguments), std::move(onResult));
}

void MethodChannel::setHandler(ChannelHub::End end, ChannelHub::Handler handler) {
  // An empty function is kept out of the hub: calling it would throw std::bad_function_call, and
  // the caller would get "handler_failed" instead of not-implemented.
  if (handler) {
    hub_.setHandler(name_, end, this, std::move(handler));
  } else {
    hub_.removeHandler(name_, end, this);
  }
}

void MethodChannel::send(ChannelHub::End end, std::string method, Value arguments,
                         ChannelHub::ResultHandler onResult) {
  // The channel holds the one strong reference, so this weak one expires with it. The queued call
  // still runs its handler after that; just the answer is dropped.
  std::weak_ptr<bool> alive = alive_;
  hub_.send(name_, end, MethodCall{std::move(method), std::move(arguments)},
            [alive, onResult = std::move(onResult)](const MethodResult& result) {
              if (onResult && !alive.expired()) onResult(result);
            });
}

}  // namespace zentrik
