// The about panel: the application's name and versions, the build's about line, where the install
// key lives (read in the background: the line holds one blank until the answer comes, so nothing
// moves), what Zentrik measures, the web site, the two legal documents and the licences, and
// "Close". Enter and Escape close it.
#pragma once

#include <QString>

#include "screens/panels/zk_panel.h"

namespace zentrik {

class AppContainer;
class PanelRoute;

class AboutPanel : public ZkPanel {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340;

  explicit AboutPanel(AppContainer& app, QWidget* parent = nullptr);

  // "Version <app version>  ·  score v<score version>".
  static QString versionLine();
  // The web site's home page, from the build's site host.
  static QString siteUrl();
};

// Opens a legal document (or a licence text) as a panel of its own, 420 wide and dismissible,
// over the panel `from` lies in, with that panel's animation state; its "Close" (and Enter and
// Escape) go back to the panel below.
PanelRoute* showLegal(QWidget* from, const QString& title, const QString& text);

}  // namespace zentrik
