// Whether results are shared and whether the current terms are accepted, derived from the
// settings on every change; and the three things done about it: turning sharing on and off,
// recording acceptance of the terms, and uploading the queued result submissions. UI thread
// only; the upload runs on a thread of its own.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "http.h"
#include "state/base/observable.h"
#include "state/base/subscription.h"

namespace zentrik {

class AppContainer;

// Has no equality on purpose: a new value with the same two truths is still news to watchers
// (a flush that sent something replaces it so that screens showing the sharing state rebuild).
struct ShareState {
  // The setting share_results is exactly true (a missing key gives the default true; the text
  // "true" counts as off).
  bool shareResults = true;
  // The setting terms_accepted is the current terms version.
  bool termsAccepted = false;
};

class ShareController {
 public:
  // Uploads trust the CA file of `http`, the system's store by default.
  explicit ShareController(AppContainer& app, HttpClientOptions http = {});

  const ShareState& get() const { return state_.get(); }
  Observable<ShareState>& state() { return state_; }

  // On the UI thread, once the work of a call is over.
  using Done = std::function<void()>;
  using Sent = std::function<void(int sent)>;
  using Failed = std::function<void(std::exception_ptr)>;

  // Writes share_results; turning it on then uploads what is queued (onDone after the upload),
  // turning it off uploads nothing and leaves the queue as it is (onDone after the write). A
  // failed write throws here, before anything else happens.
  void setEnabled(bool enabled, Done onDone = {});

  // Records the current terms version as accepted, then share_results true (two writes, in that
  // order), then uploads what is queued; onDone after the upload. A failed write throws here.
  void accept(Done onDone = {});

  // One upload pass of the outbox on a background thread; `onSent` gets the number of
  // submissions sent. When some were sent, the state is replaced by an equal copy first. A
  // run-time failure escaping the pass (a refused endpoint, a file-system failure) prints
  // "upload: " and its text on standard output and counts as 0 sent. Any other exception, a
  // program error, goes to `onError`, and is rethrown on the UI thread when there is none. An
  // upload pass already running elsewhere in the process answers at once with nothing sent.
  void flushQueue(Sent onSent = {}, Failed onError = {});

 private:
  AppContainer& app_;
  HttpClientOptions http_;
  Observable<ShareState> state_;
  Subscription settings_;
};

}  // namespace zentrik
