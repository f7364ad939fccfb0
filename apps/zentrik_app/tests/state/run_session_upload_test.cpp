// The upload after a saved run, against the results service stand-in over HTTPS on loopback
// with TLS verified: a benchmark run (its record canned, everything else done by the real local
// engine host: saving, signing, queueing, the report) is uploaded, its status and verification
// code shown and its report written again with the code; an upload slower than the limit opens
// the report first and changes the texts later, also during the following run.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "install_consent.h"
#include "json/settings.h"
#include "record_fixture.h"
#include "results_service.h"
#include "run/results.h"
#include "session_app.h"
#include "state/host/local_engine_host.h"
#include "state/settings/share_controller.h"
#include "test_support.h"
#include "upload_state.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::kSubmissionsPath;
using testing::ResultsService;
using testing::ScriptedAnswer;
using testing::SessionApp;
using testing::TempDir;

const std::string kDot = "  \u00b7  ";
// A receipt digest the service stand-in answers with when the test scripts its answer.
const std::string kReceipt = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// A benchmark record on the CPU as a run builds it, with an id of its own.
Json benchmarkRecord() {
  const testing::RecordInput in = testing::cpuRunInput(
      Json::array({testing::entryOf("onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32",
                                    testing::statsOf(4.0, 270, 0.012)),
                   testing::entryOf("onnxruntime:cpu", "cpu", "resnet50", "fp32",
                                    testing::statsOf(250, 8.2, 0.021))}));
  Json record = testing::recordOf(in);
  record["id"] = uuid4();
  return record;
}

// The real local engine host, except that a run answers with the next canned record (held
// until release() with `hold`).
class CannedRunHost : public EngineHost {
 public:
  explicit CannedRunHost(std::shared_ptr<const AppEnv> env)
      : real_(std::make_shared<LocalEngineHost>(std::move(env))),
        receiver_(std::make_unique<QObject>()) {}

  std::deque<Json> records;
  bool hold = false;

  void preview(const RunConfig& config, std::function<void(Preview)> onValue,
               ErrorSink onError) override {
    real_->preview(config, std::move(onValue), std::move(onError));
  }
  void run(const RunConfig&, EventSink, StopQuery, std::function<void(Json)> onRecord,
           ErrorSink) override {
    if (records.empty()) return;
    pending_ = [onRecord, record = records.front()] { onRecord(record); };
    records.pop_front();
    if (!hold) release();
  }
  void release() {
    if (pending_)
      QMetaObject::invokeMethod(receiver_.get(), std::exchange(pending_, nullptr),
                                Qt::QueuedConnection);
  }
  void keep(const Json& record, std::function<void()> onDone, ErrorSink onError) override {
    real_->keep(record, std::move(onDone), std::move(onError));
  }
  void writeReport(const Json& record, std::optional<UploadState> upload,
                   std::function<void(std::optional<std::string>)> onPath) override {
    real_->writeReport(record, std::move(upload), std::move(onPath));
  }
  void installKeyStore(std::function<void(std::string)> onText) override {
    real_->installKeyStore(std::move(onText));
  }

 private:
  std::shared_ptr<LocalEngineHost> real_;
  std::unique_ptr<QObject> receiver_;
  std::function<void()> pending_;
};

class RunSessionUploadTest : public ::testing::Test {
 protected:
  // An application whose terms are accepted and whose sharing is on, uploading to the service
  // with its certificate trusted, waiting at most `limit` for the upload after a run.
  void start(std::chrono::milliseconds limit, bool openReport = true) {
    acceptTerms(data_.path());
    if (!openReport) setSetting("open_report", false, data_.path());
    auto env = testing::devEnv(data_.path(), testing::smallPackDir(),
                               {{"ZENTRIK_SUBMIT_URL", service_.submissionsUrl()}});
    host_ = std::make_shared<CannedRunHost>(env);
    app_ = std::make_unique<SessionApp>(env, host_,
                                        RunSession::Delays{std::chrono::milliseconds(0), limit});
    app_->app().make<ShareController>(service_.trust());
    app_->session();
  }

  // Starts the run of the next canned record and waits until it is saved.
  Json run() {
    Json record = benchmarkRecord();
    host_->records.push_back(record);
    EXPECT_EQ(app_->press(), PressOutcome::started);
    EXPECT_TRUE(app_->awaitEnd());
    return record;
  }

  std::string text(const std::string& path) const {
    return fs::is_regular_file(path) ? readFile(path) : "";
  }

  ResultsService service_;
  TempDir data_;
  std::shared_ptr<CannedRunHost> host_;
  std::unique_ptr<SessionApp> app_;
};

TEST_F(RunSessionUploadTest, ASentResultShowsItsCodeAndOpensTheReportWrittenWithIt) {
  start(std::chrono::minutes(1));
  const Json record = run();
  ASSERT_TRUE(testing::pumpUntil([&] { return !app_->opened().empty(); }));

  const std::string id = record.at("id");
  const std::optional<UploadState> state = uploadStateOf(id, data_.path());
  ASSERT_TRUE(state);
  ASSERT_EQ(state->status(), "sent");
  const std::optional<std::string> code = state->verificationCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(app_->state().uploadNote, "sent" + kDot + *code);
  EXPECT_TRUE(service_.complaints().empty()) << service_.complaints().front();
  // The page opened is the one written after the upload, with the code in it.
  ASSERT_TRUE(app_->state().reportPath);
  EXPECT_EQ(app_->opened(), (std::vector<std::string>{*app_->state().reportPath}));
  EXPECT_NE(text(*app_->state().reportPath).find(*code), std::string::npos);
  EXPECT_EQ(app_->state().errorLog, std::nullopt);
}

TEST_F(RunSessionUploadTest, AnUploadSlowerThanTheLimitOpensTheReportFirstAndLandsLater) {
  service_.script(kSubmissionsPath,
                  ScriptedAnswer(201, R"({"receipt_sha256": ")" + kReceipt + R"("})", "", true));
  start(std::chrono::milliseconds(300));
  run();
  const std::optional<std::string> firstReport = app_->state().reportPath;
  ASSERT_TRUE(firstReport);
  ASSERT_TRUE(service_.waitForHeld());

  // The limit passes: the report written before the upload opens, and the note names the limit.
  ASSERT_TRUE(testing::pumpUntil([&] { return !app_->opened().empty(); }));
  EXPECT_EQ(app_->opened(), (std::vector<std::string>{*firstReport}));
  EXPECT_EQ(text(*firstReport).find("ABCD-EF01-2345"), std::string::npos);
  EXPECT_EQ(app_->state().uploadNote, std::nullopt);
  EXPECT_EQ(app_->state().errorLog, data_.file("last_error.txt"));
  const std::string logged = app_->lastError();
  EXPECT_EQ(logged.substr(logged.find("  ") + 2),
            "the upload before opening the report: the upload did not finish within 0.3 s\n"
            "TimeoutException: the upload did not finish within 0.3 s\n");

  // A following run starts; the first run's upload lands while it goes on.
  host_->hold = true;
  host_->records.push_back(benchmarkRecord());
  ASSERT_EQ(app_->press(), PressOutcome::started);
  EXPECT_EQ(app_->state().errorLog, std::nullopt);
  service_.release();
  ASSERT_TRUE(testing::pumpUntil([&] { return app_->state().uploadNote.has_value(); }));
  EXPECT_TRUE(isActive(app_->controller().state().phase));
  EXPECT_EQ(app_->state().uploadNote, "sent" + kDot + "ABCD-EF01-2345");
  ASSERT_TRUE(testing::pumpUntil([&] {
    const auto& path = app_->state().reportPath;
    return path && text(*path).find("ABCD-EF01-2345") != std::string::npos;
  }));
  // Nothing more opens: the report was opened at the limit.
  testing::pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(app_->opened().size(), 1u);
}

TEST_F(RunSessionUploadTest, AQueuedOrRejectedResultIsShownAsSuchWithNoSecondReport) {
  struct Case {
    int status;
    std::string note;
  };
  for (const Case& c : {Case{503, "queued"}, Case{400, "rejected"}}) {
    SCOPED_TRACE(c.note);
    service_.script(kSubmissionsPath, ScriptedAnswer(c.status, R"({"error": "no"})"));
    start(std::chrono::minutes(1));
    run();
    const std::optional<std::string> report = app_->state().reportPath;
    ASSERT_TRUE(testing::pumpUntil([&] { return !app_->opened().empty(); }));
    EXPECT_EQ(app_->state().uploadNote, c.note);
    EXPECT_EQ(app_->state().reportPath, report);
    EXPECT_EQ(app_->opened(), (std::vector<std::string>{*report}));
    size_t pages = 0;
    for (const auto& entry : fs::directory_iterator(data_.file("reports")))
      pages += entry.path().string().ends_with(".html");
    EXPECT_EQ(pages, 1u);
    app_.reset();
    fs::remove_all(data_.file("outbox"));
    fs::remove_all(data_.file("reports"));
  }
}

TEST_F(RunSessionUploadTest, WithOpenReportOffTheResultIsUploadedAndNothingOpens) {
  start(std::chrono::minutes(1), false);
  ::testing::internal::CaptureStdout();
  const Json record = run();
  ASSERT_TRUE(testing::pumpUntil([&] { return app_->state().uploadNote.has_value(); }));
  std::string out;
  ASSERT_TRUE(testing::pumpUntil([&] {
    out += ::testing::internal::GetCapturedStdout();
    if (out.find(" (not opened)\n") != std::string::npos) return true;
    ::testing::internal::CaptureStdout();
    return false;
  }));
  EXPECT_EQ(app_->state().uploadNote->rfind("sent" + kDot, 0), 0u) << *app_->state().uploadNote;
  EXPECT_TRUE(
      fs::exists(data_.file("outbox/sent/" + record.at("id").get<std::string>() + ".json")));
  EXPECT_NE(out.find("Zentrik report: " + *app_->state().reportPath + " (not opened)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(app_->opened().empty());
}

}  // namespace
}  // namespace zentrik
