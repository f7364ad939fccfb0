/*
 * Shows three stacked text lines that are rewritten together in one refresh, run on each home
 * state change and each notification from the animation state. The refresh reads everything afresh
 * from the model, the animation state and the two values kept here, the width and the line
 * override, so setters only store their value and refresh again.
 */
#include "screens/home/last_result.h"

#include <QVBoxLayout>

#include <cmath>

#include "screens/home/home_texts.h"
#include "screens/motion/motion.h"
#include "screens/motion/motion_scope.h"
#include "screens/motion/watcher.h"
#include "screens/theme/text_fit.h"
#include "screens/theme/tokens.h"
#include "screens/theme/type.h"
#include "screens/widgets/zk_text.h"
#include "state/home/home_model.h"

namespace zentrik {

namespace {

QStringList candidatesOf(const std::vector<std::string>& lines) {
  QStringList out;
  for (const std::string& line : lines) out.append(QString::fromStdString(line));
  return out;
}

}  // namespace

std::string lastTitleText(const HomeState& state) {
  std::string title = state.lastTitle;
  // The upper-casing goes through QString because the note is UTF-8 and may hold letters outside
  // ASCII.
  if (title == "LAST RUN" && state.uploadNote)
    title += "  \u00b7  " + QString::fromStdString(*state.uploadNote).toUpper().toStdString();
  return title;
}

std::string loadingText(double now) {
  return "first measurement in progress" + cyclingDots(now);
}

LastResult::LastResult(HomeModel& home, double layoutWidth, QWidget* parent)
    : QWidget(parent), home_(home), motion_(MotionScope::of(parent)), width_(layoutWidth) {
  setObjectName("last-result");
  const ZkTokens& t = zk();
  title_ = new ZkText("last-title", ZkType::overline(), t.dim);
  line_ = new ZkText("telemetry", ZkType::num(), t.dim);
  box_ = new ZkText("box-note", ZkType::num(), t.muted);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(title_);
  column->addSpacing(2);
  column->addWidget(line_);
  column->addWidget(box_);
  setFixedWidth(static_cast<int>(layoutWidth));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  // The home watch covers new data; the motion listener is what advances the waiting dots and the
  // flash colour while the state stays the same.
  Watcher& watcher = Watcher::of(this);
  watcher.hold(home_.watch([this](const HomeState&) { refresh(); }));
  watcher.hold(motion_.listen([this] { refresh(); }));
  refresh();
}

void LastResult::setLayoutWidth(double width) {
  width_ = width;
  // The widget takes whole pixels, while width_ keeps the fraction for fitting text. The refresh
  // is needed because a line chosen for the old width may no longer suit the new one.
  setFixedWidth(static_cast<int>(width));
  refresh();
}

void LastResult::setLineOverride(const std::optional<QString>& text) {
  if (text == lineOverride_) return;
  lineOverride_ = text;
  refresh();
}

void LastResult::refresh() {
  const HomeState& state = home_.state();
  title_->setText(QString::fromStdString(lastTitleText(state)));

  QString line;
  // The override hides both other sources, and the loading text hides the telemetry candidates,
  // which are measured against the current width.
  if (lineOverride_)
    line = *lineOverride_;
  else if (state.telemetryLoading)
    line = QString::fromStdString(loadingText(motion_.now));
  else
    line = fitFirst(candidatesOf(state.telemetry), ZkType::num(), width_);
  line_->setText(line);
  // Colour precedence differs from text precedence: a running flash wins even over an override,
  // and the state's own colour applies only when neither is present.
  Argb colour = state.telemetryColor.value_or(motion_.tokens.dim);
  if (const auto flashed = motion_.flashColor("telemetry"))
    colour = *flashed;
  else if (lineOverride_)
    colour = motion_.tokens.text;
  line_->setColor(toQColor(colour));

  // Visibility follows boxLine and not the note, so a plan with a box line but no note yet keeps
  // an empty line in the layout.
  box_->setVisible(state.boxLine);
  const QString note = QString::fromStdString(state.boxNote.value_or(""));
  box_->setText(note.isEmpty() ? note : ellipsize(note, ZkType::num(), width_));
}

}  // namespace zentrik
