// One named channel on a ChannelHub, as one side sees it. The host sets the handler that answers
// the application's calls and the application invokes methods on it; in the other direction the
// application sets a handler for the host's calls and the host invokes the application's methods.
// The hub must outlive its channels.
#pragma once

#include <memory>
#include <string>

#include "channels/channel_hub.h"

namespace zentrik {

class MethodChannel {
 public:
  MethodChannel(ChannelHub& hub, std::string name);
  // Removes the handlers this channel installed; answers still on their way to it are dropped.
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // The host's handler: answers every later call the application makes on the channel's name;
  // an empty handler removes this channel's.
  void setMethodCallHandler(ChannelHub::Handler handler);

  // The application's call of a host method. `onResult`, when given, gets the answer on the UI
  // thread while this channel lives.
  void invokeMethod(std::string method, Value arguments, ChannelHub::ResultHandler onResult = {});

  // The application's handler: answers every later call the host makes on the channel's name;
  // an empty handler removes this channel's.
  void setApplicationHandler(ChannelHub::Handler handler);

  // The host's call of an application method, answered like invokeMethod.
  void invokeApplication(std::string method, Value arguments,
                         ChannelHub::ResultHandler onResult = {});

 private:
  void setHandler(ChannelHub::End end, ChannelHub::Handler handler);
  void send(ChannelHub::End end, std::string method, Value arguments,
            ChannelHub::ResultHandler onResult);

  ChannelHub& hub_;
  std::string name_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zentrik
