// The upload state after a real keep step and upload pass against the results service stand-in
// on loopback, and the report written again with it.
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_write.h"
#include "install_consent.h"
#include "keep_step.h"
#include "record_fixture.h"
#include "report.h"
#include "results_service.h"
#include "run/results.h"
#include "site.h"
#include "submit.h"
#include "upload_state.h"

namespace zentrik {
namespace {

// A record goes through the whole path here: keepStep puts it in the outbox, flush sends what
// waits there, uploadStateOf reads the outcome back by the record's id, and writeReport renders a
// page with it. The steps share nothing but the data folder and that id, so they have to run in
// this order on the same folder. Each test starts its own service, which accepts a submission
// unless script sets another reply.
bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// The name ending in .invalid is reserved and never resolves, so a submission that ignored
// ZENTRIK_SUBMIT_URL would fail instead of reaching a real server.
BuildConfig devConfig(const std::string& url) {
  return BuildConfig(BuildEnv::dev, "https://results.invalid/v1/submissions",
                     {{"ZENTRIK_SUBMIT_URL", url}});
}

Json keptRun() {
  testing::RecordInput in;
  in.targets = {testing::makeTarget("cpu", "cpu", "CPU", {"cpu", "Ryzen", ""})};
  in.entries = Json::array({testing::entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32",
                                             testing::statsOf(4.0, 270, 0.01))});
  Json record = testing::recordOf(in);
  // recordOf gives every record the same id; a fresh one keeps each kept run distinct.
  record["id"] = uuid4();
  return record;
}

class UploadPass : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so data_ exists here although it is
  // declared below. Every test thus starts with the terms accepted.
  UploadPass() { acceptTerms(data_.path()); }
  testing::TempDir data_;
};

TEST_F(UploadPass, ASentRunGetsItsCodeAndItsPublicLink) {
  testing::ResultsService service;
  const Json record = keptRun();
  const std::string id = record["id"];
  ASSERT_TRUE(testing::keepStep(record, data_.path(), std::nullopt));
  // Nothing has been sent before flush, so the page written now must say queued.
  EXPECT_EQ(uploadStateOf(id, data_.path())->status(), "queued");
  EXPECT_TRUE(has(readFile(writeReport(record, data_.path(), uploadStateOf(id, data_.path()))),
                  "<br>Upload: queued</footer>"));

  const Json summary = flush(data_.path(), devConfig(service.submissionsUrl()), service.trust());
  ASSERT_EQ(summary["sent"], 1) << summary;
  const std::optional<UploadState> state = uploadStateOf(id, data_.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status(), "sent");
  ASSERT_TRUE(state->receiptSha256());
  EXPECT_EQ(state->receiptSha256()->size(), 64u);
  const std::string code = *state->verificationCode();
  // Three groups of four characters and two dashes make 14.
  EXPECT_EQ(code.size(), 14u);
  const std::string url = "https://" + siteHost() + "/verify/" + code;
  EXPECT_EQ(state->url(), url);

  const std::string page = readFile(writeReport(record, data_.path(), state));
  // The link has to stand above the hero section. A missing link fails too, since find then
  // returns npos, the largest position.
  EXPECT_TRUE(page.find("<div class='warn' role='note'><b>Your public result:</b> <a href='" + url +
                        "'>") < page.find("<section class='hero'>"));
  EXPECT_TRUE(has(page, "<br>Upload: sent &middot; verification code <b>" + code +
                            "</b> (<a href='" + url + "'>public result</a>)</footer>"));
}

TEST_F(UploadPass, ARefusedRunHasNoCode) {
  testing::ResultsService service;
  // The refusal carries a digest of 16 hex digits, long enough for a code, so it is the status
  // that keeps the code away.
  service.script(testing::kSubmissionsPath, {400, R"({"receipt_sha256": "0123456789abcdef"})"});
  const Json record = keptRun();
  ASSERT_TRUE(testing::keepStep(record, data_.path(), std::nullopt));
  flush(data_.path(), devConfig(service.submissionsUrl()), service.trust());
  const std::optional<UploadState> state = uploadStateOf(record["id"], data_.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status(), "rejected");
  EXPECT_EQ(state->receiptSha256(), std::nullopt);
  EXPECT_EQ(state->url(), std::nullopt);
}

TEST_F(UploadPass, AServiceReplyThatPicksThePathGivesNoLink) {
  testing::ResultsService service;
  // The status 201 makes the run count as sent, but this digest holds path and query characters.
  // It is dropped without changing the status.
  service.script(testing::kSubmissionsPath,
                 {201, R"({"receipt_sha256": "../../evil?x#0123456789"})"});
  const Json record = keptRun();
  ASSERT_TRUE(testing::keepStep(record, data_.path(), std::nullopt));
  flush(data_.path(), devConfig(service.submissionsUrl()), service.trust());
  const std::optional<UploadState> state = uploadStateOf(record["id"], data_.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status(), "sent");
  EXPECT_EQ(state->receiptSha256(), std::nullopt);
  EXPECT_EQ(state->url(), std::nullopt);
  const std::string page = readFile(writeReport(record, data_.path(), state));
  EXPECT_TRUE(has(page, "<br>Upload: sent</footer>"));
  // No part of the reply's text may reach the page.
  EXPECT_FALSE(has(page, "evil"));
}

}  // namespace
}  // namespace zentrik
