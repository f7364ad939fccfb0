// The gate in front of the application: until the current terms are accepted the shell shows
// this screen and nothing else. It offers both legal documents for reading, "Accept", which
// records the acceptance of the current terms version and turns result sharing on (the shell,
// watching the sharing state, then shows the home screen), and "Decline", which runs the decline
// action (the shell's quit) and stores nothing. Its content is at most 360 pixels wide with 24
// of padding on every side, centred on `bg`, and scrolls when the window is too short for it.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace zentrik {

class AppContainer;

class ConsentScreen : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr int kMaxContentWidth = 360;
  static constexpr int kPadding = 24;

  ConsentScreen(AppContainer& app, std::function<void()> onDecline, QWidget* parent = nullptr);

  // The document open now (title, text), none while the consent view shows.
  const std::optional<std::pair<QString, QString>>& openDocument() const { return open_; }
  // The view shown now: the consent column or the open document's view.
  QWidget* page() const { return page_; }

  void openTerms();
  void openPrivacy();
  void closeDocument();
  // Records the acceptance. When the settings cannot be written the screen stays and shows the
  // failure's text under the version line (also printed on standard error) until the next
  // failure replaces it.
  void accept();
  // The failure text shown, empty while none is.
  const QString& failureText() const { return failureText_; }
  void decline();

 private:
  // Replaces the page; when the keyboard focus was on the old one, `focusKey` names the widget
  // of the new page that takes it.
  void present(std::optional<std::pair<QString, QString>> document, const QString& focusKey);
  QWidget* consentView();

  AppContainer& app_;
  std::function<void()> onDecline_;
  std::optional<std::pair<QString, QString>> open_;
  QWidget* column_;
  QPointer<QWidget> page_;
  QString failureText_;
};

}  // namespace zentrik
