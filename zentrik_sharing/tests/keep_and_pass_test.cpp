// Whole keep steps and upload passes against the results-service stand-in: a fresh install,
// key rotation after a conflict, and processes killed in the middle of a pass or a rotation.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "identity.h"
#include "install_consent.h"
#include "json/pyjson.h"
#include "keep_step.h"
#include "results_service.h"
#include "signing.h"
#include "submit.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::keepStep;
using testing::keptRecord;
using testing::kInstallsPath;
using testing::kSubmissionsPath;
using testing::ResultsService;
using testing::TempDir;

class KeepAndPass : public ::testing::Test {
 protected:
  KeepAndPass() { acceptTerms(data_.path()); }

  BuildConfig config() const {
    return BuildConfig(BuildEnv::dev, "https://results.invalid/v1/submissions",
                       {{"ZENTRIK_SUBMIT_URL", service_.submissionsUrl()}});
  }
  Json pass() { return flush(data_.path(), config(), service_.trust()); }
  std::string keep() {
    auto path = keepStep(keptRecord(), data_.path(), std::nullopt);
    EXPECT_TRUE(path);
    return path.value_or("");
  }
  std::string installs(const std::string& name) const {
    return installsDir(data_.path()) + "/" + name;
  }
  std::string currentKey() {
    return installKeyPair(*platformInstallKeyStore(data_.path())).publicKeyBase64();
  }
  // Binds the current install key to another machine, as a copied data folder would have it.
  void bindElsewhere(const std::string& key) { service_.bind(key, std::string(32, 'f')); }

  // Every queued file is complete JSON signed by the key it names.
  void expectQueueIntact(size_t count) {
    const auto queue = pendingSubmissions(data_.path());
    EXPECT_EQ(queue.size(), count);
    for (const std::string& path : queue) {
      const Json file = Json::parse(readFile(path));
      EXPECT_TRUE(testing::ed25519Verifies(file["signature"]["install_pubkey"],
                                           file["payload_sha256"],
                                           file["signature"]["install_sig"]))
          << path;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outboxDir(data_.path())))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // Keep steps and passes, at most `rounds`, until the queue is empty; every record sent.
  void keepAndPassUntilSent(const std::set<std::string>& ids, int rounds) {
    std::set<std::string> all = ids;
    for (int round = 0; round < rounds && !pendingSubmissions(data_.path()).empty(); ++round) {
      all.insert(std::filesystem::path(keep()).stem().string());
      pass();
    }
    EXPECT_TRUE(pendingSubmissions(data_.path()).empty());
    for (const std::string& id : all) EXPECT_EQ(submissionStatus(id, data_.path()), "sent") << id;
    EXPECT_FALSE(std::filesystem::exists(outboxDir(data_.path()) + "/rejected"));
  }

  std::set<std::string> queuedIds() const {
    std::set<std::string> ids;
    for (const std::string& path : pendingSubmissions(data_.path()))
      ids.insert(std::filesystem::path(path).stem().string());
    return ids;
  }

  TempDir data_;
  ResultsService service_;
};

TEST_F(KeepAndPass, AFreshDataFolderIsRegisteredAndSent) {
  EXPECT_FALSE(std::filesystem::exists(data_.file("install_key")));
  const std::string path = keep();
  EXPECT_TRUE(std::filesystem::exists(data_.file("install_key")));
  const Json submission = Json::parse(readFile(path));
  const Json registration = Json::parse(readFile(installs("pending.json")));
  EXPECT_EQ(submission["signature"]["install_pubkey"], registration["install_pubkey"]);
  EXPECT_EQ(registration["install_pubkey"], currentKey());
  EXPECT_EQ(registration["machine_id"], machineIdentity(data_.path())["machine_id"]);
  const std::string id = std::filesystem::path(path).stem().string();
  EXPECT_EQ(submissionStatus(id, data_.path()), "queued");

  EXPECT_EQ(
      pass(),
      Json::parse(R"({"sent": 1, "rejected": 0, "failed": 0, "pending": 0, "reason": null})"));
  EXPECT_TRUE(service_.complaints().empty());
  EXPECT_EQ(service_.received(kInstallsPath).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(installs("registered.json")));
  EXPECT_EQ(submissionStatus(id, data_.path()), "sent");
  const auto receipt = sentReceipt(id, data_.path());
  ASSERT_TRUE(receipt);
  const std::string digest =
      Json::parse((*receipt)["response"].get<std::string>())["receipt_sha256"];
  EXPECT_EQ(digest, sha256Hex(service_.received(kSubmissionsPath)[0]));
  const auto code = verificationCodeOf(digest);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 14u);

  // The next run needs no new registration.
  keep();
  EXPECT_FALSE(std::filesystem::exists(installs("pending.json")));
  EXPECT_EQ(pass()["sent"], 1);
  EXPECT_EQ(service_.received(kInstallsPath).size(), 1u);
}

TEST_F(KeepAndPass, AConflictRotatesTheKeyAtTheNextKeepStep) {
  keep();
  keep();
  const std::string oldKey = currentKey();
  bindElsewhere(oldKey);
  std::map<std::string, std::string> digests;
  for (const std::string& path : pendingSubmissions(data_.path()))
    digests[path] = Json::parse(readFile(path))["payload_sha256"];
  EXPECT_EQ(pass()["reason"],
            "install key bound to another machine (a new key is made on the next run)");
  EXPECT_TRUE(std::filesystem::exists(installs("conflict.json")));
  EXPECT_TRUE(service_.received(kSubmissionsPath).empty());

  const std::string third = keep();
  const std::string newKey = currentKey();
  EXPECT_NE(newKey, oldKey);
  EXPECT_FALSE(std::filesystem::exists(installs("conflict.json")));
  EXPECT_FALSE(std::filesystem::exists(installs("conflict.receipt")));
  EXPECT_EQ(Json::parse(readFile(installs("pending.json")))["install_pubkey"], newKey);
  for (const std::string& path : pendingSubmissions(data_.path())) {
    const Json file = Json::parse(readFile(path));
    EXPECT_EQ(file["signature"]["install_pubkey"], newKey);
    if (path != third) {
      EXPECT_EQ(file["payload_sha256"], digests[path]);
    }
  }
  expectQueueIntact(3);
  EXPECT_EQ(
      pass(),
      Json::parse(R"({"sent": 3, "rejected": 0, "failed": 0, "pending": 0, "reason": null})"));
  EXPECT_TRUE(service_.complaints().empty());
}

TEST_F(KeepAndPass, AFlushKilledWhileTheServiceHoldsItsRequestLosesNothing) {
  keep();
  keep();
  service_.script(kSubmissionsPath, {201, "{}", "", true});
  testing::ChildProcess child(
      {ZENTRIK_FLUSH_PROBE, data_.path(), service_.submissionsUrl(), service_.caFile()});
  ASSERT_TRUE(child.started());
  const bool held = service_.waitForHeld();
  child.kill();
  const std::optional<int> status = child.poll();
  ASSERT_TRUE(held);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  service_.release();

  // The registration was accepted before the kill; both submissions are still queued, whole.
  EXPECT_TRUE(std::filesystem::exists(installs("registered.json")));
  expectQueueIntact(2);
  const auto ids = queuedIds();
  EXPECT_EQ(
      pass(),
      Json::parse(R"({"sent": 2, "rejected": 0, "failed": 0, "pending": 0, "reason": null})"));
  for (const std::string& id : ids) EXPECT_EQ(submissionStatus(id, data_.path()), "sent");
}

// The states a rotation leaves when its process is killed between two of its steps, made on disk.
class KilledRotation : public KeepAndPass {
 protected:
  // Two queued submissions and a conflict for the current key, as a pass leaves them.
  void conflictOfTheCurrentKey() {
    keep();
    keep();
    bindElsewhere(currentKey());
    ASSERT_EQ(pass()["reason"],
              "install key bound to another machine (a new key is made on the next run)");
  }
  // Re-signs the first `count` queued files with a key that never reached the store.
  void reSignWithAnUnstoredKey(size_t count) {
    const InstallKeyPair unstored(InstallSeed::random());
    const auto queue = pendingSubmissions(data_.path());
    for (size_t i = 0; i < count && i < queue.size(); ++i) {
      Json file = Json::parse(readFile(queue[i]));
      file.erase("signature");
      atomicWrite(queue[i], pyJsonDumps(signSubmission(file, std::nullopt, unstored)));
    }
  }
};

// The files moved into place ("written <name>") and deleted ("removed <name>") in some folders,
// in the order it happened; temporary files left out. Each such step is one rename or unlink, so
// a process killed between two steps leaves exactly the steps before it on disk.
class DiskSteps {
 public:
  explicit DiskSteps(const std::vector<std::string>& folders)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << "inotify";
    for (const std::string& folder : folders)
      EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_DELETE), 0) << folder;
  }
  ~DiskSteps() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiskSteps(const DiskSteps&) = delete;
  DiskSteps& operator=(const DiskSteps&) = delete;

  // The steps since the watch began (the events are queued as the calls happen).
  std::vector<std::string> taken() const {
    std::vector<std::string> steps;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (!name.ends_with(".tmp"))
          steps.push_back(((event->mask & IN_MOVED_TO) ? "written " : "removed ") + name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return steps;
  }

 private:
  int fd_;
};

// A real rotation reaches the disk in the order that makes every state a kill leaves one the
// tests below recover from: the queued files re-signed with the new key while the refusal still
// stands (WhileReSigning, AfterReSigningBeforeClearingTheRefusal), then the refusal cleared while
// the old key is still stored (AfterClearingTheRefusalBeforeTheSeed), the new seed last
// (AfterTheSeed). A stored new key beside a leftover refusal would hold the queue for ever; a
// refusal cleared before the files are re-signed would leave the refused key looking usable.
TEST_F(KilledRotation, ARealRotationStepsThroughTheseStatesInOrder) {
  conflictOfTheCurrentKey();
  const std::string oldKey = currentKey();
  const std::vector<std::string> queue = pendingSubmissions(data_.path());
  ASSERT_EQ(queue.size(), 2u);
  const std::string outbox = std::filesystem::path(queue[0]).parent_path().string();
  const DiskSteps steps({outbox, installsDir(data_.path()), data_.path()});
  rotateInstallKey(data_.path(), std::nullopt, *platformInstallKeyStore(data_.path()));
  EXPECT_EQ(steps.taken(),
            (std::vector<std::string>{
                "written " + std::filesystem::path(queue[0]).filename().string(),
                "written " + std::filesystem::path(queue[1]).filename().string(),
                "removed conflict.json", "removed conflict.receipt", "written install_key"}));
  const std::string newKey = currentKey();
  EXPECT_NE(newKey, oldKey);
  for (const std::string& path : queue)
    EXPECT_EQ(Json::parse(readFile(path))["signature"]["install_pubkey"], newKey) << path;
  expectQueueIntact(2);
}

TEST_F(KilledRotation, WhileReSigning) {
  conflictOfTheCurrentKey();
  reSignWithAnUnstoredKey(1);
  expectQueueIntact(2);
  keepAndPassUntilSent(queuedIds(), 3);
}

TEST_F(KilledRotation, AfterReSigningBeforeClearingTheRefusal) {
  conflictOfTheCurrentKey();
  reSignWithAnUnstoredKey(2);
  keepAndPassUntilSent(queuedIds(), 3);
}

TEST_F(KilledRotation, AfterClearingTheRefusalBeforeTheSeed) {
  conflictOfTheCurrentKey();
  reSignWithAnUnstoredKey(2);
  clearRefusal(data_.path());
  expectQueueIntact(2);
  keepAndPassUntilSent(queuedIds(), 3);
}

TEST_F(KilledRotation, AfterTheSeed) {
  conflictOfTheCurrentKey();
  rotateInstallKey(data_.path(), std::nullopt, *platformInstallKeyStore(data_.path()));
  EXPECT_FALSE(std::filesystem::exists(installs("conflict.json")));
  keepAndPassUntilSent(queuedIds(), 2);
}

}  // namespace
}  // namespace zentrik
