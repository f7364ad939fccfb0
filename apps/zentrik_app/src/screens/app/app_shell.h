// The root screen of the application. It is the consent gate: while the current terms are not
// accepted it shows the consent screen and nothing else (no shortcut, no menu, no start-up work).
// Once they are, it shows the home screen with the overflow menu in its top-right corner, binds
// the keyboard shortcuts, opens the download and update panels (not dismissible) whenever their
// controllers raise a prompt, wires the home screen's content size and title to the window,
// and, after the home screen's first frame, does the start-up work once: the run journal is
// cleared, the queued submissions are uploaded and the start-up update check runs.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

#include "json/json.h"
#include "screens/app/menu_style.h"
#include "screens/consent/consent_screen.h"
#include "screens/motion/frame_ticker.h"
#include "screens/motion/motion.h"

class QMenu;
class QShortcut;
class QToolButton;

namespace zentrik {

class AppContainer;
class HomeScreen;
class PanelRoute;
class WindowBehaviour;

class AppShell : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMenuItemHeight = MenuStyle::kItemHeight;
  static constexpr int kOverflowInset = 8;

  // `window` is the window behaviour the shell quits through and feeds the home screen's size
  // and title to. The home screen's animation ticks from `tickers` and draws from `random`.
  AppShell(AppContainer& app, WindowBehaviour& window, QWidget* parent = nullptr,
           TickerFactory tickers = timerTickers(), RandomSource random = unseededRandom());
  ~AppShell() override;

  // What is shown: the consent screen until the terms are accepted, then the home screen.
  ConsentScreen* consent() const { return consent_; }
  HomeScreen* home() const { return home_; }
  QToolButton* overflow() const { return overflow_; }
  QMenu* menu() const { return menu_; }
  // The values of the menu's items as it shows them now.
  QStringList menuValues() const;
  // Reports exist: the home state has a latest report, or the history holds a run.
  bool hasReports() const;

  // The shell's actions.
  void run();
  void stop();
  void report();
  void settings();
  void about();
  void quit();
  void openRun(const Json& run);
  void diagnose();
  void toggleShare();
  // A menu selection: the action of "about", "settings", "share", "id", "report", "diagnose" or
  // "quit"; any other value does nothing.
  void select(const QString& value);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Shows the consent screen or the home screen, as the sharing state says.
  void follow(bool termsAccepted);
  void showHome();
  // The listeners and the start-up work, set up at the first home screen.
  void start();
  void startupWork();
  void bindKeys();
  void buildMenu();
  void fillMenu();
  void placeOverflow();
  void reportsMaybeChanged();
  PanelRoute* openPanel(const std::function<QWidget*()>& builder, bool dismissible);

  AppContainer& app_;
  WindowBehaviour& window_;
  TickerFactory tickers_;
  RandomSource random_;
  QPointer<ConsentScreen> consent_;
  HomeScreen* home_ = nullptr;
  QToolButton* overflow_ = nullptr;
  QMenu* menu_ = nullptr;
  std::vector<QShortcut*> shortcuts_;
  bool started_ = false;
  bool framed_ = false;
  bool hasReports_ = false;
};

}  // namespace zentrik
