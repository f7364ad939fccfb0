// One-line texts laid out once and painted on every frame: the least recently used of at most
// 256 QStaticTexts, keyed by text, font and scale. Qt sizes are logical pixels and it has no
// text scale of its own, so callers pass 1; a larger scale is clamped to 1.5. UI thread only.
#pragma once

#include <QFont>
#include <QHash>
#include <QPointF>
#include <QSizeF>
#include <QStaticText>
#include <QString>

#include <cstddef>
#include <list>

class QColor;
class QPainter;

namespace zentrik {

// A laid-out line: the static text and the font it was prepared with.
struct CachedText {
  QStaticText text;
  QFont font;
  QSizeF size() const { return text.size(); }
  // Paints the line with its top-left corner at `topLeft` in `color`.
  void paint(QPainter& painter, QPointF topLeft, const QColor& color) const;
};

class TextLayoutCache {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr double kMaxScale = 1.5;

  // The application's cache, made at its first use.
  static TextLayoutCache& shared();

  // The laid-out line for the triple; a hit makes it the newest entry, a miss lays the text out
  // and, when the cache is full, drops the least recently used entry first. The reference holds
  // until that entry is dropped.
  const CachedText& of(const QString& text, const QFont& font, double scale = 1.0);

  std::size_t size() const { return entries_.size(); }
  // How many lines this cache has laid out (its misses).
  std::size_t layoutsMade() const { return made_; }

 private:
  struct Key {
    QString text;
    QFont font;
    double scale;
    bool operator==(const Key&) const = default;
  };
  friend std::size_t qHash(const Key& key, std::size_t seed) {
    return qHashMulti(seed, key.text, key.font, key.scale);
  }
  struct Entry {
    Key key;
    CachedText laid;
  };

  std::list<Entry> entries_;  // oldest first
  QHash<Key, std::list<Entry>::iterator> index_;
  std::size_t made_ = 0;
};

}  // namespace zentrik
