/*
 * Builds a scrolling list of links, one per licence entry, once in the constructor. The panel owns
 * the entries, and a click looks its entry up by index and opens the text over this panel through
 * showLegal.
 */
#include "screens/panels/licenses_panel.h"

#include <QVBoxLayout>

#include "run/versions.h"
#include "screens/panels/about_panel.h"
#include "screens/panels/panel_width.h"
#include "screens/panels/show_panel.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/scroll_column.h"
#include "screens/widgets/text_control.h"
#include "screens/widgets/zk_text.h"

namespace zentrik {

LicensesPanel::LicensesPanel(std::vector<LicenseEntry> entries, QWidget* parent)
    : ZkPanel(panelOfWidth(kWidth), {}, parent), entries_(std::move(entries)) {
  const ZkTokens& t = zk();
  QVBoxLayout* c = column();
  c->addWidget(new ZkText("licenses-title", ZkType::value(), t.text, "Zentrik"));
  c->addSpacing(2);
  c->addWidget(new ZkText("licenses-version", ZkType::tagline(), t.muted, kAppVersion));
  c->addSpacing(14);
  auto* list = new ScrollColumn(kListHeight);
  list->setObjectName("licenses-list");
  // Reads the member, since the parameter `entries` has been moved from by now.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const LicenseEntry& entry = entries_[i];
    // The action keeps the index and reads `entries_` on the click. This holds because the entries
    // are not changed after construction; removing or reordering them would make links open the
    // wrong text.
    list->rows()->addWidget(
        new QuietLink(QString("license-%1").arg(i), entry.name,
                      [this, i] { showLegal(this, entries_[i].name, entries_[i].text); }),
        0, Qt::AlignLeft);
    list->rows()->addSpacing(6);
  }
  c->addWidget(list);
  c->addSpacing(12);
  c->addWidget(new QuietLink("licenses-close", "Close", [this] { closePanel(this); }), 0,
               Qt::AlignLeft);
}

}  // namespace zentrik
