/*
 * Fits the workload and target texts into two columns and colours them. The home model supplies
 * the texts and the motion state the flashes and the pulse; a notification from either, a new
 * width or a new override leads to refresh, which recomputes everything from current state. Texts
 * are shortened to the widths from cardColumns, so that function and the layout margins have to
 * agree. The override replaces the target's text, not its colour.
 */
#include "screens/home/status_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/zk_text.h"
#include "state/home/home_helpers.h"
#include "state/home/home_model.h"

namespace zentrik {

namespace {

// Border and padding around the card's row.
constexpr int kBorder = 1;
constexpr int kPadX = 16;
constexpr int kPadY = 12;

// The column starts without a parent and takes ownership of both texts through its layout; the
// card's row later takes ownership of the column.
QWidget* titledColumn(ZkText* title, ZkText* value) {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(title);
  layout->addSpacing(2);
  layout->addWidget(value);
  return column;
}

}  // namespace

std::pair<int, int> cardColumns(double width) {
  // A card 360 wide has 360 - 34 = 326 inside: the left text gets 195 - 6 = 189 and the right one
  // 130 - 2 = 128, with integer division dropping the fractions.
  const int inner = static_cast<int>(width) - 2 * (kPadX + kBorder);
  return {(3 * inner) / 5 - 6, (2 * inner) / 5 - 2};
}

QString fitTargetName(const std::string& name, const QFont& style, double maxWidth) {
  const auto [full, shortName] = shortTargetName(name);
  const QString fullText = QString::fromStdString(full);
  if (textWidth(fullText, style) <= maxWidth) return fullText;
  // The full name did not fit, so the short one is used, cut if it is still too wide.
  return ellipsize(QString::fromStdString(shortName), style, maxWidth);
}

StatusCard::StatusCard(HomeModel& home, double layoutWidth, QWidget* parent)
    : QWidget(parent), home_(home), motion_(MotionScope::of(parent)), width_(layoutWidth) {
  setObjectName("status-card");
  const ZkTokens& t = zk();
  model_ = new ZkText("card-model", ZkType::value(), t.text);
  targetTitle_ = new ZkText("card-target-title", ZkType::overline(), t.dim);
  target_ = new ZkText("card-processor", ZkType::value(), t.text);
  left_ =
      titledColumn(new ZkText("card-model-title", ZkType::overline(), t.dim, "WORKLOAD"), model_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kPadX + kBorder, kPadY + kBorder, kPadX + kBorder, kPadY + kBorder);
  row->setSpacing(0);
  row->addWidget(left_);
  row->addWidget(titledColumn(targetTitle_, target_), 1);
  // This already runs refresh, so the texts and the left column must exist by now.
  setLayoutWidth(layoutWidth);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  Watcher& watcher = Watcher::of(this);
  watcher.hold(home_.watch([this](const HomeState&) { refresh(); }));
  watcher.hold(motion_.listen([this] { refresh(); }));
  refresh();
}

void StatusCard::setLayoutWidth(double width) {
  width_ = width;
  setFixedWidth(static_cast<int>(width));
  // Adds back the 6 pixels that cardColumns took off, which keeps a gap between a full-width left
  // text and the right column.
  left_->setFixedWidth(cardColumns(width).first + 6);
  refresh();
}

void StatusCard::setTargetOverride(const std::optional<QString>& text) {
  // A repeated text, or clearing an override that is not set, costs no refresh.
  if (text == targetOverride_) return;
  targetOverride_ = text;
  refresh();
}

void StatusCard::refresh() {
  const HomeState& state = home_.state();
  const ZkTokens& t = zk();
  const auto [leftWidth, rightWidth] = cardColumns(width_);

  model_->setText(ellipsize(QString::fromStdString(state.model), ZkType::value(), leftWidth));
  const auto modelFlash = motion_.flashColor("model");
  model_->setColor(modelFlash ? toQColor(*modelFlash) : t.text);

  targetTitle_->setText(QString::fromStdString(state.targetTitle));
  QString target;
  // The override wins over both forms of target text and is shown as given, without fitting it to
  // the column.
  if (targetOverride_) {
    target = *targetOverride_;
  } else if (state.targetTitle == "TARGET") {
    target = fitTargetName(state.processor, ZkType::value(), rightWidth);
  } else {
    // Prepares a shorter second choice by cutting the first " partial": "840 partial" becomes
    // "840". The full text is offered first.
    std::string settled = state.processor;
    if (const size_t at = settled.find(" partial"); at != std::string::npos)
      settled.erase(at, std::string(" partial").size());
    target = fitFirst({QString::fromStdString(state.processor), QString::fromStdString(settled)},
                      ZkType::value(), rightWidth);
  }
  target_->setText(target);

  Argb colour = motion_.tokens.text;
  // A flash takes precedence over the running pulse; without either the target has the plain text
  // colour.
  if (const auto flashed = motion_.flashColor("processor")) {
    colour = *flashed;
  } else if (motion_.running) {
    const double pulse = (std::sin(motion_.now * 3.2) + 1) / 2;
    // The pulse moves the mix between 0.35 and 0.65, so during a run the target always carries
    // some of the unit's colour but never all of it.
    colour = lerpColor(motion_.tokens.text, motion_.unitColor, pulse * 0.3 + 0.35);
  }
  target_->setColor(toQColor(colour));
}

void StatusCard::paintEvent(QPaintEvent*) {
  const ZkTokens& t = zk();
  QPainter painter(this);
  // Fills the whole card in the line colour, then covers all but the outer pixel with the surface;
  // what stays visible is the border.
  painter.fillRect(rect(), t.line);
  painter.fillRect(rect().adjusted(kBorder, kBorder, -kBorder, -kBorder), t.surface);
}

}  // namespace zentrik
