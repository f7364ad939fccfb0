// The local engine host of a slim development build over a fresh component store: the pack
// folder holds only the built-in manifest, so every pack file still has to be downloaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/errors.h"
#include "component_store.h"
#include "engine_host_support.h"
#include "file_lock.h"
#include "probe_process.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::Awaited;
using testing::failureText;
using testing::RunAnswers;
using testing::shortQuickRun;
using testing::TempDir;

class SlimEngineHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    packDir_ = ensureStorePack(data_.path());
    // A worker that only notes that it was started: no run here may get that far.
    marker_ = scratch_.file("worker-started");
    worker_ = scratch_.file("worker");
    testing::writeBytes(worker_, "#!/bin/sh\ntouch '" + marker_ + "'\n");
    fs::permissions(worker_, fs::perms::owner_all);
  }

  std::unique_ptr<LocalEngineHost> host(std::optional<std::string> worker = std::nullopt) {
    return std::make_unique<LocalEngineHost>(
        testing::devEnv(data_.path(), packDir_,
                        {{"ZENTRIK_SLIM", "1"}, {"ZENTRIK_WORKER", worker.value_or(worker_)}}));
  }

  std::string lockPath() const { return ComponentStore::builtIn(data_.path()).lockPath(); }

  // Whether this process can take the store lock now (released again at once).
  bool lockFree() const {
    std::optional<StoreLock> lock = StoreLock::tryAcquire(lockPath());
    if (!lock) return false;
    lock->release();
    return true;
  }

  TempDir data_;
  TempDir scratch_;
  std::string packDir_;
  std::string marker_;
  std::string worker_;
};

TEST_F(SlimEngineHostTest, PreviewListsThePackFilesStillMissing) {
  RunConfig config = shortQuickRun();
  config.workloads.reset();
  auto engine = host();
  Awaited<Preview> preview;
  engine->preview(config, preview.onValue(), preview.onError());
  ASSERT_TRUE(preview.await());
  ASSERT_FALSE(preview.failure) << failureText(preview.failure);
  ASSERT_FALSE(preview.value->steps.empty());
  ASSERT_TRUE(preview.value->missing.has_value());
  const MissingSet& missing = *preview.value->missing;
  EXPECT_FALSE(missing.isEmpty());
  EXPECT_FALSE(preview.value->restart);
  std::set<std::string> workloadsMissing;
  for (const MissingFile& file : missing.files) {
    EXPECT_EQ(file.path.rfind(packDir_ + "/", 0), 0u) << file.path;
    EXPECT_FALSE(fs::exists(file.path)) << file.path;
    workloadsMissing.insert(fs::relative(file.path, packDir_).begin()->string());
  }
  // Every planned workload lacks its files.
  for (const Json& step : preview.value->steps)
    EXPECT_TRUE(workloadsMissing.count(step.at("workload").get<std::string>()))
        << step.at("workload");
  EXPECT_GT(missing.downloadBytes(), 0);
}

TEST_F(SlimEngineHostTest, ARunFailsBeforeAnyWorkerWithTheStoreLockHeldOrFreeOrNoWorker) {
  struct Case {
    const char* name;
    bool childHoldsLock;
    bool workerExists;
    const char* failure;  // the failure's class name
    std::string text;
  };
  const Case cases[] = {
      {"the lock held by another process: busy", true, true, "FetchBusy",
       "A benchmark or another download is using the Zentrik files. Try again when it "
       "finishes."},
      {"the lock free: the components are missing", false, true, "MissingComponents",
       "files this run needs have not been downloaded"},
      {"no worker program", false, false, "StateError",
       "measurement worker missing (ZENTRIK_WORKER) not found in " +
           fs::absolute(scratch_.path()).string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ProbeProcess> holder;
    if (c.childHoldsLock) {
      holder.emplace(std::vector<std::string>{"store-lock", lockPath()});
      ASSERT_TRUE(holder->started());
      ASSERT_EQ(holder->readLine(), "held");
    }
    auto engine =
        host(c.workerExists ? std::nullopt : std::optional<std::string>(scratch_.file("missing")));
    RunAnswers run;
    run.start(*engine, shortQuickRun());
    ASSERT_TRUE(run.await());
    ASSERT_TRUE(run.failure);
    try {
      std::rethrow_exception(run.failure);
    } catch (const ZentrikError& error) {
      EXPECT_STREQ(error.className(), c.failure);
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
    EXPECT_TRUE(run.events.empty());
    EXPECT_FALSE(fs::exists(marker_)) << "a worker was started";
    if (holder) {
      // The other process still holds its lock: we cannot take it until it has gone.
      EXPECT_FALSE(lockFree());
      EXPECT_TRUE(holder->kill());
    }
    EXPECT_TRUE(lockFree());
  }
}

}  // namespace
}  // namespace zentrik
