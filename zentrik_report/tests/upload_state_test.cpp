// The upload state of a run from the outbox files: status, receipt digest, verification code and
// the public result link.
#include "upload_state.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/pyjson.h"
#include "site.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

// The tests write outbox files by hand and check what uploadStateOf reads from them, without an
// upload pass. The folder that holds <id>.json gives the status: outbox/ itself for queued,
// outbox/rejected/ and outbox/sent/ for the other two. A digest is taken only from a sent run, and
// the verification code and the link are derived from it. One test builds UploadState directly to
// pin the rules for the digest.
const char* const kId = "3f2a9c1e-7b4d-4e8a-9c21-5d6e7f8a9b0c";

// The parent folders are made first, so a test can name a file in outbox/sent/ of a fresh data
// folder.
void put(const testing::TempDir& data, const std::string& relative, const std::string& text) {
  fs::create_directories(fs::path(data.file(relative)).parent_path());
  testing::writeBytes(data.file(relative), text);
}

// A sent receipt as the upload pass stores it: {"receipt": {..., "response": reply text}}.
std::string sentReceipt(const Json& response) {
  // The response is itself JSON held as a string, so reading a digest takes two parses: the file,
  // then the reply.
  return pyJsonDumps(Json{{"receipt", {{"status", 201}, {"response", response}}}});
}

TEST(UploadState, NoOutboxFileNoState) {
  testing::TempDir data;
  EXPECT_EQ(uploadStateOf(kId, data.path()), std::nullopt);
  put(data, "outbox/sent/other.json", sentReceipt("{}"));
  EXPECT_EQ(uploadStateOf(kId, data.path()), std::nullopt);
}

TEST(UploadState, TheFirstFileThatExistsGivesTheStatus) {
  testing::TempDir data;
  // The files are added and never removed, so each step also shows which one wins: rejected over
  // queued, then sent over both.
  put(data, std::string("outbox/") + kId + ".json", "{}");
  EXPECT_EQ(uploadStateOf(kId, data.path())->status(), "queued");
  put(data, std::string("outbox/rejected/") + kId + ".json", "{}");
  // This digest would be good enough for a sent run, which shows that a rejected one gives none
  // whatever its receipt says.
  put(data, std::string("outbox/rejected/") + kId + ".json.receipt",
      R"({"status": 400, "response": "{\"receipt_sha256\": \"0123456789abcdef\"}"})");
  const std::optional<UploadState> rejected = uploadStateOf(kId, data.path());
  EXPECT_EQ(rejected->status(), "rejected");
  EXPECT_EQ(rejected->receiptSha256(), std::nullopt);
  EXPECT_EQ(rejected->verificationCode(), std::nullopt);
  EXPECT_EQ(rejected->url(), std::nullopt);
  put(data, std::string("outbox/sent/") + kId + ".json",
      sentReceipt(R"({"receipt_sha256": "0123456789abcdef0123"})"));
  const std::optional<UploadState> sent = uploadStateOf(kId, data.path());
  EXPECT_EQ(sent->status(), "sent");
  EXPECT_EQ(sent->receiptSha256(), "0123456789abcdef0123");
  // The code is the first 12 digits in capitals, in groups of four: 0123456789ab becomes
  // 0123-4567-89AB.
  EXPECT_EQ(sent->verificationCode(), "0123-4567-89AB");
  EXPECT_EQ(sent->url(), "https://" + siteHost() + "/verify/0123-4567-89AB");
}

TEST(UploadState, ASentReceiptWithoutAUsableDigest) {
  const std::pair<Json, const char*> cases[] = {
      {"not json", "no JSON reply"},
      {"", "an empty reply"},
      {nullptr, "no reply"},
      {R"({"receipt_sha256": 12})", "a digest that is no text"},
      {R"(["receipt_sha256"])", "a reply that is no map"},
      {R"({"receipt_sha256": "0123456789a"})", "11 characters"},
      {R"({"receipt_sha256": "../../x?y#0123456789"})", "a path in the digest"},
      {R"({"receipt_sha256": "<script>alert(1)</script>"})", "markup in the digest"},
      {R"({"receipt_sha256": ""})", "an empty digest"},
  };
  for (const auto& [response, what] : cases) {
    testing::TempDir data;
    put(data, std::string("outbox/sent/") + kId + ".json", sentReceipt(response));
    const std::optional<UploadState> state = uploadStateOf(kId, data.path());
    ASSERT_TRUE(state) << what;
    EXPECT_EQ(state->status(), "sent") << what;
    EXPECT_EQ(state->url(), std::nullopt) << what;
    // Eleven hex digits are one short of the 12 in a code, so there is no code and no link. What
    // receiptSha256 gives for them is left open here.
    if (std::string(what) != "11 characters") {
      EXPECT_EQ(state->receiptSha256(), std::nullopt) << what;
    }
    EXPECT_EQ(state->verificationCode(), std::nullopt) << what;
  }
  testing::TempDir data;
  // Here the file itself is broken and not just the reply in it. The run still has a state,
  // because the file exists.
  put(data, std::string("outbox/sent/") + kId + ".json", "{broken");
  EXPECT_EQ(uploadStateOf(kId, data.path())->receiptSha256(), std::nullopt);
}

TEST(UploadState, OnlyAHexDigestOfASentRunCounts) {
  // The first value is long enough but not hex, the second is hex but not of a sent run.
  EXPECT_EQ(UploadState("sent", "zz0123456789ab").receiptSha256(), std::nullopt);
  EXPECT_EQ(UploadState("queued", "0123456789ab").receiptSha256(), std::nullopt);
  EXPECT_EQ(UploadState("sent", "ABCDEF0123456789").verificationCode(), "ABCD-EF01-2345");
}

TEST(UploadState, AnIdThatCouldNameAnotherFileHasNoState) {
  testing::TempDir data;
  // Joined to outbox/sent/, the id "../sent/x" would lead back to this file, so the missing state
  // below comes from the check of the id and not from a missing file.
  put(data, "outbox/sent/x.json", sentReceipt("{}"));
  put(data, "outbox/x.json", "{}");
  EXPECT_EQ(uploadStateOf("../sent/x", data.path()), std::nullopt);
  EXPECT_EQ(uploadStateOf("", data.path()), std::nullopt);
  // The plain id finds the same files, and sent again goes ahead of queued.
  EXPECT_EQ(uploadStateOf("x", data.path())->status(), "sent");
}

}  // namespace
}  // namespace zentrik
