/*
 * Checks how the outbox on disk is written and read back, with no upload pass and no signing
 * involved. Apart from the verification codes, the tests work on a fresh temporary folder, put
 * files there by hand or through the queueing calls, and compare what the lookups answer. State is
 * carried by file names, JSON contents and modification times, so the order of the steps inside a
 * test matters. Queueing a submission needs accepted terms first; the lookups are called here
 * without them.
 */
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "install_consent.h"
#include "json/pyjson.h"
#include "json/settings.h"
#include "submit.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::TempDir;
using testing::writeBytes;

// Sets access and modification time to the given second, so a test can fix the queue order without
// sleeping. A failed assertion leaves just this helper; the calling test goes on.
void touch(const std::string& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// The id is taken as given, which lets the tests pass one that must be refused.
Json recordWithId(const std::string& id) {
  Json record = Json::object();
  record["id"] = id;
  record["config"] = Json::object();
  return record;
}

void allowSharing(const std::string& dataDir) {
  acceptTerms(dataDir);
}

TEST(VerificationCode, FromTheFirstTwelveHexDigits) {
  // The first twelve digits, 3f9a0c12d4e5, are upper-cased and split into fours; the trailing b6a7
  // does not show.
  EXPECT_EQ(verificationCodeOf(std::string("3f9a0c12d4e5b6a7")), "3F9A-0C12-D4E5");
  EXPECT_EQ(verificationCodeOf(std::string("0123456789ab")), "0123-4567-89AB");
  EXPECT_EQ(verificationCodeOf(std::string(64, 'f')), "FFFF-FFFF-FFFF");
  EXPECT_EQ(verificationCodeOf(std::string("3f9a0c12d4e")), std::nullopt);  // 11 characters
  EXPECT_EQ(verificationCodeOf(std::nullopt), std::nullopt);
  // The code goes into a web address: anything but hexadecimal digits gives none.
  EXPECT_EQ(verificationCodeOf(std::string("../../etc/pa")), std::nullopt);
  // The bad character comes after the twelve digits that are used, so the whole string has to be
  // checked, not just its start.
  EXPECT_EQ(verificationCodeOf(std::string("3f9a0c12d4e5b6a7?x")), std::nullopt);
  EXPECT_EQ(verificationCodeOf(std::string("3f9a0c12d4e5 ")), std::nullopt);
}

TEST(SubmissionStatus, SentBeforeRejectedBeforeQueued) {
  TempDir data;
  const std::string id = "2f1c3a4e-0000-4000-8000-000000000001";
  const std::string outbox = outboxDir(data.path());
  EXPECT_EQ(submissionStatus(id, data.path()), std::nullopt);
  std::filesystem::create_directories(outbox + "/sent");
  std::filesystem::create_directories(outbox + "/rejected");
  // The files are added from the weakest state to the strongest and none is removed, so each
  // answer below is given while the weaker files still exist.
  writeBytes(outbox + "/" + id + ".json", "{}");
  EXPECT_EQ(submissionStatus(id, data.path()), "queued");
  writeBytes(outbox + "/rejected/" + id + ".json", "{}");
  EXPECT_EQ(submissionStatus(id, data.path()), "rejected");
  writeBytes(outbox + "/sent/" + id + ".json", "{}");
  EXPECT_EQ(submissionStatus(id, data.path()), "sent");
  // An id that is not a file name of the outbox never reaches the disk.
  writeBytes(data.file("x.json"), "{}");
  EXPECT_EQ(submissionStatus("../x", data.path()), std::nullopt);
  EXPECT_EQ(submissionStatus("", data.path()), std::nullopt);
}

TEST(SentReceipt, TheReceiptMapOrNone) {
  TempDir data;
  const std::string sent = outboxDir(data.path()) + "/sent/";
  std::filesystem::create_directories(sent);
  // The response is a string that itself holds JSON text, and it must come back unparsed.
  const Json receipt = Json::parse(
      R"({"status": 201, "response": "{\"receipt_sha256\": \"ab\"}", "at": 1.5, "url": "u"})");
  writeBytes(sent + "good.json", pyJsonDumps(Json{{"receipt", receipt}}));
  EXPECT_EQ(sentReceipt("good", data.path()), receipt);
  // Three unusable shapes: a receipt that is not a map, JSON that breaks off, and a top level that
  // is not a map. Like the missing file, they give no receipt instead of an exception.
  writeBytes(sent + "list.json", R"({"receipt": [1]})");
  writeBytes(sent + "broken.json", R"({"receipt": )");
  writeBytes(sent + "array.json", "[]");
  for (const char* id : {"list", "broken", "array", "missing"})
    EXPECT_EQ(sentReceipt(id, data.path()), std::nullopt) << id;
}

TEST(Queue, WritesTheMadeMapAndKeepsTheNewest200) {
  TempDir data;
  Json stopped = recordWithId("a");
  stopped["stopped"] = true;
  int made = 0;
  auto make = [&](const Json& record) {
    ++made;
    return Json{{"record_id", record["id"]}, {"text", "caf\u00e9"}};
  };
  // Terms not accepted yet: nothing is written and make is not asked.
  EXPECT_EQ(queueSubmission(recordWithId("a"), data.path(), make), std::nullopt);
  allowSharing(data.path());
  // Terms are accepted by now, so it is the stopped flag that keeps this record out.
  EXPECT_EQ(queueSubmission(stopped, data.path(), make), std::nullopt);
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(std::filesystem::exists(outboxDir(data.path())));

  const auto path = queueSubmission(recordWithId("a"), data.path(), make);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, outboxDir(data.path()) + "/a.json");
  // The file is plain ASCII: in this raw string the escape is six literal characters, while the
  // maker returned the accented letter itself.
  EXPECT_EQ(readFile(*path), R"({"record_id": "a", "text": "caf\u00e9"})");
  EXPECT_FALSE(std::filesystem::exists(*path + ".tmp"));

  // A bad or missing id throws, unlike the records above that are merely not queued.
  EXPECT_THROW(queueSubmission(recordWithId("../escape"), data.path(), make), ArgumentError);
  Json noId = recordWithId("x");
  noId.erase("id");
  EXPECT_THROW(queueSubmission(noId, data.path(), make), ArgumentError);

  // 200 queued files with falling ages; the 201st deletes the oldest one at once.
  const std::string outbox = outboxDir(data.path());
  // The first file gets time 1000 and the 199 others 1001 to 1199, which makes 200 with a.json the
  // oldest.
  touch(*path, 1000);
  for (int i = 1; i < 200; ++i) {
    const std::string name = outbox + "/q" + std::to_string(i) + ".json";
    writeBytes(name, "{}");
    touch(name, 1000 + i);
  }
  ASSERT_EQ(pendingSubmissions(data.path()).size(), 200u);
  // This file keeps the current time and so sorts last. With a.json deleted, q1.json at 1001 moves
  // to the front.
  ASSERT_TRUE(queueSubmission(recordWithId("newest"), data.path(), make));
  const auto queue = pendingSubmissions(data.path());
  ASSERT_EQ(queue.size(), 200u);
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_EQ(queue.front(), outbox + "/q1.json");
  EXPECT_EQ(queue.back(), outbox + "/newest.json");
}

TEST(Queue, PendingByModificationTimeThenName) {
  TempDir data;
  const std::string outbox = outboxDir(data.path());
  EXPECT_TRUE(pendingSubmissions(data.path()).empty());
  std::filesystem::create_directories(outbox + "/sent");
  std::filesystem::create_directories(outbox + "/folder.json");
  for (const char* name : {"c.json", "b.json", "a.json", "d.json.tmp", "e.txt"})
    writeBytes(outbox + "/" + name, "{}");
  writeBytes(outbox + "/sent/s.json", "{}");
  // The last name gets the oldest time, showing that time decides first; a and b share 200 and
  // fall back to their names.
  touch(outbox + "/c.json", 100);
  touch(outbox + "/b.json", 200);
  touch(outbox + "/a.json", 200);
  // A link is left out even though its name fits and its target is a queued file.
  std::filesystem::create_symlink(outbox + "/c.json", outbox + "/link.json");
  EXPECT_EQ(pendingSubmissions(data.path()),
            (std::vector<std::string>{outbox + "/c.json", outbox + "/a.json", outbox + "/b.json"}));
}

TEST(Registration, KeysOfTheRegistrationFiles) {
  TempDir data;
  const std::string installs = installsDir(data.path());
  EXPECT_EQ(registeredOrQueuedKey(data.path()), std::nullopt);
  EXPECT_EQ(registrationProblem(data.path()), std::nullopt);
  EXPECT_FALSE(refusedUnsigned(data.path()));

  queueRegistration(data.path(), Json{{"install_pubkey", "P"}});
  EXPECT_EQ(readFile(installs + "/pending.json"), R"({"install_pubkey": "P"})");
  EXPECT_EQ(registeredOrQueuedKey(data.path()), "P");
  writeBytes(installs + "/registered.json", R"({"install_pubkey": "R"})");
  EXPECT_EQ(registeredOrQueuedKey(data.path()), "R");
  // Unparseable text counts as no registration, so the pending key answers again. Valid JSON that
  // is not a map throws instead, as the next check shows.
  writeBytes(installs + "/registered.json", "not json");
  EXPECT_EQ(registeredOrQueuedKey(data.path()), "P");
  writeBytes(installs + "/registered.json", "[1]");
  EXPECT_THROW(registeredOrQueuedKey(data.path()), TypeError);
  std::filesystem::remove(installs + "/registered.json");

  writeBytes(installs + "/conflict.json", R"({"install_pubkey": "C"})");
  writeBytes(installs + "/conflict.receipt", R"({"status": 409, "response": ""})");
  writeBytes(installs + "/rejected.json", R"({"install_pubkey": "J", "build_hmac": "h"})");
  // The flag picks the file: true reads conflict.json, false reads rejected.json.
  EXPECT_EQ(refusedKey(data.path(), true), "C");
  EXPECT_EQ(refusedKey(data.path(), false), "J");
  EXPECT_FALSE(refusedUnsigned(data.path()));
  // A waiting registration goes first.
  EXPECT_EQ(registrationProblem(data.path()), std::nullopt);
  std::filesystem::remove(installs + "/pending.json");
  EXPECT_EQ(registrationProblem(data.path()),
            "install key bound to another machine (a new key is made on the next run)");
  std::filesystem::remove(installs + "/conflict.json");
  // The refusal has no receipt of its own yet, so the status is a question mark; the 409 in the
  // leftover conflict.receipt is not borrowed.
  EXPECT_EQ(registrationProblem(data.path()), "install registration refused (HTTP ?)");
  writeBytes(installs + "/rejected.receipt", R"({"status": 403, "response": "no"})");
  EXPECT_EQ(registrationProblem(data.path()), "install registration refused (HTTP 403)");
  writeBytes(installs + "/rejected.json", R"({"install_pubkey": 5})");
  // The rewritten file has no build_hmac, which is what turns this answer from false to true.
  EXPECT_TRUE(refusedUnsigned(data.path()));
  // A key that is not a string reads as none.
  EXPECT_EQ(refusedKey(data.path(), false), std::nullopt);

  // conflict.json is already gone here, so clearing has to cope with a partial set as well as an
  // empty one.
  clearRefusal(data.path());
  for (const char* name :
       {"conflict.json", "conflict.receipt", "rejected.json", "rejected.receipt"})
    EXPECT_FALSE(std::filesystem::exists(installs + "/" + name)) << name;
  clearRefusal(data.path());  // nothing left to delete is no error
}

}  // namespace
}  // namespace zentrik
