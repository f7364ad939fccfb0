// The licences of the libraries and fonts the program links or shows: the list compiled into the
// resources (:/assets/licenses/index.json, a list of {"name", "file"} with "file" relative to
// :/assets/) and each entry's text.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace zentrik {

struct LicenseEntry {
  QString name;
  QString text;
};

// The entries of `index`, in its order, each with the text `read` gives for its "file". A list
// that cannot be read ends at the first fault (an index that is not a JSON list, an element
// without a text "name" and "file", a text that cannot be read): the entries before it are kept.
std::vector<LicenseEntry> licenseEntries(
    const QByteArray& index, const std::function<std::optional<QString>(const QString&)>& read);

// The entries compiled into the program.
std::vector<LicenseEntry> bundledLicenses();

}  // namespace zentrik
