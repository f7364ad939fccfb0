#include "screens/consent/legal_texts.h"

#include <QFile>

#include "base/errors.h"
#include "install_consent.h"

namespace zentrik {

namespace {

// A resource compiled into the program: failing to read it is a fault of the build.
QString resourceText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw StateError("missing resource " + path.toStdString());
  return QString::fromUtf8(file.readAll());
}

}  // namespace

const QString& termsOfUseText() {
  static const QString text = resourceText(":/assets/legal/terms_of_use.txt");
  return text;
}

const QString& privacyPolicyText() {
  static const QString text = resourceText(":/assets/legal/privacy_policy.txt");
  return text;
}

QString termsVersionLine() {
  return "Version " + QString::fromUtf8(kCurrentTermsVersion.data(), kCurrentTermsVersion.size()) +
         ".";
}

}  // namespace zentrik
