/*
 * Pairs each licence name in a JSON index with its text. `licenseEntries` does the parsing and
 * takes the reading as a function, so it works on an index from elsewhere too; `bundledLicenses`
 * feeds it from the compiled-in resources.
 */
#include "screens/panels/license_entries.h"

#include <QFile>

#include "json/json.h"
#include "json/json_parse.h"

namespace zentrik {

namespace {

std::optional<QString> resourceText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(file.readAll());
}

}  // namespace

std::vector<LicenseEntry> licenseEntries(
    const QByteArray& index, const std::function<std::optional<QString>(const QString&)>& read) {
  std::vector<LicenseEntry> entries;
  const std::optional<Json> list = tryDecodeJson(std::string_view(index.data(), index.size()));
  if (!list || !list->is_array()) return entries;
  for (const Json& element : *list) {
    const Json* name = find(element, "name");
    const Json* file = find(element, "file");
    const std::optional<std::string> nameText = name ? asString(*name) : std::nullopt;
    const std::optional<std::string> fileText = file ? asString(*file) : std::nullopt;
    // Stops the list instead of skipping the element: if the second of three has no "file", the
    // result is the first entry alone and the third is not looked at.
    if (!nameText || !fileText) break;
    std::optional<QString> text = read(QString::fromStdString(*fileText));
    if (!text) break;
    entries.push_back({QString::fromStdString(*nameText), std::move(*text)});
  }
  return entries;
}

std::vector<LicenseEntry> bundledLicenses() {
  const std::optional<QString> index = resourceText(":/assets/licenses/index.json");
  // A missing index gives an empty list, not an error.
  if (!index) return {};
  return licenseEntries(index->toUtf8(),
                        [](const QString& file) { return resourceText(":/assets/" + file); });
}

}  // namespace zentrik
