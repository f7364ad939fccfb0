// The outbox against links and pipes planted where its writers write and where the upload pass
// reads: no write lands outside the data folder, no call waits on a pipe, and a planted pending
// registration is never posted.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "install_consent.h"
#include "keep_step.h"
#include "planted_files.h"
#include "results_service.h"
#include "submit.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::devConfig;
using testing::isOwnFile;
using testing::keepStep;
using testing::keptRecord;
using testing::kInstallsPath;
using testing::kSubmissionsPath;
using testing::PlantedFiles;
using testing::ResultsService;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::uploadSummary;

// A keep step or a pass is quick, but a pass posts over TLS: its bound leaves room for that on
// a loaded machine. A call stuck on a pipe never returns at all.
constexpr auto kKeepBound = 1s;
constexpr auto kPassBound = 10s;

struct OutboxWriter {
  const char* name;
  // The planted file and the file the writer makes, below the outbox, for the record's id.
  std::function<std::string(const std::string& id)> planted;
  std::function<std::string(const std::string& id)> product;
  // Written by the upload pass (the keep step ran before the plant), else by the keep step.
  bool byThePass;
  std::vector<std::pair<const char*, ScriptedAnswer>> answers;
};

std::vector<OutboxWriter> outboxWriters() {
  return {
      {"queued submission",
       [](const std::string& id) { return id + ".json.tmp"; },
       [](const std::string& id) { return id + ".json"; },
       false,
       {}},
      {"pending registration",
       [](const std::string&) { return std::string("installs/pending.json.tmp"); },
       [](const std::string&) { return std::string("installs/pending.json"); },
       false,
       {}},
      {"sent receipt",
       [](const std::string& id) { return "sent/" + id + ".json.tmp"; },
       [](const std::string& id) { return "sent/" + id + ".json"; },
       true,
       {}},
      {"refusal receipt",
       [](const std::string& id) { return "rejected/" + id + ".json.receipt.tmp"; },
       [](const std::string& id) { return "rejected/" + id + ".json.receipt"; },
       true,
       {{kSubmissionsPath, ScriptedAnswer(400, "no")}}},
      {"conflict receipt",
       [](const std::string&) { return std::string("installs/conflict.receipt.tmp"); },
       [](const std::string&) { return std::string("installs/conflict.receipt"); },
       true,
       {{kInstallsPath, ScriptedAnswer(409, "bound")}}},
  };
}

TEST(PlantedOutbox, EveryWriterReplacesAPlantedLinkOrPipeAndWritesItsOwnFile) {
  for (const OutboxWriter& w : outboxWriters()) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (pipe ? ", pipe" : ", link"));
      TempDir data;
      acceptTerms(data.path());
      ResultsService service;
      for (const auto& [path, answer] : w.answers) service.script(path, answer);
      const Json record = keptRecord();
      const std::string id = record["id"];
      const std::string outbox = outboxDir(data.path()) + "/";
      if (w.byThePass) {
        ASSERT_TRUE(keepStep(record, data.path(), std::nullopt));
      }

      PlantedFiles planted;
      if (pipe)
        planted.fifo(outbox + w.planted(id));
      else
        planted.link(outbox + w.planted(id));
      Json result;
      EXPECT_TRUE(planted.returnsWithin(w.byThePass ? kPassBound : kKeepBound, [&] {
        if (w.byThePass)
          result = flush(data.path(), devConfig(service.submissionsUrl()), service.trust());
        else
          keepStep(record, data.path(), std::nullopt);
      }));
      EXPECT_TRUE(planted.outsideUntouched());
      EXPECT_TRUE(isOwnFile(outbox + w.product(id)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(outbox + w.planted(id))));
      if (w.byThePass) {
        EXPECT_EQ(result.value("failed", -1), 0) << result;
        // The pass let go of its guard: the next one runs instead of finding one in progress.
        EXPECT_NE(
            flush(data.path(), devConfig(service.submissionsUrl()), service.trust())["reason"],
            "upload already in progress");
      }
    }
  }
}

TEST(PlantedOutbox, APendingRegistrationThatIsALinkOrAPipeIsNeverPosted) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    TempDir data;
    acceptTerms(data.path());
    ResultsService service;
    service.script(kSubmissionsPath, ScriptedAnswer(201, R"({"receipt_sha256": "0123456789ab"})"));
    ASSERT_TRUE(keepStep(keptRecord(), data.path(), std::nullopt));
    const std::string pending = installsDir(data.path()) + "/pending.json";
    fs::remove(pending);
    PlantedFiles planted;
    if (pipe)
      planted.fifo(pending);
    else
      planted.link(pending);

    Json result;
    EXPECT_TRUE(planted.returnsWithin(kPassBound, [&] {
      result = flush(data.path(), devConfig(service.submissionsUrl()), service.trust());
    }));
    EXPECT_TRUE(service.received(kInstallsPath).empty());
    EXPECT_TRUE(planted.outsideUntouched());
    // Nothing is filed under the registration's states; the planted file stays where it was.
    EXPECT_FALSE(fs::exists(installsDir(data.path()) + "/registered.json"));
    EXPECT_FALSE(isOwnFile(pending));
    EXPECT_EQ(result, uploadSummary(1, 0, 0, 0, nullptr));
    EXPECT_EQ(registrationProblem(data.path()), std::nullopt);

    // The next keep step sees no registration waiting and queues its own over the planted file.
    EXPECT_EQ(registeredOrQueuedKey(data.path()), std::nullopt);
    ASSERT_TRUE(keepStep(keptRecord(), data.path(), std::nullopt));
    EXPECT_TRUE(isOwnFile(pending));
    EXPECT_TRUE(registeredOrQueuedKey(data.path()));
    EXPECT_TRUE(planted.outsideUntouched());
  }
}

}  // namespace
}  // namespace zentrik
