// One named channel on a ChannelHub, as one side sees it: the host sets the handler, the
// application invokes methods. The hub must outlive its channels.
#pragma once

#include <memory>
#include <string>

#include "channels/channel_hub.h"

namespace zentrik {

class MethodChannel {
 public:
  MethodChannel(ChannelHub& hub, std::string name);
  // Removes the handler this channel installed; answers still on their way to it are dropped.
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Answers every later call on the channel's name; an empty handler removes this channel's.
  void setMethodCallHandler(ChannelHub::Handler handler);

  // Queues a call; `onResult`, when given, gets the answer on the UI thread while this channel
  // lives.
  void invokeMethod(std::string method, Value arguments, ChannelHub::ResultHandler onResult = {});

 private:
  ChannelHub& hub_;
  std::string name_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zentrik
