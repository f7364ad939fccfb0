// Downloads for real in the application's tests: a development build over a data folder of the
// test's own that downloads its components (slim, so its store's pack folder holds only the
// built-in manifest and every pack file is missing) or runs the build's small pack, the scripted
// HTTPS download server of the components tests as its download server, a real local engine host
// for the plan previews, and the container's download controller trusting that server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "component_store.h"
#include "download_server.h"
#include "engine_host_support.h"
#include "state/downloads/download_controller.h"
#include "state/host/app_container.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"

namespace zentrik::testing {

class DownloadFixture {
 public:
  enum class Pack { slim, small };

  explicit DownloadFixture(Pack pack = Pack::slim) : server_(certs_.path()) {
    std::map<std::string, std::string> knobs = {{"ZENTRIK_COMPONENTS_URL", server_.baseUrl()}};
    std::optional<std::string> workloads = smallPackDir();
    if (pack == Pack::slim) {
      knobs["ZENTRIK_SLIM"] = "1";
      workloads = ensureStorePack(data_.path());
    }
    auto env = devEnv(data_.path(), workloads, knobs);
    app_ = std::make_unique<AppContainer>(env, std::make_shared<LocalEngineHost>(env, buildBin()),
                                          nullptr);
    FetcherSettings settings;
    settings.pause = std::chrono::milliseconds(10);
    settings.idleLimit = 2;
    settings.http.caFile = server_.caFile();
    settings.freeBytes = [](const std::string&) { return std::nullopt; };
    downloads_ = &app_->make<DownloadController>(settings);
  }

  AppContainer& app() { return *app_; }
  DownloadController& downloads() { return *downloads_; }
  DownloadServer& server() { return server_; }
  const std::string& dataDir() const { return data_.path(); }
  ComponentStore store() const { return ComponentStore::builtIn(data_.path()); }

  // A missing set of one pack file per object, at <pack folder>/w<i>/model.onnx, each object
  // served as `script` says.
  MissingSet serve(const std::vector<TestObject>& objects, const std::vector<Answer>& script = {}) {
    MissingSet missing;
    for (size_t i = 0; i < objects.size(); ++i) {
      server_.add(objects[i], script);
      missing.files.push_back(
          {store().packDir() + "/w" + std::to_string(i) + "/model.onnx", objects[i].component});
    }
    return missing;
  }

  // Waits until the download has ended (at most a minute).
  bool awaitEnd() {
    return pumpUntil([this] { return downloads_->get().phase != DownloadPhase::downloading; },
                     std::chrono::minutes(1));
  }

 private:
  TempDir certs_;
  TempDir data_;
  DownloadServer server_;
  std::unique_ptr<AppContainer> app_;
  DownloadController* downloads_ = nullptr;
};

}  // namespace zentrik::testing
