/*
 * Stacks the home screen's blocks in one scrolled column and keeps them in step with the home
 * state, the run's lifecycle and the animation clock. Beats and lifecycle changes set values on
 * the shared Motion; its notifications and those of the home state both end in rebuild, which
 * derives the texts, the log action and the window title. Layout changes pass through applyLayout
 * to every block, and measured column sizes go out as contentSizeChanged. The animation state must
 * outlive the blocks and listeners that read it, which sets the order of construction and
 * destruction.
 */
#include "screens/home/home_screen.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <variant>

#include "screens/home/brand_badge.h"
#include "screens/home/last_result.h"
#include "screens/home/live_chart.h"
#include "screens/home/pill_button.h"
#include "screens/home/progress_block.h"
#include "screens/home/quiet_actions.h"
#include "screens/home/role_chips.h"
#include "screens/home/status_card.h"
#include "screens/home/trend_strip.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/measure_size.h"
#include "screens/widgets/scroll_bars.h"
#include "screens/widgets/zk_text.h"
#include "state/history/history_store.h"
#include "state/home/home_model.h"
#include "state/host/app_container.h"
#include "state/run/run_session.h"

namespace zentrik {

namespace {

// How far past the animation clock's present time a press keeps the button's pressed look.
constexpr double kPressLook = 0.18;
// For this long after a run starts, pressBeat is ignored, so the press that started the run is not
// shown twice.
constexpr double kPressGrace = 0.6;
constexpr double kCountUpSeconds = 1.1;
constexpr Argb kScoreFlash = 0xFF3B9BFF;
const QString kTagline = QStringLiteral("CROSS-PLATFORM NPU BENCHMARK");

}  // namespace

// The scrolled page: the screen's background, and the moment of the first paint.
class HomeScreen::Page : public QWidget {
 public:
  Page(HomeScreen* screen) : QWidget(screen), screen_(screen) {}

 protected:
  // The flag is set before the call, so a repaint never announces the first paint again.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), zk().bg);
    if (!painted_) {
      painted_ = true;
      screen_->firstPainted();
    }
  }

 private:
  HomeScreen* screen_;
  bool painted_ = false;
};

HomeScreen::HomeScreen(AppContainer& app, std::function<void()> onReport, OnOpenRun onOpenRun,
                       bool hasReports, OnOpenPath onOpenPath, std::function<void()> onQuit,
                       QWidget* parent, const TickerFactory& tickers, RandomSource random)
    : QWidget(parent),
      home_(app.home()),
      controller_(app.runController()),
      session_(app.runSession()),
      onReport_(std::move(onReport)),
      onOpenPath_(std::move(onOpenPath)),
      layout_(ZkLayout::of(parent)) {
  setObjectName("home-screen");
  // Made before the blocks, with the width and strip height of the layout found at the parent.
  motion_ = std::make_unique<Motion>(tickers, zentrik::palette(), layout_.energyHeight(),
                                     std::move(random));
  motion_->width = layout_.width;
  new MotionScope(this, *motion_);

  QPalette ground = palette();
  ground.setColor(QPalette::Window, zk().bg);
  ground.setColor(QPalette::Base, zk().bg);
  setPalette(ground);
  setAutoFillBackground(true);

  const double w = layout_.width;
  page_ = new Page(this);
  column_ = new QWidget(page_);
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(0, 0, 0, 0);
  columnLayout_->setSpacing(0);
  // The column always takes the size its blocks ask for, not the page's, so its measured size is
  // the content's true size.
  columnLayout_->setSizeConstraint(QLayout::SetFixedSize);
  // Adds a block and the space below it. Each spacer starts at its regular height and is recorded
  // with both heights, so applyLayout can switch it; two zeros mean no spacer, as under the last
  // block.
  const auto add = [this](QWidget* block, int compactSpace, int regularSpace) {
    columnLayout_->addWidget(block, 0, Qt::AlignHCenter);
    if (compactSpace == 0 && regularSpace == 0) return;
    auto* space = new QSpacerItem(0, regularSpace, QSizePolicy::Minimum, QSizePolicy::Fixed);
    columnLayout_->addSpacerItem(space);
    spaces_.push_back({space, compactSpace, regularSpace});
  };
  badge_ = new BrandBadge(layout_.compact ? 88 : 148, column_);
  add(badge_, 4, 8);
  tagline_ =
      new ZkText("tagline", ZkType::tagline(), toQColor(0xFF7C808C), tracked(kTagline), column_);
  tagline_->setAlignment(Qt::AlignHCenter);
  tagline_->setFixedWidth(static_cast<int>(w));
  add(tagline_, 8, 16);
  card_ = new StatusCard(home_, w, column_);
  add(card_, 8, 12);
  chips_ = new RoleChips(w, column_);
  add(chips_, 6, 10);
  last_ = new LastResult(home_, w, column_);
  add(last_, 14, 14);
  chart_ = new LiveChart(home_, w, column_);
  add(chart_, 10, 18);
  progress_ = new ProgressBlock("progress", w, layout_.energyHeight(), column_);
  add(progress_, 10, 16);
  pill_ = new PillButton([this] { press(); }, [this] { pressBeat(); }, w, column_);
  add(pill_, 8, 14);
  trend_ = new TrendStrip(app.history(), home_.beats(), std::move(onOpenRun), w, column_);
  add(trend_, 8, 14);
  quiet_ = new QuietActions(
      hasReports,
      [this] {
        if (onReport_) onReport_();
      },
      nullptr, std::move(onQuit), column_);
  add(quiet_, 0, 0);

  // Stands between page and column so that every new column size reaches columnMeasured.
  auto* measure = new MeasureSize([this](QSizeF size) { columnMeasured(size); }, column_, page_);
  auto* pageLayout = new QVBoxLayout(page_);
  pageLayout->addWidget(measure, 0, Qt::AlignCenter);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("home-scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  // The page scrolls under the pointer; it is no stop of the Tab order, which goes from control
  // to control, each showing its ring.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(page_);
  paintScrollBars(*scroll);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  // Needed even with an unchanged layout: it sets the page's margins and puts the spacers at their
  // compact heights where the layout is compact. No size is reported yet, as none has been
  // measured.
  applyLayout(layout_);

  // The animation follows the beats, the run's lifecycle and the units of the home state; each
  // listener hears the present state at once.
  Watcher& watcher = Watcher::of(this);
  watcher.hold(home_.beats().listen([this](const Beat& beat) { onBeat(beat); }));
  watcher.hold(controller_.watch([this](const RunLifecycle& next) {
    // A copy, because onLifecycle overwrites lifecycle_ first; a reference to it would make the
    // previous state equal the next one and hide every change of phase.
    const std::optional<RunLifecycle> previous = lifecycle_;
    onLifecycle(previous, next);
  }));
  // With no previous state, a run already going counts as just started, and one already stopping
  // as just asked to stop.
  onLifecycle(std::nullopt, controller_.state());
  watcher.hold(home_.select(
      [](const HomeState& s) {
        std::vector<std::string> units;  // what tells two lists of units apart
        for (const Unit& unit : s.units)
          units.push_back(unit.id + '\n' + unit.kind + '\n' + unit.name);
        return units;
      },
      [this](const std::vector<std::string>&) { motion_->setUnits(home_.state().units); }));
  motion_->setUnits(home_.state().units);
  watcher.hold(home_.select([](const HomeState& s) { return s.activeUnit; },
                            [this](const std::optional<std::string>& id) { showActiveUnit(id); }));
  showActiveUnit(home_.state().activeUnit);
  watcher.hold(home_.watch([this](const HomeState&) { rebuild(); }));
  watcher.hold(motion_->listen([this] { rebuild(); }));

  // Tied to this screen as context, so the connection ends with it. Application states other than
  // active and inactive leave the flag as it is.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) motion_->inactive = false;
    if (s == Qt::ApplicationInactive) motion_->inactive = true;
  });
  followLayout();
  followWindow();
  rebuild();
}

HomeScreen::~HomeScreen() {
  // The blocks and the screen's own listeners go before the animation state they read.
  if (auto* watcher = findChild<Watcher*>(QString(), Qt::FindDirectChildrenOnly))
    watcher->release();
  delete findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
  if (window_ && window_ != this) window_->removeEventFilter(this);
}

// The colour comes from the kind of the unit, looked up in the current home state; without an id
// the kind is empty and unitColor chooses for that case.
void HomeScreen::showActiveUnit(const std::optional<std::string>& id) {
  const std::optional<std::string> kind = id ? home_.state().kindOf(*id) : std::nullopt;
  motion_->setActiveUnit(id);
  motion_->setUnitColor(unitColor(kind));
}

// The lifecycle is copied before the call, since the press itself may change it. A press ignored
// during an active run only wakes the animation; any other press, even one ignored while idle,
// shows the pressed look. At clock time 5.0 that look lasts until 5.18.
void HomeScreen::press(bool viaKey) {
  const RunLifecycle before = controller_.state();
  const PressOutcome outcome = viaKey ? controller_.escape() : controller_.press();
  if (outcome == PressOutcome::ignored && isActive(before.phase)) {
    motion_->poke();
    return;
  }
  motion_->pressedUntil = motion_->now + kPressLook;
  motion_->poke();
}

// Gives only the look of a press and leaves the controller alone. With a run started at 10.0, a
// beat at 10.4 is dropped, while one at 10.7 shows until 10.88.
void HomeScreen::pressBeat() {
  Motion& m = *motion_;
  if (m.stopping) return;
  if (m.running && m.runStart && m.now - *m.runStart < kPressGrace) return;
  m.pressedUntil = m.now + kPressLook;
  m.poke();
}

// Start and stop times are taken only on the change into a phase, so repeated notices within it do
// not restart anything; the running and stopping flags are set on each call.
void HomeScreen::onLifecycle(const std::optional<RunLifecycle>& previous,
                             const RunLifecycle& next) {
  lifecycle_ = next;
  Motion& m = *motion_;
  const bool active = isActive(next.phase);
  const bool stopping = next.phase == RunPhase::stopping;
  // Only the step from inactive to active resets the run's animation; moving between active phases
  // keeps its start time.
  if (active && (!previous || !isActive(previous->phase))) {
    m.runStart = m.now;
    m.resetRun();
  }
  if (stopping && (!previous || previous->phase != RunPhase::stopping)) {
    m.stopAt = m.now;
    m.stopForceSeconds = Motion::kStopForceSeconds;
  }
  m.running = active;
  m.stopping = stopping;
  // The arming deadline is on the controller's clock and the animation has its own, so the
  // remaining time is carried over. With the controller at 100, a deadline of 103 and the
  // animation at 12, the result is 15; zero means not armed.
  const double controllerNow = controller_.now();
  m.armedUntil =
      active && next.armUntil > controllerNow ? m.now + (next.armUntil - controllerNow) : 0;
  if (m.running && !m.stopping && m.now < m.armedUntil) m.dropFlash("btntext");
  pill_->setArmedByKey(next.armedByKey);
  m.poke();
  rebuild();
}

void HomeScreen::onBeat(const Beat& beat) {
  Motion& m = *motion_;
  if (const auto* countUp = std::get_if<CountUpBeat>(&beat)) {
    // The final texts wait here until the count ends. A second count-up arriving earlier replaces
    // them, so settleScore writes the newest ones.
    pendingCountUp_ = *countUp;
    m.countUp = CountUp{m.now, kCountUpSeconds, countUp->score};
    m.onCountUpDone = [this] { settleScore(); };
    m.poke();
  } else if (const auto* progress = std::get_if<ProgressBeat>(&beat)) {
    m.setProgressTarget(progress->percent);
  } else if (const auto* burst = std::get_if<BurstBeat>(&beat)) {
    // Reduced motion drops the particles, while counts, progress and flashes still go through.
    if (!m.reduceMotion) m.burst(burst->color, burst->count, burst->speed);
  } else if (const auto* flash = std::get_if<FlashBeat>(&beat)) {
    m.flash(flash->key, flash->from, flash->to, flash->seconds);
  }
}

// Moves the finished score into the home state, then flashes it. Without a pending score it does
// nothing, so a repeated call is harmless.
void HomeScreen::settleScore() {
  if (!pendingCountUp_) return;
  const CountUpBeat beat = std::move(*pendingCountUp_);
  // Cleared before the home state changes, because that change leads to rebuild, which would
  // otherwise still find a count in progress.
  pendingCountUp_.reset();
  Motion& m = *motion_;
  home_.change({.processor = beat.text + (beat.partial ? " partial" : ""),
                .telemetry = beat.lines,
                .telemetryColor = std::optional<Argb>(m.tokens.text)});
  m.flash("processor", kScoreFlash, m.tokens.text, 1.0);
  if (beat.newBest) {
    m.flash("telemetry", kScoreFlash, m.tokens.text, 1.3);
    if (!m.reduceMotion) m.burst(kScoreFlash, 30, 1.15);
  }
}

std::optional<CountUpTexts> HomeScreen::countUpText() const {
  return countUpTexts(motion_->countUp, pendingCountUp_, motion_->now);
}

std::string HomeScreen::progressLabel(const HomeState& state, const RunLifecycle& lifecycle) const {
  return progressLabelText(state, lifecycle.phase, motion_->runStart, motion_->now,
                           motion_->progress);
}

// Runs on every change of the home state and on every notice from the animation, so the costlier
// or visible effects below are guarded by comparisons with what was last set.
void HomeScreen::rebuild() {
  if (!lifecycle_) return;
  const HomeState& state = home_.state();
  // While a score counts up, its texts replace those of the card and the last result; an empty
  // value hands both back to the home state.
  const std::optional<CountUpTexts> counting = countUpText();
  card_->setTargetOverride(counting ? std::optional(QString::fromStdString(counting->value))
                                    : std::nullopt);
  last_->setLineOverride(counting ? std::optional(QString::fromStdString(counting->line))
                                  : std::nullopt);
  progress_->setLabel(QString::fromStdString(progressLabel(state, *lifecycle_)));
  // The action is renewed only when the path changes. It holds its own copy of the path, so
  // clearing openLogPath_ later cannot affect it.
  if (state.errorLog != openLogPath_) {
    openLogPath_ = state.errorLog;
    if (openLogPath_)
      quiet_->setOnOpenLog([this, path = *openLogPath_] {
        if (onOpenPath_) onOpenPath_(path);
      });
    else
      quiet_->setOnOpenLog(nullptr);
  }
  const bool running = isActive(lifecycle_->phase);
  // The score enters the title only in the complete phase, so an older score does not show during
  // another run.
  const std::optional<double> score =
      lifecycle_->phase == RunPhase::complete ? state.titleScore : std::nullopt;
  const QString title = QString::fromStdString(
      zentrik::windowTitle(state.titlePartial, running, score, motion_->progress));
  if (title != title_) {
    title_ = title;
    emit titleChanged(title_);
  }
  if (state.planned && !reportedPlanned_ && columnSize_) {
    // The plan has just changed the blocks (the chart's rows): the column is laid out for them
    // now, so the first planned size is the planned column's, not the last one measured.
    columnLayout_->activate();
    // Storing the size here also lets columnMeasured recognise the same size when it arrives later
    // and skip it.
    columnSize_ = QSizeF(column_->size());
    reportSize();
  }
}

// Called from inside a paint event, so the request is put off to the event loop. The flag makes it
// a single request for the screen's lifetime.
void HomeScreen::firstPainted() {
  if (previewAsked_) return;
  previewAsked_ = true;
  // After the frame: the screen may be gone by then, and then nothing is asked.
  QTimer::singleShot(0, this, [this] { session_.previewAtLaunch(); });
}

void HomeScreen::setHasReports(bool hasReports) {
  quiet_->setShowReports(hasReports);
}

// A new parent can bring another layout scope and another window, so both are looked up again.
bool HomeScreen::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) {
    followLayout();
    followWindow();
  }
  return QWidget::event(event);
}

// The window's showing and hiding pause the animation's ticker; the application's activation
// throttles it.
bool HomeScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    if (event->type() == QEvent::Show) {
      motion_->hidden = false;
      motion_->poke();
    } else if (event->type() == QEvent::Hide) {
      motion_->hidden = true;
    }
  }
  // The filter takes nothing from the window; the events go on to it.
  return QWidget::eventFilter(watched, event);
}

// A screen without a parent is its own window and then filters its own events, so window_ is set
// after this call in either case. The early return avoids moving the filter needlessly.
void HomeScreen::followWindow() {
  QWidget* window = this->window();
  if (window == window_) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  window_->installEventFilter(this);
}

// The watch is renewed only for a different scope, but the layout is applied on every call. With
// no scope above, the default layout is used.
void HomeScreen::followLayout() {
  LayoutScope* scope = LayoutScope::find(this);
  if (scope != layoutScope_) {
    layoutScope_ = scope;
    layoutWatch_ =
        scope ? scope->watch([this](const ZkLayout& next) { applyLayout(next); }) : Subscription();
  }
  applyLayout(scope ? scope->layout() : ZkLayout{});
}

void HomeScreen::applyLayout(const ZkLayout& next) {
  // Compared before layout_ is overwritten; afterwards the two would always be equal and no new
  // size would be reported.
  const bool changed = next != layout_;
  layout_ = next;
  motion_->width = next.width;
  // Particles placed after this (those wrapping round, a burst's sparks) stay inside the strip
  // of the new height.
  motion_->energyHeight = next.energyHeight();
  const int vpad = static_cast<int>(verticalPadding());
  const int side = static_cast<int>(next.sidePadding);
  page_->layout()->setContentsMargins(side, vpad, side, vpad);
  badge_->setBadgeSize(next.compact ? 88 : 148);
  for (const Space& space : spaces_)
    space.item->changeSize(0, next.compact ? space.compact : space.regular, QSizePolicy::Minimum,
                           QSizePolicy::Fixed);
  tagline_->setFixedWidth(static_cast<int>(next.width));
  card_->setLayoutWidth(next.width);
  chips_->setLayoutWidth(next.width);
  last_->setLayoutWidth(next.width);
  chart_->setLayoutWidth(next.width);
  progress_->setLayoutWidth(next.width);
  progress_->setEnergyHeight(next.energyHeight());
  pill_->setLayoutWidth(next.width);
  trend_->setLayoutWidth(next.width);
  // Qt does not notice a spacer's changeSize by itself, so without this the column would keep its
  // old spacing.
  columnLayout_->invalidate();
  // The paddings changed while the column kept its size: the window still needs the new size.
  if (changed && columnSize_) reportSize();
}

// The same size is still reported when the planned flag has changed since the last report, because
// the signal carries both.
void HomeScreen::columnMeasured(QSizeF column) {
  // A size the screen has reported already, when the plan arrived, is no news.
  if (columnSize_ == column && reportedPlanned_ == home_.state().planned) return;
  columnSize_ = column;
  reportSize();
}

// Needs a measured column: callers either check columnSize_ or have just set it. The width comes
// from the layout, the height from the column: a layout 400 wide with 20 at each side and a column
// 600 high with 24 above and below give 440 by 648.
void HomeScreen::reportSize() {
  const bool planned = home_.state().planned;
  // Noted before the signal goes out, so a receiver that causes another rebuild does not trigger a
  // second planned report.
  reportedPlanned_ = planned;
  emit contentSizeChanged(QSizeF(layout_.width + 2 * layout_.sidePadding,
                                 columnSize_->height() + 2 * verticalPadding()),
                          planned);
}

}  // namespace zentrik
