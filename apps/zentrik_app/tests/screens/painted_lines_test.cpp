// One-line texts as they are painted, not as `text()` holds them: a line wider than its box ends
// in "…" inside the box, a line that fits is painted whole, and the home screen's progress label
// after a failed run with a long cause stays one line within the column.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "base/errors.h"
#include "home_harness.h"
#include "painted_text.h"
#include "screens/home/pill_button.h"
#include "screens/home/progress_block.h"
#include "screens/theme/type.h"
#include "screens/widgets/zk_text.h"
#include "scripted_host.h"
#include "window_helpers.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
const QChar kEllipsis(0x2026);

// The one line `w` paints.
testing::PaintedText onlyLine(QWidget& w) {
  const std::vector<testing::PaintedText> lines = testing::paintedTexts(w);
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? testing::PaintedText{} : lines.front();
}

TEST(PaintedLines, ALineWiderThanItsBoxEndsInAnEllipsisInsideIt) {
  struct Case {
    const char* text;
    int width;
    Qt::Alignment alignment;
    bool cut;
  };
  const Case cases[] = {
      {"Run failed  \u00b7  measurement worker (zentrik-worker) exited", 200, Qt::AlignLeft, true},
      {"Run failed  \u00b7  measurement worker (zentrik-worker) exited", 200, Qt::AlignRight, true},
      {"Ready", 200, Qt::AlignLeft, false},
      {"Ready", 200, Qt::AlignHCenter, false},
      {"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 12, Qt::AlignLeft, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZkText line("line", ZkType::num(), Qt::white, c.text);
    line.setAlignment(c.alignment);
    line.resize(c.width, line.sizeHint().height());
    const testing::PaintedText painted = onlyLine(line);
    EXPECT_EQ(line.text(), c.text);  // the whole line for assistive technology
    if (c.cut) {
      EXPECT_TRUE(painted.text.endsWith(kEllipsis)) << painted.text.toStdString();
      EXPECT_TRUE(QString(c.text).startsWith(painted.text.chopped(1).trimmed()));
    } else {
      EXPECT_EQ(painted.text, c.text);
    }
    // Inside the box, but for a single character and "…" that cannot fit a box too narrow.
    EXPECT_GE(painted.origin.x(), -0.5);
    if (painted.text.size() > 2) EXPECT_LE(painted.right(), c.width + 0.5);
  }
}

TEST(PaintedLines, AFailedRunsProgressLabelIsOneLineWithinTheColumn) {
  testing::TempDir data;
  acceptTerms(data.path());
  auto host = std::make_shared<testing::ScriptedHost>();
  host->previewAnswer = testing::planOf({{"mobilenet", "MobileNetV3"}});
  const std::string cause =
      "measurement worker (zentrik-worker) exited with code 70 before it said ready";
  host->runs.push_back({.failure = std::make_exception_ptr(StateError(cause))});
  testing::HomeHarness h(testing::devEnv(data.path(), std::nullopt), host);
  HomeScreen& screen = h.makeScreen();
  ASSERT_TRUE(h.show());
  ASSERT_TRUE(testing::pumpUntil([&] { return h.state().planned; }));
  QTest::mouseClick(&screen.pillButton(), Qt::LeftButton);
  ASSERT_TRUE(testing::pumpUntil([&] { return h.controller().state().phase == RunPhase::failed; }));
  h.run(0.5);

  ZkText& label = h.text("progress-label");
  ASSERT_TRUE(label.text().startsWith("Run failed")) << label.text().toStdString();
  ASSERT_GT(ZkType::lineHeight(label.style()), 0);
  const testing::PaintedText painted = onlyLine(label);
  EXPECT_TRUE(painted.text.startsWith("Run failed"));
  EXPECT_TRUE(painted.text.endsWith(kEllipsis)) << painted.text.toStdString();
  EXPECT_LE(painted.right(), label.width() + 0.5);
  EXPECT_EQ(label.height(), label.sizeHint().height());  // one line, no wrapping
  EXPECT_EQ(label.width(), screen.findChild<ProgressBlock*>()->width());
}

}  // namespace
}  // namespace zentrik
