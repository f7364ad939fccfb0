/*
 * Switches the root widget from the consent gate to the home screen, then ties that screen to the
 * menu, shortcuts, panels and window. The constructor and the sharing listener both go through
 * `follow`, and the home screen is built at most once. Building it creates the menu first, then
 * the keys and the state listeners, which rely on the menu being there. The first paint seen by
 * the event filter queues the start-up work. Menu choices and shortcuts share action methods, and
 * those that start or stop a run check the run phase first.
 */
#include "screens/app/app_shell.h"

#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <iostream>

#include "screens/consent/consent_screen.h"
#include "screens/home/home_screen.h"
#include "screens/motion/watcher.h"
#include "screens/panels/about_panel.h"
#include "screens/panels/download_panel.h"
#include "screens/panels/machine_id.h"
#include "screens/panels/reports_panel.h"
#include "screens/panels/settings_panel.h"
#include "screens/panels/show_panel.h"
#include "screens/panels/update_panel.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/window/window_behaviour.h"
#include "state/downloads/download_controller.h"
#include "state/history/history_store.h"
#include "state/history/report_lookup.h"
#include "state/home/home_model.h"
#include "state/host/app_container.h"
#include "state/run/journal_controller.h"
#include "state/run/run_controller.h"
#include "state/run/run_session.h"
#include "state/settings/share_controller.h"
#include "state/updates/update_controller.h"

namespace zentrik {

namespace {

// Three dots in a row, 20 pixels wide, in `dim`.
QIcon threeDots() {
  QPixmap pixmap(40, 40);
  // At ratio 2 the 40 device pixels count as 20 logical ones, the unit used below: centres at 4,
  // 10 and 16 with radius 2 span 2 to 18.
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(zk().dim);
  for (double x : {4.0, 10.0, 16.0}) painter.drawEllipse(QPointF(x, 10), 2, 2);
  return QIcon(pixmap);
}

// `value` is the key stored in the action and matched by `select`; `label` is only what the user
// reads.
struct MenuItem {
  const char* value;
  const char* label;
};
// The menu shows the items in this order. A new value also needs a branch in `select`, or choosing
// it does nothing.
constexpr MenuItem kMenu[] = {
    {"about", "About Zentrik"}, {"settings", "Settings"},   {"share", "Share Results Online"},
    {"id", "Copy Machine ID"},  {"report", "View Reports"}, {"diagnose", "Run Diagnostics"},
    {"quit", "Quit Zentrik"},
};

}  // namespace

AppShell::AppShell(AppContainer& app, WindowBehaviour& window, QWidget* parent,
                   TickerFactory tickers, RandomSource random)
    : QWidget(parent),
      app_(app),
      window_(window),
      tickers_(std::move(tickers)),
      random_(std::move(random)) {
  setObjectName("shell");
  QPalette colours = palette();
  colours.setColor(QPalette::Window, zk().bg);
  setPalette(colours);
  // A child widget does not fill its own background unless told to, so the palette colour set
  // above would not show.
  setAutoFillBackground(true);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);

  Watcher::of(this).hold(app_.share().state().watch([this](const ShareState& state) {
    // The acceptance comes from the consent screen's own action: it goes after the event.
    if (state.termsAccepted && consent_)
      QTimer::singleShot(0, this, [this] { follow(app_.share().get().termsAccepted); });
    // The check mark on the sharing item is set only while filling, so a changed setting needs a
    // refill.
    if (menu_) fillMenu();
  }));
  // The terms may already be accepted, so the first screen follows the current state rather than
  // waiting for a change.
  follow(app_.share().get().termsAccepted);
}

AppShell::~AppShell() = default;

// Repeated calls change nothing. Once the home screen exists, a later false does not bring the
// consent screen back.
void AppShell::follow(bool termsAccepted) {
  if (termsAccepted) {
    showHome();
    return;
  }
  if (consent_ || home_) return;
  consent_ = new ConsentScreen(
      app_, [this] { quit(); }, this);
  layout()->addWidget(consent_);
}

void AppShell::showHome() {
  if (home_) return;
  if (consent_) {
    consent_->hide();
    layout()->removeWidget(consent_);
    // The consent screen goes through the event loop, and `consent_` turns null by itself when it
    // is gone. A sharing change before then can queue another `follow`, which the `home_` check
    // above absorbs.
    consent_->deleteLater();
  }
  // Set before the home screen is built, which takes it as its starting value;
  // `reportsMaybeChanged` later compares against it.
  hasReports_ = hasReports();
  home_ = new HomeScreen(
      app_, [this] { report(); }, [this](const Json& run) { openRun(run); }, hasReports_,
      [this](const std::string& path) {
        if (app_.reportOpener()) app_.reportOpener()(path);
      },
      [this] { quit(); }, this, tickers_, random_);
  connect(home_, &HomeScreen::contentSizeChanged, this,
          [this](QSizeF size, bool planned) { window_.fitWindowToContent(size, planned); });
  connect(home_, &HomeScreen::titleChanged, this,
          [this](const QString& title) { window_.titleMirror().update(title); });
  // A title set during construction came before the connection above, so it is passed on by hand.
  if (!home_->title().isEmpty()) window_.titleMirror().update(home_->title());
  layout()->addWidget(home_);
  // Comes after the home screen is added, so that raising the button puts it on top, and before
  // `start`, whose listeners can refill the menu.
  buildMenu();
  bindKeys();
  start();
  // The shell takes the keyboard, so its keys work at once, and takes it back when a panel
  // closes and nothing else had it.
  new PanelFocusHome(this);
  setFocus(Qt::OtherFocusReason);
  // The start-up work waits for the home screen's first frame: the first paint of any of it.
  home_->installEventFilter(this);
  for (QWidget* part : home_->findChildren<QWidget*>()) part->installEventFilter(this);
}

// Only watches: the base class result lets the event go on to its widget. `framed_` is set at
// once, so further paints queue nothing, and the work runs from the event loop after the paint has
// finished.
bool AppShell::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && !framed_ && home_) {
    framed_ = true;
    home_->removeEventFilter(this);
    for (QWidget* part : home_->findChildren<QWidget*>()) part->removeEventFilter(this);
    QTimer::singleShot(0, this, [this] { startupWork(); });
  }
  return QWidget::eventFilter(watched, event);
}

void AppShell::start() {
  if (started_) return;
  started_ = true;
  Watcher& watcher = Watcher::of(this);
  // Selecting just the prompt number keeps other download state changes from opening a panel; a
  // prompt of 0 opens none.
  watcher.hold(app_.downloads().state().select(
      [](const DownloadState& state) { return state.prompt; },
      [this](int prompt) {
        if (prompt != 0) openPanel([this] { return new DownloadPanel(app_.downloads()); }, false);
      }));
  watcher.hold(app_.updates().state().select(
      [](const UpdateState& state) { return state.prompt; },
      [this](int prompt) {
        if (prompt != 0) openPanel([this] { return new UpdatePanel(app_.updates()); }, false);
      }));
  // This and the history listener below cover both sources that `hasReports` reads.
  watcher.hold(app_.home().select([](const HomeState& state) { return state.reportPath; },
                                  [this](const auto&) { reportsMaybeChanged(); }));
  watcher.hold(app_.history().allRuns().watch([this](const Json&) { reportsMaybeChanged(); }));
}

void AppShell::startupWork() {
  app_.journal();
  app_.share().flushQueue();
  app_.updates().checkAtStartup();
}

bool AppShell::hasReports() const {
  if (app_.home().state().reportPath) return true;
  return !app_.history().allRuns().get().empty();
}

void AppShell::reportsMaybeChanged() {
  const bool now = hasReports();
  // Only a switch between none and some matters: a second report leaves the value true and nothing
  // is redone.
  if (now == hasReports_) return;
  hasReports_ = now;
  if (home_) home_->setHasReports(now);
  fillMenu();
}

void AppShell::bindKeys() {
  struct Binding {
    QKeySequence keys;
    void (AppShell::*action)();
  };
  // Numpad Enter arrives as Enter with the keypad modifier, which the shortcut map matches
  // against the plain key; Num Lock is no modifier.
  const Binding bindings[] = {
      {QKeySequence(Qt::Key_Return), &AppShell::run},
      {QKeySequence(Qt::Key_Enter), &AppShell::run},
      {QKeySequence(Qt::Key_Space), &AppShell::run},
      {QKeySequence(Qt::Key_Escape), &AppShell::stop},
      {QKeySequence(Qt::CTRL | Qt::Key_R), &AppShell::run},
      {QKeySequence(Qt::CTRL | Qt::Key_L), &AppShell::report},
      {QKeySequence(Qt::CTRL | Qt::Key_Q), &AppShell::quit},
      {QKeySequence(Qt::CTRL | Qt::Key_W), &AppShell::quit},
      {QKeySequence(Qt::CTRL | Qt::Key_Comma), &AppShell::settings},
  };
  for (const Binding& binding : bindings) {
    auto* shortcut = new QShortcut(binding.keys, this);
    // The keys work while the shell or a widget inside it has the focus, not from other windows.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setAutoRepeat(true);
    connect(shortcut, &QShortcut::activated, this, binding.action);
    shortcuts_.push_back(shortcut);
  }
}

void AppShell::buildMenu() {
  const ZkTokens& t = zk();
  // The button is a child of the shell but in no layout, so `placeOverflow` positions it.
  overflow_ = new QToolButton(this);
  overflow_->setObjectName("overflow");
  overflow_->setToolTip("Menu");
  overflow_->setAccessibleName("Menu");
  overflow_->setIcon(threeDots());
  overflow_->setIconSize(QSize(20, 20));
  overflow_->setCursor(Qt::PointingHandCursor);
  overflow_->setPopupMode(QToolButton::InstantPopup);
  // Tab reaches it like every control: its focus ring, 2 pixels in accentHi, lies in the
  // outer part of its padding, so the dots stay where they are.
  overflow_->setStyleSheet(
      QString("QToolButton#overflow { border: none; padding: 8px; background: transparent; }"
              "QToolButton#overflow:focus { border: 2px solid %1; border-radius: 4px;"
              " padding: 6px; }"
              "QToolButton#overflow::menu-indicator { image: none; width: 0; }")
          .arg(t.accentHi.name()));
  // The 20 pixel icon plus 8 pixels of padding on each side gives 36. With focus, 2 of border and
  // 6 of padding add up to the same 8.
  overflow_->setFixedSize(20 + 16, 20 + 16);
  // A right-to-left button opens its menu with the right edges lined up, so the menu drops down
  // inside the window from the button in its top-right corner; the menu itself reads left to
  // right.
  overflow_->setLayoutDirection(Qt::RightToLeft);

  menu_ = new QMenu(overflow_);
  menu_->setLayoutDirection(Qt::LeftToRight);
  auto* style = new MenuStyle;
  // `setStyle` does not take ownership, so the menu is made the parent and the style goes with it.
  style->setParent(menu_);
  menu_->setStyle(style);
  menu_->setFont(ZkType::quiet());
  // `MenuStyle` paints the selected row with Highlight and HighlightedText and other labels with
  // Text, so these colours must be set here.
  QPalette colours = menu_->palette();
  colours.setColor(QPalette::Window, t.surface);
  colours.setColor(QPalette::Base, t.surface);
  colours.setColor(QPalette::WindowText, t.text);
  colours.setColor(QPalette::Text, t.text);
  colours.setColor(QPalette::ButtonText, t.text);
  colours.setColor(QPalette::Highlight, t.raised);
  colours.setColor(QPalette::HighlightedText, t.text);
  menu_->setPalette(colours);
  connect(menu_, &QMenu::aboutToShow, this, [this] { fillMenu(); });
  // The choice runs once the menu has closed: its action may change what the menu holds.
  connect(menu_, &QMenu::triggered, this, [this](QAction* action) {
    // The string is captured rather than the action, because a refill deletes the actions and may
    // come before the queued call.
    QTimer::singleShot(0, this, [this, value = action->data().toString()] { select(value); });
  });
  overflow_->setMenu(menu_);
  fillMenu();
  placeOverflow();
  // A child created after its parent became visible stays hidden until shown, as happens when
  // consent is given in a running window.
  overflow_->show();
  overflow_->raise();
}

void AppShell::fillMenu() {
  // Clearing deletes the menu's own actions, so no pointer to one may be kept across a refill.
  menu_->clear();
  for (const MenuItem& item : kMenu) {
    const QString value = item.value;
    // Without reports the entry is left out rather than disabled, which leaves six of the seven
    // items.
    if (value == "report" && !hasReports()) continue;
    QAction* action = menu_->addAction(item.label);
    action->setData(value);
    if (value == "share") {
      action->setCheckable(true);
      // A click flips the action's own mark; taking it from the stored setting here makes the menu
      // right again if saving failed.
      action->setChecked(app_.share().get().shareResults);
    }
  }
}

QStringList AppShell::menuValues() const {
  QStringList values;
  if (!menu_) return values;
  for (const QAction* action : menu_->actions()) values << action->data().toString();
  return values;
}

void AppShell::placeOverflow() {
  if (!overflow_) return;
  // For a shell 400 wide the 36 pixel button lands at x = 400 - 8 - 36 = 356, y = 8.
  overflow_->move(width() - kOverflowInset - overflow_->width(), kOverflowInset);
  overflow_->raise();
}

void AppShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The first resize can arrive while the consent screen is up; with no button yet, the call
  // returns at once.
  placeOverflow();
}

// Null until the home screen exists, so no panel can cover the consent screen.
PanelRoute* AppShell::openPanel(const std::function<QWidget*()>& builder, bool dismissible) {
  if (!home_) return nullptr;
  return showPanel(home_, builder, &home_->motion(), dismissible);
}

// Start and stop both go through the home screen's `press`. The phase check makes this do nothing
// during a run, and the opposite check makes `stop` do nothing outside one.
void AppShell::run() {
  if (!home_ || isActive(app_.runController().state().phase)) return;
  home_->press();
}

void AppShell::stop() {
  if (!home_ || !isActive(app_.runController().state().phase)) return;
  home_->press(true);
}

void AppShell::report() {
  openPanel([this] { return new ReportsPanel(app_, [this](const Json& run) { openRun(run); }); },
            true);
}

void AppShell::settings() {
  openPanel([this] { return new SettingsPanel(app_); }, true);
}

void AppShell::about() {
  openPanel([this] { return new AboutPanel(app_); }, true);
}

void AppShell::quit() {
  window_.quitWithFade();
}

void AppShell::openRun(const Json& run) {
  const std::optional<std::string> page = reportFor(run, app_.appEnv().dataDir);
  // Nothing happens when the run has no report page or no opener was supplied.
  if (page && app_.reportOpener()) app_.reportOpener()(*page);
}

void AppShell::diagnose() {
  // During a run, `run` below would return without starting anything, so nothing is queued either.
  if (isActive(app_.runController().state().phase)) return;
  // The diagnostics configuration serves only a run this very press starts.
  app_.runSession().queueDiagnostics();
  run();
  app_.runSession().cancelDiagnostics();
}

void AppShell::toggleShare() {
  // This is called from the event loop, which an exception must not reach, so a failed save ends
  // here.
  try {
    app_.share().setEnabled(!app_.share().get().shareResults);
  } catch (const std::exception& error) {
    // The setting keeps its value, and the menu shows it.
    std::cerr << "Zentrik: could not save the sharing setting: " << error.what() << std::endl;
  }
}

void AppShell::select(const QString& value) {
  if (value == "about") {
    about();
  } else if (value == "settings") {
    settings();
  } else if (value == "share") {
    toggleShare();
  } else if (value == "id") {
    copyMachineId(app_);
  } else if (value == "report") {
    report();
  } else if (value == "diagnose") {
    diagnose();
  } else if (value == "quit") {
    quit();
  }
}

}  // namespace zentrik
