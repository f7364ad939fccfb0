/*
 * Runs download jobs against a local test server and checks the messages, files and HTTP requests
 * they leave behind. Each job reports through a DownloadReplies queue: first a command channel,
 * then any progress, then one final result. The tests take the channel with next and let collect
 * drain the rest, so a queue can serve several jobs in turn without leftovers from an earlier one.
 */
#include "fetch_job.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "download_server.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace zentrik {
namespace {

using testing::Answer;

// Limits the wait for each single message, not the whole job, so a long download passes as long as
// it keeps reporting.
constexpr std::chrono::seconds kMessageWait{60};

DownloadMessage next(DownloadReplies& replies) {
  auto message = replies.takeFirst([](const DownloadMessage&) { return true; }, kMessageWait);
  if (!message) throw std::runtime_error("no message from the download job within a minute");
  return *message;
}

// The job's messages after its command channel, up to and with its final one.
struct JobRun {
  std::vector<DownloadProgress> progress;
  DownloadFinished finished;
};

JobRun collect(DownloadReplies& replies) {
  JobRun run;
  for (;;) {
    DownloadMessage message = next(replies);
    if (auto* p = std::get_if<DownloadProgress>(&message)) {
      run.progress.push_back(*p);
    } else if (auto* f = std::get_if<DownloadFinished>(&message)) {
      run.finished = *f;
      return run;
    } else {
      // Records the failure without leaving the loop, so the queue is still drained up to the
      // final message.
      ADD_FAILURE() << "a second command channel";
    }
  }
}

FetcherSettings settingsFor(const testing::DownloadServer& server) {
  FetcherSettings settings;
  settings.pause = std::chrono::milliseconds(10);
  settings.http.caFile = server.caFile();
  // Reports no figure for free space, which keeps the result independent of the disk the test runs
  // on; the resumed job below succeeds with it.
  settings.freeBytes = [](const std::string&) { return std::nullopt; };
  return settings;
}

TEST(DownloadJob, AStopEndsWithItsTextKeepsThePartialFileAndTheNextJobResumesIt) {
  testing::TempDir certs, data;
  testing::DownloadServer server(certs.path());
  const ComponentStore store = ComponentStore::builtIn(data.path());
  const testing::TestObject object = testing::fileObject(testing::noise(500000, 3));
  // One answer for each of the two requests counted at the end: the first leaves the transfer
  // unfinished so that the cancel has something to stop, the second lets it complete.
  server.add(object, {Answer::hold, Answer::serve});
  MissingSet missing;
  missing.files.push_back({store.packDir() + "/w/model.onnx", object.component});

  auto replies = std::make_shared<DownloadReplies>();
  std::thread job([&] { runDownloadJob(data.path(), server.baseUrl(), missing, replies, settingsFor(server)); });
  DownloadMessage first = next(*replies);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DownloadCommands>>(first));
  // Wait for bytes to arrive, then stop.
  DownloadMessage progressed = next(*replies);
  ASSERT_TRUE(std::holds_alternative<DownloadProgress>(progressed));
  EXPECT_EQ(std::get<DownloadProgress>(progressed).total, object.component.gzSize);
  std::get<std::shared_ptr<DownloadCommands>>(first)->push("cancel");
  const JobRun stopped = collect(*replies);
  job.join();
  EXPECT_EQ(stopped.finished.failure, std::optional<std::string>("Download stopped."));
  const std::string part = store.downloadsDir() + "/" + object.component.gzSha + ".part";
  ASSERT_TRUE(fs::exists(part));
  // Taken before the second job starts, because that job must ask for the rest from exactly this
  // offset: with 200000 bytes kept, its range is "bytes=200000-".
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(std::get<std::shared_ptr<DownloadCommands>>(first)->closed());

  // An older pack folder goes once a job succeeds.
  fs::create_directories(store.packsDir() + "/0123456789abcdef");
  std::thread again([&] { runDownloadJob(data.path(), server.baseUrl(), missing, replies, settingsFor(server)); });
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DownloadCommands>>(next(*replies)));
  const JobRun done = collect(*replies);
  again.join();
  EXPECT_EQ(done.finished.failure, std::nullopt);
  ASSERT_FALSE(done.progress.empty());
  // Progress counts the whole compressed file, including the bytes kept from the stopped job, so a
  // resumed download also ends at total of total.
  EXPECT_EQ(done.progress.back(), (DownloadProgress{object.component.gzSize, object.component.gzSize}));
  EXPECT_EQ(readFile(store.packDir() + "/w/model.onnx"), object.content);
  EXPECT_FALSE(fs::exists(store.packsDir() + "/0123456789abcdef"));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(kept) + "-");
}

TEST(DownloadJob, NothingMissingTakesTheLockChecksOneGibibyteAndSucceeds) {
  testing::TempDir certs, data;
  testing::DownloadServer server(certs.path());
  FetcherSettings settings = settingsFor(server);
  // One byte short of 2^30. Needed and available space both show as 1.1 GB in the message, since
  // 1.07 billion bytes round up to that.
  settings.freeBytes = [](const std::string&) { return std::optional<int64_t>(1073741823); };
  auto replies = std::make_shared<DownloadReplies>();
  // Runs on the test's own thread; the messages wait in the queue until they are read after the
  // return.
  runDownloadJob(data.path(), server.baseUrl(), MissingSet{}, replies, settings);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DownloadCommands>>(next(*replies)));
  EXPECT_EQ(collect(*replies).finished.failure,
            std::optional<std::string>("Needs 1.1 GB free; 1.1 GB available."));

  // Exactly 2^30 bytes is enough, so the limit itself passes.
  settings.freeBytes = [](const std::string&) { return std::optional<int64_t>(1073741824); };
  runDownloadJob(data.path(), server.baseUrl(), MissingSet{}, replies, settings);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DownloadCommands>>(next(*replies)));
  const JobRun run = collect(*replies);
  EXPECT_EQ(run.finished.failure, std::nullopt);
  EXPECT_TRUE(run.progress.empty());
  EXPECT_TRUE(fs::exists(data.path() + "/store/lock"));
  EXPECT_TRUE(server.seen().empty());

  // Free space still passes here, so the failure comes from the URL, which is rejected even when
  // there is nothing to fetch.
  runDownloadJob(data.path(), "ftp://nowhere.invalid/components", MissingSet{}, replies, settings);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DownloadCommands>>(next(*replies)));
  const auto failure = collect(*replies).finished.failure;
  ASSERT_TRUE(failure);
  // Searching backwards from position 0 can match only at the start, making this a prefix test;
  // any text after the prefix is left open.
  EXPECT_EQ(failure->rfind("The download failed: Invalid argument (baseUrl)", 0), 0u) << *failure;
}

}  // namespace
}  // namespace zentrik
