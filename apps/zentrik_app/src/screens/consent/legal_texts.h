// The terms of use and the privacy policy: our own texts, kept as resources under
// :/assets/legal/ and shown whole, as they are, by the consent screen and the about panel.
#pragma once

#include <QString>

namespace zentrik {

inline constexpr char kTermsTitle[] = "TERMS OF USE";
inline constexpr char kPrivacyTitle[] = "PRIVACY POLICY";

// The documents' texts, read from the resources once.
const QString& termsOfUseText();
const QString& privacyPolicyText();

// "Version <current terms version>.", as the consent screen shows it.
QString termsVersionLine();

}  // namespace zentrik
