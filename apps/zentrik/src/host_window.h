// The application's one top-level window: titled "Zentrik" with our mark as its icon, created
// hidden at (10, 10) with 1280 x 720 logical pixels, the application's root widget filling it.
// It serves "zentrik/window" for as long as it lives and offers the application the window and
// display operations of WindowControl. Closing it (the window manager's close or
// destroyWindow) emits `closed`, on which the host ends its event loop.
#pragma once

#include <QWidget>

#include <memory>

#include "channels/method_channel.h"
#include "screens/window/window_control.h"

namespace zentrik {

class HostWindow : public QWidget, public WindowControl {
  Q_OBJECT

 public:
  explicit HostWindow(ChannelHub& hub);
  ~HostWindow() override;

  // Makes `root` the content, kept filling the window.
  void setRoot(std::unique_ptr<QWidget> root);

  bool fullScreen() const override;
  bool maximized() const override;
  bool minimized() const override;
  void leaveFullScreen() override;
  void unmaximize() override;
  void restore() override;
  void setSize(QSize size) override;
  void setPosition(QPoint position) override;
  void setBackgroundColor(Argb color) override;
  void setTitle(const QString& title) override;
  void setResizable(bool resizable) override;
  void setMaximizable(bool maximizable) override;
  QRect bounds() const override;
  void showWindow() override;
  void focusWindow() override;
  void setOpacity(double opacity) override;
  void destroyWindow() override;
  std::vector<DisplayInfo> displays() const override;
  DisplayInfo primaryDisplay() const override;

 signals:
  void closed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  MethodChannel windowChannel_;
  QWidget* root_ = nullptr;  // a child, deleted with the window
  bool resizable_ = true;
};

}  // namespace zentrik
