// Stands in for the desktop's opener of one URL scheme while it lives: every address
// QDesktopServices::openUrl is asked to open with that scheme is recorded, and nothing starts.
#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QString>
#include <QUrl>

#include <vector>

namespace zentrik::testing {

class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  explicit UrlRecorder(const QString& scheme) : scheme_(scheme) {
    QDesktopServices::setUrlHandler(scheme_, this, "handle");
  }
  ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(scheme_); }

  std::vector<QUrl> opened;

 public slots:
  void handle(const QUrl& url) { opened.push_back(url); }

 private:
  QString scheme_;
};

}  // namespace zentrik::testing
