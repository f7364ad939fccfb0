// A whole run through the session the container makes with the product's delays: the engine
// host is asked to run only after the start delay, the upload after the saved run is waited for
// under the product's upload limit (seen on the event loop's timer while the results service
// stand-in holds its answer, so the test never waits for the limit itself), and an upload the
// service refuses or cannot take still opens the report written before it.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "engine_host_support.h"
#include "install_consent.h"
#include "record_fixture.h"
#include "results_service.h"
#include "scripted_host.h"
#include "session_app.h"
#include "state/host/local_engine_host.h"
#include "state/settings/share_controller.h"
#include "test_support.h"
#include "upload_state.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::kSubmissionsPath;
using testing::ResultsService;
using testing::ScriptedAnswer;
using testing::ScriptedHost;
using testing::ScriptedRun;
using testing::SessionApp;
using testing::TempDir;

const std::string kDot = "  \u00b7  ";
const std::string kReceipt = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// A benchmark record on the CPU as a run builds it, with an id of its own.
Json benchmarkRecord() {
  const testing::RecordInput in = testing::cpuRunInput(Json::array({testing::entryOf(
      "onnxruntime:cpu", "cpu", "gemm_4096x4096x8", "fp32", testing::statsOf(4.0, 270, 0.012))}));
  Json record = testing::recordOf(in);
  record["id"] = uuid4();
  return record;
}

// Runs played back by the scripted host; saving, signing, queueing and the report done by the
// real local engine host.
class ScriptedRunSavedForReal : public EngineHost {
 public:
  explicit ScriptedRunSavedForReal(std::shared_ptr<const AppEnv> env)
      : real_(std::make_shared<LocalEngineHost>(std::move(env))) {}

  ScriptedHost scripted;

  void preview(const RunConfig& config, std::function<void(Preview)> onValue,
               ErrorSink onError) override {
    scripted.preview(config, std::move(onValue), std::move(onError));
  }
  void run(const RunConfig& config, EventSink onEvent, StopQuery shouldStop,
           std::function<void(Json)> onRecord, ErrorSink onError) override {
    asked.push_back(std::chrono::steady_clock::now());
    scripted.run(config, std::move(onEvent), std::move(shouldStop), std::move(onRecord),
                 std::move(onError));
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

  // When each run was asked for.
  std::vector<std::chrono::steady_clock::time_point> asked;

 private:
  std::shared_ptr<LocalEngineHost> real_;
};

// The timers pending on the UI thread's event loop that have `least` or more to go, by number,
// with the time each has left. Qt numbers its timers from 1 and reuses freed numbers, so the
// numbers in use stay far below the bound.
std::map<int, std::chrono::milliseconds> pendingTimers(std::chrono::milliseconds least) {
  std::map<int, std::chrono::milliseconds> found;
  QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
  for (int id = 1; id < (1 << 16); ++id) {
    const int left = loop->remainingTime(id);
    if (left >= least.count()) found.emplace(id, left);
  }
  return found;
}

class RunSessionProductDelaysTest : public ::testing::Test {
 protected:
  // An application whose terms are accepted and whose sharing is on, uploading to the service
  // with its certificate trusted; its session is the container's own unless `delays` are given.
  void start(std::optional<RunSession::Delays> delays = std::nullopt) {
    data_ = std::make_unique<TempDir>();
    acceptTerms(data_->path());
    auto env = testing::devEnv(data_->path(), testing::smallPackDir(),
                               {{"ZENTRIK_SUBMIT_URL", service_.submissionsUrl()}});
    host_ = std::make_shared<ScriptedRunSavedForReal>(env);
    app_ = std::make_unique<SessionApp>(env, host_, delays.value_or(RunSession::Delays{}));
    app_->app().make<ShareController>(service_.trust());
    if (delays) {
      app_->session();
    } else {
      app_->app().runSession();
    }
  }

  ResultsService service_;
  std::unique_ptr<TempDir> data_;
  std::shared_ptr<ScriptedRunSavedForReal> host_;
  std::unique_ptr<SessionApp> app_;
};

TEST_F(RunSessionProductDelaysTest, TheRunStartsAfterTheStartDelayAndTheUploadHasTwentySeconds) {
  service_.script(kSubmissionsPath,
                  ScriptedAnswer(201, R"({"receipt_sha256": ")" + kReceipt + R"("})", "", true));
  start();
  host_->scripted.runs.push_back(ScriptedRun{{}, benchmarkRecord(), nullptr});

  // Long waits of anything else in this process are no part of the run.
  const std::map<int, std::chrono::milliseconds> before = pendingTimers(1s);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_EQ(app_->controller().press(), PressOutcome::started);
  EXPECT_EQ(app_->controller().state().phase, RunPhase::running);
  EXPECT_TRUE(host_->asked.empty());
  ASSERT_TRUE(testing::pumpUntil([&] { return !host_->asked.empty(); }));
  // A timer of 250 ms fires no earlier than 5 % before its time.
  EXPECT_GE(host_->asked.front() - pressed, 237ms);

  ASSERT_TRUE(app_->awaitEnd());
  const std::optional<std::string> firstReport = app_->state().reportPath;
  ASSERT_TRUE(firstReport);
  ASSERT_TRUE(service_.waitForHeld());

  // The upload is held: the only long wait pending is the upload limit, begun after the press.
  const auto sincePress = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - pressed);
  std::vector<std::chrono::milliseconds> waits;
  for (const auto& [id, left] : pendingTimers(1s))
    if (!before.contains(id)) waits.push_back(left);
  ASSERT_EQ(waits.size(), 1u);
  // A wait of 20 s and more is kept to whole seconds.
  EXPECT_LE(waits[0], 21s);
  EXPECT_GE(waits[0], 20s - sincePress - 1s);
  EXPECT_TRUE(app_->opened().empty());
  EXPECT_EQ(app_->state().errorLog, std::nullopt);

  // The answer comes within the limit: the report, written again with the code, opens; nothing
  // is logged.
  service_.release();
  ASSERT_TRUE(testing::pumpUntil([&] { return !app_->opened().empty(); }));
  EXPECT_EQ(app_->state().uploadNote, "sent" + kDot + "ABCD-EF01-2345");
  ASSERT_TRUE(app_->state().reportPath);
  EXPECT_EQ(app_->opened(), (std::vector<std::string>{*app_->state().reportPath}));
  EXPECT_NE(readFile(*app_->state().reportPath).find("ABCD-EF01-2345"), std::string::npos);
  EXPECT_EQ(app_->state().errorLog, std::nullopt);
  EXPECT_EQ(app_->lastError(), "");
}

TEST_F(RunSessionProductDelaysTest, AnUploadTheServiceRefusesOrCannotTakeOpensTheEarlierReport) {
  struct Case {
    const char* name;
    int status;
    std::string note;
  };
  const Case cases[] = {
      {"the service is unavailable: the result stays queued", 503, "queued"},
      {"the service refuses the result", 422, "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script(kSubmissionsPath, ScriptedAnswer(c.status, R"({"error": "no"})"));
    start(RunSession::Delays{0ms, 1min});
    host_->scripted.runs.push_back(ScriptedRun{{}, benchmarkRecord(), nullptr});
    ASSERT_EQ(app_->press(), PressOutcome::started);
    ASSERT_TRUE(app_->awaitEnd());
    const std::optional<std::string> report = app_->state().reportPath;
    ASSERT_TRUE(report);
    ASSERT_TRUE(testing::pumpUntil([&] { return !app_->opened().empty(); }));
    EXPECT_EQ(app_->opened(), (std::vector<std::string>{*report}));
    EXPECT_EQ(app_->state().uploadNote, c.note);
    EXPECT_EQ(app_->state().reportPath, report);
    EXPECT_EQ(app_->state().errorLog, std::nullopt);
    app_.reset();
    host_.reset();
  }
}

}  // namespace
}  // namespace zentrik
