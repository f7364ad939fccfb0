// A stand-in application for the window tests: the real host runner around a small root that
// prepares the window as the application does and paints one accent block, so the rest of the
// window shows the window's own background. Each "f" reports the next content size of its list
// to the window (the last one again once the list is used up); "q" quits with the fade.
// With "--no-root" the root cannot be made.
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "run_host.h"
#include "screens/theme/tokens.h"
#include "screens/window/window_behaviour.h"

namespace {

class TestRoot : public QWidget {
 public:
  TestRoot(zentrik::ChannelHub& hub, zentrik::WindowControl& window) : behaviour_(window, hub) {
    behaviour_.initWindow();
    setFocusPolicy(Qt::StrongFocus);
    setFocus();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(24, 24, 120, 48), zentrik::zk().accent);
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_F) {
      const QSizeF size = kSizes[std::min(next_, kSizes.size() - 1)];
      ++next_;
      behaviour_.fitWindowToContent(size, false);
    } else if (event->key() == Qt::Key_Q) {
      behaviour_.quitWithFade();
    } else {
      QWidget::keyPressEvent(event);
    }
  }

 private:
  inline static const std::vector<QSizeF> kSizes = {{400, 640}, {420, 600}};
  zentrik::WindowBehaviour behaviour_;
  std::size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool noRoot =
      std::find(argv + 1, argv + argc, std::string_view("--no-root")) != argv + argc;
  return zentrik::runHost(argc, argv,
                          [noRoot](zentrik::ChannelHub& hub,
                                   zentrik::WindowControl& window) -> std::unique_ptr<QWidget> {
                            if (noRoot) return nullptr;
                            return std::make_unique<TestRoot>(hub, window);
                          });
}
