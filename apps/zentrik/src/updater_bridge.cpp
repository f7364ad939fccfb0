#include "updater_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringDecoder>

#include <atomic>
#include <thread>
#include <utility>

namespace zentrik {

namespace {

using SetText = void (*)(const char*);
using SetKey = int (*)(const char*);
using SetDetails = void (*)(const char16_t*, const char16_t*, const char16_t*);
using SetWideText = void (*)(const char16_t*);
using SetFlag = void (*)(int);
using Call = void (*)();
using Callback = void (*)();
using CanShutdown = int (*)();
using SetCallback = void (*)(Callback);
using SetCanShutdown = void (*)(CanShutdown);

// Whether a bridge lives to take the callbacks' calls: set by its constructor, cleared first
// thing by its destructor. Read on the library's threads.
std::atomic<bool> gWindowAlive{false};
// The bridge the flag speaks for; a call posted for an earlier bridge finds another number.
std::atomic<unsigned> gGeneration{0};
// Callbacks between their look at the flag and their post; the destructor waits for none left.
std::atomic<int> gPosting{0};
// The bridge of the process and its number; touched on the UI thread only.
UpdaterBridge* gBridge = nullptr;
unsigned gBridgeGeneration = 0;

void postToBridge(void (UpdaterBridge::*action)()) {
  ++gPosting;
  if (gWindowAlive.load()) {
    const unsigned generation = gGeneration.load();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [action, generation] {
          if (gBridge && gBridgeGeneration == generation) (gBridge->*action)();
        },
        Qt::QueuedConnection);
  }
  --gPosting;
}

// The updater may always shut the application down.
int sparkleCanShutdown() {
  return 1;
}
void onSparkleShutdownRequest() {
  postToBridge(&UpdaterBridge::closeWindow);
}
void onSparkleSessionEnded() {
  postToBridge(&UpdaterBridge::notifySessionClosed);
}

// The member `key` when it is a text, else "".
std::string argString(const Value& arguments, const char* key) {
  const Value* value = arguments.find(key);
  const std::string* text = value ? value->getIf<std::string>() : nullptr;
  return text ? *text : std::string();
}

// UTF-16 of a UTF-8 text; an ill-formed text gives the empty one.
std::u16string utf16Of(const std::string& text) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder.decode(QByteArrayView(text.data(), qsizetype(text.size())));
  if (decoder.hasError()) return {};
  return decoded.toStdU16String();
}

template <class F>
F exportOf(const NativeLibrary& library, const char* name) {
  return reinterpret_cast<F>(library.find(name));
}

}  // namespace

UpdaterBridge::UpdaterBridge(ChannelHub& hub, std::string libraryFolder,
                             std::function<void()> closeWindow)
    : channel_(hub, "zentrik/updater"),
      libraryFolder_(std::move(libraryFolder)),
      closeWindow_(std::move(closeWindow)) {
  gBridge = this;
  gBridgeGeneration = ++gGeneration;
  gWindowAlive.store(true);
  channel_.setMethodCallHandler([this](const MethodCall& call) { return handleCall(call); });
}

UpdaterBridge::~UpdaterBridge() {
  gWindowAlive.store(false);
  // A callback that saw the flag set is about to post; the post itself never blocks.
  while (gPosting.load() > 0) std::this_thread::yield();
  gBridge = nullptr;
  if (ready_) {
    if (auto cleanup = exportOf<Call>(*library_, "win_sparkle_cleanup")) cleanup();
  }
}

void UpdaterBridge::notifySessionClosed() {
  channel_.invokeApplication("sessionClosed", Value());
}

void UpdaterBridge::closeWindow() {
  if (closeWindow_) closeWindow_();
}

MethodResult UpdaterBridge::handleCall(const MethodCall& call) {
  if (call.method != "check" || !call.arguments.isMap()) return MethodResult::notImplemented();
  if (!ensureReady(call.arguments))
    return MethodResult::error("unavailable", "no updater in this build");
  const Value* manual = call.arguments.find("manual");
  const bool withUi = manual && manual->isBool() && *manual->getIf<bool>();
  if (auto check = exportOf<Call>(*library_, withUi ? "win_sparkle_check_update_with_ui"
                                                    : "win_sparkle_check_update_without_ui"))
    check();
  return MethodResult::success();
}

bool UpdaterBridge::ensureReady(const Value& arguments) {
  if (ready_) return true;
  library_ = NativeLibrary::load(libraryFolder_ + "/" + kLibraryName);
  if (!library_) return false;
  const std::string feed = argString(arguments, "feed");
  const std::string key = argString(arguments, "key");
  const std::u16string version = utf16Of(argString(arguments, "version"));

  const NativeLibrary& lib = *library_;
  const auto setAppcastUrl = exportOf<SetText>(lib, "win_sparkle_set_appcast_url");
  const auto setKey = exportOf<SetKey>(lib, "win_sparkle_set_eddsa_public_key");
  const auto setDetails = exportOf<SetDetails>(lib, "win_sparkle_set_app_details");
  const auto setBuild = exportOf<SetWideText>(lib, "win_sparkle_set_app_build_version");
  const auto setRegistryPath = exportOf<SetText>(lib, "win_sparkle_set_registry_path");
  const auto setAutomatic = exportOf<SetFlag>(lib, "win_sparkle_set_automatic_check_for_updates");
  const auto init = exportOf<Call>(lib, "win_sparkle_init");
  if (!setAppcastUrl || !setKey || !setDetails || !setBuild || !setRegistryPath || !setAutomatic ||
      !init)
    return false;

  setAppcastUrl(feed.c_str());
  if (setKey(key.c_str()) == 0) return false;
  setDetails(u"Brevant Foundry", u"Zentrik", version.c_str());
  setBuild(version.c_str());
  setRegistryPath("Software\\Zentrik\\WinSparkle");
  setAutomatic(0);
  if (auto set = exportOf<SetCanShutdown>(lib, "win_sparkle_set_can_shutdown_callback"))
    set(sparkleCanShutdown);
  if (auto set = exportOf<SetCallback>(lib, "win_sparkle_set_shutdown_request_callback"))
    set(onSparkleShutdownRequest);
  for (const char* name :
       {"win_sparkle_set_did_not_find_update_callback", "win_sparkle_set_update_cancelled_callback",
        "win_sparkle_set_update_skipped_callback", "win_sparkle_set_update_postponed_callback",
        "win_sparkle_set_update_dismissed_callback", "win_sparkle_set_error_callback"}) {
    if (auto set = exportOf<SetCallback>(lib, name)) set(onSparkleSessionEnded);
  }
  init();
  ready_ = true;
  return true;
}

}  // namespace zentrik
