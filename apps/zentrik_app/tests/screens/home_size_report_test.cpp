// What the home screen reports to the window when the plan arrives: the first report with the
// plan in carries the column laid out for the plan (the window is placed once, for that size),
// whatever else the event loop holds at that moment.
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "event_pump.h"
#include "home_harness.h"
#include "screens/home/home_screen.h"
#include "screens/theme/layout.h"

namespace zentrik {
namespace {

using testing::HomeHarness;

class HomeSizeReportTest : public testing::ScriptedHomeTest {};

// The first report that has the plan in, once it has come; its height.
std::optional<double> firstPlanned(const QSignalSpy& sizes) {
  for (const QList<QVariant>& report : sizes)
    if (report.at(1).toBool()) return report.at(0).toSizeF().height();
  return std::nullopt;
}

TEST_F(HomeSizeReportTest, TheFirstPlannedReportCarriesThePlannedColumn) {
  struct Case {
    const char* name;
    bool compact;
    int networks;
  };
  const Case cases[] = {{"regular, two networks", false, 2},
                        {"regular, no network", false, 0},
                        {"compact, two networks", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> networks = {
        {"mobilenet_v3", "MobileNetV3-Large"}, {"resnet50", "ResNet-50"}};
    networks.resize(c.networks);
    host_->previewAnswer = testing::planOf(networks);
    HomeHarness& h = harness();
    QWidget window;
    new LayoutScope(&window, ZkLayout{c.compact, 312, 28});
    auto* frame = new QVBoxLayout(&window);
    frame->setContentsMargins(0, 0, 0, 0);
    HomeScreen& screen = h.makeScreen(&window);
    frame->addWidget(&screen);
    QSignalSpy sizes(&screen, &HomeScreen::contentSizeChanged);
    window.resize(368, 800);
    window.show();
    ASSERT_TRUE(testing::pumpUntil([&] { return firstPlanned(sizes).has_value(); }));
    const double planned = *firstPlanned(sizes);
    // The column as the plan leaves it, once nothing is pending any more.
    QCoreApplication::sendPostedEvents();
    screen.column().layout()->activate();
    const double padding = c.compact ? 24 : 40;
    EXPECT_EQ(planned, screen.column().height() + padding);
    ASSERT_FALSE(sizes.first().at(1).toBool()) << "the plan came before the first measurement";
    // The plan's rows change the column: the report before the plan had another height.
    if (c.networks > 0) {
      EXPECT_NE(sizes.first().at(0).toSizeF().height(), planned);
    }
    // Every planned report after the first has the same size: nothing moved the column since.
    testing::pumpFor(std::chrono::milliseconds(100));
    for (const QList<QVariant>& report : sizes)
      if (report.at(1).toBool()) {
        EXPECT_EQ(report.at(0).toSizeF().height(), planned);
      }
    h.dropScreen();
  }
}

}  // namespace
}  // namespace zentrik
