// Keeps the window title in step with the home screen, which offers its title at every build:
// the window is asked only when the text changes.
#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace zentrik {

class TitleMirror {
 public:
  explicit TitleMirror(std::function<void(const QString&)> setTitle);

  void update(const QString& title);

 private:
  std::function<void(const QString&)> setTitle_;
  std::optional<QString> last_;
};

}  // namespace zentrik
