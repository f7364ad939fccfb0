// The texts a widget paints, as painted: each line with where it starts and how wide it is, read
// by rendering the widget onto a paint device that records the text it is given and draws
// nothing. A line shortened with "…" or cut by the painter shows here as drawn, while `text()`
// of the widget still holds the whole line.
#pragma once

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <QWidget>

#include <vector>

namespace zentrik::testing {

struct PaintedText {
  QString text;
  QPointF origin;  // the baseline's start, in the rendered widget's coordinates
  double width = 0;
  double right() const { return origin.x() + width; }
};

class TextRecordingEngine : public QPaintEngine {
 public:
  TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& state) override {
    if (state.state() & DirtyTransform) transform_ = state.transform();
  }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    texts.push_back({item.text(), transform_.map(p), item.width()});
  }
  Type type() const override { return QPaintEngine::User; }

  std::vector<PaintedText> texts;

 private:
  QTransform transform_;
};

class TextRecordingDevice : public QPaintDevice {
 public:
  explicit TextRecordingDevice(QSize size) : size_(size) {}

  QPaintEngine* paintEngine() const override { return &engine_; }
  const std::vector<PaintedText>& texts() const { return engine_.texts; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDepth:
        return 32;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
      default:
        return 0;
    }
  }

 private:
  QSize size_;
  mutable TextRecordingEngine engine_;
};

// Every line `widget` and its children paint now, in painting order.
inline std::vector<PaintedText> paintedTexts(QWidget& widget) {
  TextRecordingDevice device(widget.size());
  widget.render(&device);
  return device.texts();
}

// The lines painted inside `area` of `widget` (by where they start).
inline std::vector<PaintedText> paintedTextsIn(QWidget& widget, const QRect& area) {
  std::vector<PaintedText> inside;
  for (const PaintedText& t : paintedTexts(widget))
    if (area.contains(t.origin.toPoint())) inside.push_back(t);
  return inside;
}

}  // namespace zentrik::testing
