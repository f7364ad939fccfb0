// The live chart of a run over the scripted engine host: a start clears the bars of the run
// before it, a plan that keeps the rows but brings other units replaces the units, and a step
// that names no unit counts as the unit of its role.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_host_support.h"
#include "install_consent.h"
#include "run/results.h"
#include "run_maps.h"
#include "scripted_host.h"
#include "session_app.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::entryMap;
using testing::ScriptedHost;
using testing::ScriptedRun;
using testing::SessionApp;
using testing::stepMap;
using testing::TempDir;

// Builds the concrete event in place and hands it over as a shared pointer to const, so receivers
// can share it but not alter it.
template <class E, class... Args>
EngineEventPtr event(Args&&... args) {
  return std::make_shared<const E>(std::forward<Args>(args)...);
}

// Keeps the order of the units, so comparisons with the result check order as well as content.
std::vector<std::string> unitIds(const HomeState& state) {
  std::vector<std::string> ids;
  for (const Unit& unit : state.units) ids.push_back(unit.id);
  return ids;
}

// The app is a local of each test and is destroyed before these members, so the directories and
// the host's report callback, which captures the fixture, stay valid for as long as it runs.
class RunSessionLiveChartTest : public ::testing::Test {
 protected:
  // Each call makes a new scripted host and replaces host_, while the data directory and the
  // accepted terms carry over within a test.
  std::unique_ptr<SessionApp> app() {
    acceptTerms(data_.path());
    host_ = std::make_shared<ScriptedHost>();
    host_->report = [this](const Json&, const std::optional<UploadState>&) {
      return std::optional<std::string>(data_.file("report.html"));
    };
    auto made = std::make_unique<SessionApp>(testing::devEnv(data_.path(), pack_.path()), host_);
    made->session();
    return made;
  }

  TempDir data_;
  TempDir pack_;
  std::shared_ptr<ScriptedHost> host_;
};

TEST_F(RunSessionLiveChartTest, ASecondRunStartsWithoutTheBarsOfTheFirst) {
  auto a = app();
  const Json plan = Json::array({stepMap("w", "W net", "onnxruntime:cpu", "cpu")});
  Json record = testing::cpuRecord(3.0);
  // Gives the record an id of its own in place of the fixture's.
  record["id"] = uuid4();
  host_->runs.push_back(ScriptedRun{
      {event<PlanEvent>(plan), event<EntryEvent>(entryMap("w", "onnxruntime:cpu", "cpu", 3.0))},
      record,
      nullptr});
  ASSERT_EQ(a->press(), PressOutcome::started);
  ASSERT_TRUE(a->awaitEnd());
  // The finished run's bar stays on the chart until the next start.
  ASSERT_EQ(a->state().stats.size(), 1u);
  // Bars are looked up by the row's id together with the unit's id.
  EXPECT_EQ(*a->state().stats.find({"w", "cpu"}), 3.0);

  // Set before the press so that the second run stays open; with no events scripted for it either,
  // only the start itself can have emptied the chart.
  host_->holdOutcome = true;
  host_->runs.push_back(ScriptedRun{{}, record, nullptr});
  ASSERT_EQ(a->press(), PressOutcome::started);
  // Checked straight after the press, before the event loop is pumped, and again below once the
  // host has received the second run.
  EXPECT_TRUE(a->state().stats.empty());
  EXPECT_TRUE(a->state().prec.empty());
  ASSERT_TRUE(testing::pumpUntil([&] { return host_->runConfigs.size() == 2; }));
  EXPECT_TRUE(a->state().stats.empty());
}

// Events are passed straight to the session, so the test decides when each plan arrives.
TEST_F(RunSessionLiveChartTest, APlanWithTheSameRowsButOtherUnitsReplacesTheUnits) {
  auto a = app();
  ASSERT_EQ(a->press(), PressOutcome::started);
  // Only the device and model of the GPU step vary; its target stays onnxruntime:gpu-0, which is
  // what keeps the rows equal.
  auto plan = [](const std::string& device, const std::string& model) {
    return Json::array(
        {stepMap("w", "W net", "onnxruntime:cpu", "cpu"),
         stepMap("w", "W net", "onnxruntime:gpu-0", "gpu", device, "network", model)});
  };
  a->session().onEvent(event<PlanEvent>(plan("nv#0", "NVIDIA GeForce RTX 4090")));
  // A copy, as a reference would follow the state and compare the new rows with themselves.
  const std::vector<ChartRow> rows = a->state().rows;
  EXPECT_EQ(unitIds(a->state()), (std::vector<std::string>{"cpu", "nv"}));

  a->session().onEvent(event<PlanEvent>(plan("amd#0", "AMD Radeon RX 7900 XTX")));
  EXPECT_EQ(a->state().rows, rows);
  EXPECT_EQ(unitIds(a->state()), (std::vector<std::string>{"cpu", "amd"}));
  // The new unit takes the bars of its target.
  a->session().onEvent(event<EntryEvent>(
      entryMap("w", "onnxruntime:gpu-0", "gpu", 9.0, {{"placement", {{"accel_pct", 99.4}}}})));
  // The entry names only the target, so finding its bar under amd shows that the target now leads
  // to the unit of the second plan. The lookup gives null when there is no bar, hence the check
  // before the dereference.
  ASSERT_NE(a->state().stats.find({"w", "amd"}), nullptr);
  EXPECT_EQ(*a->state().stats.find({"w", "amd"}), 9.0);
}

// A missing unit key and a null one must be handled alike, each in a new app.
TEST_F(RunSessionLiveChartTest, AStepThatNamesNoUnitCountsAsTheUnitOfItsRole) {
  struct Case {
    const char* name;
    std::function<void(Json&)> unnamed;
  };
  const Case cases[] = {
      {"no unit", [](Json& step) { step.erase("unit"); }},
      {"a null unit", [](Json& step) { step["unit"] = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app();
    ASSERT_EQ(a->press(), PressOutcome::started);
    Json step = stepMap("w", "W net", "onnxruntime:npu", "npu");
    // The array holds a copy of the step, so the plan still names its unit when the step is
    // stripped below.
    a->session().onEvent(event<PlanEvent>(Json::array({step})));
    c.unnamed(step);
    a->session().onEvent(event<StepEvent>(0, step));
    // With no unit in the step, npu can only come from its role.
    EXPECT_EQ(a->state().activeUnit, "npu");
    // The entry of that target lands on the role's bar.
    a->session().onEvent(event<EntryEvent>(
        entryMap("w", "onnxruntime:npu", "npu", 4.0, {{"placement", {{"accel_pct", 99.4}}}})));
    ASSERT_NE(a->state().stats.find({"w", "npu"}), nullptr);
    EXPECT_EQ(*a->state().stats.find({"w", "npu"}), 4.0);
  }
}

}  // namespace
}  // namespace zentrik
