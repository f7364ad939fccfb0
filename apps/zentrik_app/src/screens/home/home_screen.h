// The application's single main screen: the home blocks stacked in one narrow column that
// scrolls, over the one animation state it owns. It turns the run button's presses into calls of
// the run controller, beats of the home model into animations and the run's lifecycle into the
// run button's looks; it asks for the plan preview after its first paint, measures its content
// for the window and keeps the window title current (both as signals, for the shell to wire to
// the window). It writes the home state once: when a final score has counted up.
#pragma once

#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "screens/home/home_texts.h"
#include "screens/motion/frame_ticker.h"
#include "screens/motion/motion.h"
#include "screens/theme/layout.h"
#include "state/base/subscription.h"
#include "state/home/beats.h"
#include "state/run/run_controller.h"

class QSpacerItem;
class QVBoxLayout;

namespace zentrik {

class AppContainer;
class BrandBadge;
class HomeModel;
class LastResult;
class LayoutScope;
class LiveChart;
class PillButton;
class ProgressBlock;
class QuietActions;
class RoleChips;
class RunSession;
class StatusCard;
class TrendStrip;
class ZkText;

class HomeScreen : public QWidget {
  Q_OBJECT

 public:
  using OnOpenRun = std::function<void(const Json& run)>;
  using OnOpenPath = std::function<void(const std::string& path)>;

  // The shell's five values: "View Reports" opens the reports (`onReport`, a link shown while
  // `hasReports`), a trend column opens its run (`onOpenRun`), "Open log" opens the failure note
  // (`onOpenPath`), "Quit Zentrik" quits (`onQuit`). The animation is driven by tickers from
  // `tickers` and its particles and sparks draw from `random`.
  HomeScreen(AppContainer& app, std::function<void()> onReport, OnOpenRun onOpenRun,
             bool hasReports, OnOpenPath onOpenPath, std::function<void()> onQuit,
             QWidget* parent = nullptr, const TickerFactory& tickers = timerTickers(),
             RandomSource random = unseededRandom());
  ~HomeScreen() override;

  // The animation state of the screen and of the panels opened over it.
  Motion& motion() { return *motion_; }

  // A press of the run button (a tap, or the shell's Run action), or with `viaKey` the shell's
  // Stop action (Escape): the run controller decides; the button shows its press look unless a
  // press during a run was ignored.
  void press(bool viaKey = false);
  // The pointer went down on the run button: the press look, except while stopping or in the
  // first 0.6 s of a run, when the press will be ignored.
  void pressBeat();

  void setHasReports(bool hasReports);
  // The window title as it stands (titleChanged tells of each change).
  const QString& title() const { return title_; }
  bool compact() const { return layout_.compact; }

  // The blocks, top to bottom.
  BrandBadge& badge() const { return *badge_; }
  StatusCard& statusCard() const { return *card_; }
  RoleChips& chips() const { return *chips_; }
  LastResult& lastResult() const { return *last_; }
  LiveChart& liveChart() const { return *chart_; }
  ProgressBlock& progressBlock() const { return *progress_; }
  PillButton& pillButton() const { return *pill_; }
  TrendStrip& trendStrip() const { return *trend_; }
  QuietActions& quietActions() const { return *quiet_; }
  // The column of blocks, as measured for the window.
  QWidget& column() const { return *column_; }

 signals:
  // The window's content size for the column measured now: the column's width and height plus
  // the paddings around it; `planned` once the plan preview has arrived.
  void contentSizeChanged(QSizeF size, bool planned);
  // The window title, each time it changes.
  void titleChanged(QString title);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Page;

  void onLifecycle(const std::optional<RunLifecycle>& previous, const RunLifecycle& next);
  void onBeat(const Beat& beat);
  void settleScore();
  std::optional<CountUpTexts> countUpText() const;
  std::string progressLabel(const HomeState& state, const RunLifecycle& lifecycle) const;
  void showActiveUnit(const std::optional<std::string>& id);
  // Everything that follows the clock, the home state and the lifecycle.
  void rebuild();
  void firstPainted();
  void followLayout();
  void applyLayout(const ZkLayout& layout);
  void followWindow();
  void columnMeasured(QSizeF column);
  void reportSize();
  double verticalPadding() const { return layout_.compact ? 12 : 20; }

  HomeModel& home_;
  RunController& controller_;
  RunSession& session_;
  std::function<void()> onReport_;
  OnOpenPath onOpenPath_;

  std::unique_ptr<Motion> motion_;
  ZkLayout layout_;
  QPointer<LayoutScope> layoutScope_;
  Subscription layoutWatch_;
  QPointer<QWidget> window_;
  std::optional<RunLifecycle> lifecycle_;
  std::optional<CountUpBeat> pendingCountUp_;
  std::optional<std::string> openLogPath_;  // the failure note "Open log" opens
  std::optional<QSizeF> columnSize_;
  bool reportedPlanned_ = false;
  bool previewAsked_ = false;
  QString title_;

  Page* page_;
  QWidget* column_;
  QVBoxLayout* columnLayout_;
  struct Space {
    QSpacerItem* item;
    int compact;
    int regular;
  };
  std::vector<Space> spaces_;
  BrandBadge* badge_;
  ZkText* tagline_;
  StatusCard* card_;
  RoleChips* chips_;
  LastResult* last_;
  LiveChart* chart_;
  ProgressBlock* progress_;
  PillButton* pill_;
  TrendStrip* trend_;
  QuietActions* quiet_;
};

}  // namespace zentrik
