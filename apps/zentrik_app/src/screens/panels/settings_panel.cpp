/*
 * Builds the settings card from row descriptions that pair a function reading a value with one
 * writing it. Turning a switch calls the writer. A change in the settings store or the sharing
 * state then leads to refresh(), which asks every reader again, so the switches follow the stored
 * state however it was changed. Rows and links for updates and downloads are added only when the
 * app's configuration is a slim build.
 */
#include "screens/panels/settings_panel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <QPointer>

#include <iostream>
#include <optional>

#include "json/json.h"
#include "screens/motion/watcher.h"
#include "screens/panels/panel_content.h"
#include "screens/panels/panel_width.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/message_bar.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_switch.h"
#include "screens/widgets/zk_text.h"
#include "state/downloads/download_controller.h"
#include "state/host/app_container.h"
#include "state/settings/settings_store.h"
#include "state/settings/share_controller.h"
#include "state/updates/update_controller.h"
#include "suite/slim_policy.h"

namespace zentrik {

namespace {

// The stored value of a setting, exactly true.
bool isTrue(const Json& settings, const char* key) {
  // A missing key or a value of another type counts as off, so a setting read this way starts off.
  const Json* value = find(settings, key);
  return value && value->is_boolean() && value->get<bool>();
}

// The stored value of a setting that is on unless it is exactly false.
bool notFalse(const Json& settings, const char* key) {
  // The mirror of isTrue: a missing key or a non-boolean value counts as on. A stored string
  // "false" therefore still reads as on; only the boolean false turns it off.
  const Json* value = find(settings, key);
  return !(value && value->is_boolean() && !value->get<bool>());
}

// Whether the panel `w` lies in is open: not closed and fading out.
bool isOpen(const QWidget* w) {
  // The walk starts at the widget itself and the first PanelRoute met decides.
  for (; w; w = w->parentWidget()) {
    if (const auto* route = qobject_cast<const PanelRoute*>(w)) return !route->closing();
  }
  // A widget outside any route counts as not open.
  return false;
}

}  // namespace

// One switch line as addRow() takes it: `shows` is called at creation and again on each refresh,
// `turn` gets the new value when the user turns the switch and may throw.
struct SettingsPanel::Row {
  const char* name;
  const char* label;
  const char* caption;
  std::function<bool()> shows;
  std::function<void(bool)> turn;
};

SettingsPanel::SettingsPanel(AppContainer& app, QWidget* parent)
    : ZkPanel(panelOfWidth(kWidth), {}, parent), app_(app) {
  QVBoxLayout* c = column();
  c->addWidget(panelTitle("settings-title", "SETTINGS"));
  c->addSpacing(16);

  SettingsStore& settings = app.settings();
  // Makes the writer for a key of the settings store. The closure keeps the bare `key` pointer,
  // not a copy of the text, so pass string literals, which outlive the panel.
  const auto setting = [&settings](const char* key) {
    return [&settings, key](bool value) { settings.set(key, value); };
  };
  // Sharing is read and written through its own controller, not the settings store, which is why
  // its state is watched separately below.
  addRow({"share", "Share results online", "See the Privacy Policy",
          [&app] { return app.share().get().shareResults; },
          [&app](bool value) { app.share().setEnabled(value); }});
  addRow({"quick", "Quick runs", "~1 s per measurement, no probes; never comparable",
          [&settings] { return isTrue(settings.get(), "quick"); }, setting("quick")});
  addRow({"extras", "Extras", "Also run BERT-base and the LLMs (unscored)",
          [&settings] { return isTrue(settings.get(), "extras"); }, setting("extras")});
  // Read with notFalse, so the report opens until the user turns this off; quick and extras above
  // use isTrue and start off.
  addRow({"open_report", "Open the report", "After every completed run",
          [&settings] { return notFalse(settings.get(), "open_report"); }, setting("open_report")});
  if (isSlimBuild(app.appEnv().config)) {
    addRow({"auto_update", "Check for updates", "Asks before downloading or installing anything",
            [&settings] { return notFalse(settings.get(), "auto_update"); },
            setting("auto_update")});
    c->addWidget(new QuietLink("setting-check-updates", "Check for Updates…",
                               [&app] { app.updates().checkManually(); }),
                 0, Qt::AlignLeft);
    c->addSpacing(10);
    c->addWidget(new QuietLink("setting-remove-downloads", "Remove downloaded files",
                               [this] { removeDownloads(); }),
                 0, Qt::AlignLeft);
    c->addSpacing(10);
  }
  c->addSpacing(4);
  c->addWidget(new QuietLink("settings-close", "Close", [this] { closePanel(this); }), 0,
               Qt::AlignLeft);

  Watcher& watcher = Watcher::of(this);
  // Either source refreshes all rows, not just the one that changed, so a new row backed by the
  // store or the sharing state needs no watch of its own. A row backed by anything else does.
  watcher.hold(settings.state().watch([this](const Json&) { refresh(); }));
  watcher.hold(app.share().state().watch([this](const ShareState&) { refresh(); }));
}

void SettingsPanel::addRow(const Row& row) {
  const ZkTokens& t = zk();
  auto* line = new QWidget;
  auto* across = new QHBoxLayout(line);
  across->setContentsMargins(0, 0, 0, 0);
  across->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // Base of the widget names: "quick" gives "setting-quick" for the switch and
  // "setting-quick-label" and "setting-quick-caption" for its texts.
  const QString name = row.name;
  texts->addWidget(new ZkText("setting-" + name + "-label", ZkType::quiet(), t.text, row.label));
  texts->addWidget(new ZkText("setting-" + name + "-caption", ZkType::axis(), t.dim, row.caption));
  across->addLayout(texts, 1);
  // The handler takes copies of `turn` and `name`, because `row` is a temporary of the caller and
  // is gone once addRow() returns, long before a switch is turned.
  auto* toggle = new ZkSwitch(
      "setting-" + name, row.label, row.shows(), [this, turn = row.turn, name](bool value) {
        try {
          turn(value);
        } catch (const std::exception& error) {
          // The store keeps the old value, and so does the switch; the message bar says why.
          std::cerr << "Zentrik: could not save the setting " << name.toStdString() << ": "
                    << error.what() << std::endl;
          MessageBar::post(
              this, "The setting could not be saved: " + QString::fromStdString(error.what()));
        }
      });
  across->addWidget(toggle, 0, Qt::AlignVCenter);
  column()->addWidget(line);
  column()->addSpacing(14);
  // The two lists grow together: entry i of shown_ reads the value for entry i of switches_, and
  // refresh() relies on that pairing.
  switches_.push_back(toggle);
  shown_.push_back(row.shows);
}

void SettingsPanel::removeDownloads() {
  // The answer may come after the panel has been destroyed. The QPointer is null by then, so the
  // callback tests it before isOpen() walks up from it.
  app_.downloads().removeAll(
      [panel = QPointer<SettingsPanel>(this)](std::optional<std::string> refusal) {
        // The refusal shows only while the panel is open; success shows nothing here.
        if (!refusal || !panel || !isOpen(panel)) return;
        MessageBar::post(panel, QString::fromStdString(*refusal));
      });
}

void SettingsPanel::refresh() {
  for (std::size_t i = 0; i < switches_.size(); ++i) switches_[i]->setOn(shown_[i]());
}

}  // namespace zentrik
