// The home screen over a run session on the real local engine host: the real zentrik-worker,
// ONNX Runtime and the build's small pack, a quick run from the click on the run button to the
// settled score, the screen's animation stepped by hand all the way.
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "engine_host_support.h"
#include "home_harness.h"
#include "install_consent.h"
#include "json/pyformat.h"
#include "json/settings.h"
#include "screens/home/live_chart.h"
#include "screens/home/live_geometry.h"
#include "screens/home/pill_button.h"
#include "screens/home/role_chips.h"
#include "screens/home/trend_strip.h"
#include "shots.h"
#include "state/host/local_engine_host.h"
#include "test_support.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;
using testing::buildBin;
using testing::HomeHarness;
using testing::smallPackDir;

TEST(HomeScreenRoadTest, AQuickRunFromTheClickToTheSettledScore) {
  ASSERT_TRUE(fs::exists(buildBin() + "/zentrik-worker")) << "the worker was not built";
  ASSERT_TRUE(fs::exists(smallPackDir() + "/manifest.json")) << "no small pack";
  testing::TempDir data;
  acceptTerms(data.path());
  setSetting("quick", true, data.path());
  const auto env =
      testing::devEnv(data.path(), smallPackDir(),
                      {{"ZENTRIK_SECONDS", "0.1"}, {"ZENTRIK_BACKENDS", "onnxruntime"}});
  HomeHarness h(env, std::make_shared<LocalEngineHost>(env));
  HomeScreen& screen = h.makeScreen();
  ASSERT_TRUE(h.show());

  // The plan preview fills the chart's rows and the chips' units.
  ASSERT_TRUE(testing::pumpUntil([&] { return h.state().planned; }, std::chrono::minutes(2)));
  const HomeState& planned = h.state();
  ASSERT_GE(planned.rows.size(), 2u);
  EXPECT_EQ(planned.rows.front(), (ChartRow{"peak", "Peak (matrix)"}));
  EXPECT_EQ(liveEmptyText(planned), std::nullopt);
  EXPECT_EQ(
      screen.liveChart().height(),
      static_cast<int>(liveChartHeight(static_cast<int>(planned.rows.size()), planned.ghostShown,
                                       static_cast<int>(planned.units.size()))));
  const Motion& m = h.motion();
  ASSERT_FALSE(m.units.empty());
  EXPECT_EQ(m.units, planned.units);
  EXPECT_TRUE(
      std::any_of(m.units.begin(), m.units.end(), [](const Unit& u) { return u.id == "cpu"; }));
  const ChipRow chips = chipRow(m.units, 312);
  EXPECT_EQ(chips.chips.size(), m.units.size() + 1);  // no NPU here: its chip says so
  EXPECT_EQ(h.textOf("progress-label").rfind("Ready  \u00b7  ", 0), 0u)
      << h.textOf("progress-label");

  // A click runs it; bars grow towards their targets as entries land.
  QTest::mouseClick(&screen.pillButton(), Qt::LeftButton);
  ASSERT_EQ(h.controller().state().phase, RunPhase::running);
  std::map<std::string, double> grown;  // bar name to the longest length seen
  bool sawGrowing = false;
  bool sawRunningTitle = false;
  bool keptMidRun = false;
  const bool ended = testing::pumpUntil(
      [&] {
        h.step(0.05);
        for (const auto& [name, bar] : m.bars) {
          if (bar.value > 0 && bar.value < bar.target) sawGrowing = true;
          grown[name] = std::max(grown[name], bar.value);
        }
        // A look at the screen once two bars stand, while the run goes on.
        if (!keptMidRun && h.state().stats.size() >= 2 && isActive(h.controller().state().phase)) {
          keptMidRun = true;
          EXPECT_FALSE(testing::keepShot(testing::shotOf(screen), "home-road-mid-run").isEmpty());
        }
        if (screen.title().startsWith(QString::fromUtf8("Zentrik \u2014 ")) &&
            screen.title().endsWith("%"))
          sawRunningTitle = true;
        return !isActive(h.controller().state().phase) && !h.controller().saving();
      },
      std::chrono::minutes(8));
  ASSERT_TRUE(ended);
  ASSERT_EQ(h.controller().state().phase, RunPhase::complete) << h.app().lastError();
  EXPECT_TRUE(sawGrowing);
  EXPECT_TRUE(sawRunningTitle);
  const HomeState& done = h.state();
  ASSERT_TRUE(done.stats.contains({"peak", "cpu"}));
  const double peak = grown[Motion::barKey("peak", "cpu")];
  EXPECT_GT(peak, 0);

  // The score counts up and settles on the card and in the title.
  ASSERT_TRUE(done.titleScore.has_value());
  const std::string score = pyFixed(*done.titleScore, 1) + " TOPS";
  ASSERT_TRUE(testing::pumpUntil([&] {
    h.step(0.05);
    return h.state().processor.rfind(score, 0) == 0;
  }));
  h.run(0.5);
  EXPECT_EQ(h.textOf("card-processor").rfind(score, 0), 0u) << h.textOf("card-processor");
  EXPECT_EQ(h.state().targetTitle, "ZENTRIK SCORE");
  const std::string title = screen.title().toStdString();
  EXPECT_EQ(title.rfind("Zentrik \u2014 " + score, 0), 0u) << title;
  EXPECT_FALSE(testing::keepShot(testing::shotOf(screen), "home-road-settled").isEmpty());
  // The saved run stands in the trend strip.
  EXPECT_EQ(screen.trendStrip().geometry().count(), 1);
  // Every bar arrived at its length.
  for (const auto& [name, bar] : m.bars) EXPECT_DOUBLE_EQ(bar.value, bar.target);
}

}  // namespace
}  // namespace zentrik
