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

#include <sys/wait.h>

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
