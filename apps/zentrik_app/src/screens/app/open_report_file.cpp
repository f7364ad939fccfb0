/*
 * Checks that the path is a regular file, then hands it to the desktop as an absolute file
 * address.
 */
#include "screens/app/open_report_file.h"

#include <QDesktopServices>
#include <QUrl>

#include <filesystem>
#include <iostream>

namespace zentrik {

bool openReportFile(const std::string& path) {
  try {
    std::error_code error;
    // With an error code, a missing or unreadable path gives false instead of throwing; `absolute`
    // below can still throw, hence the try.
    if (!std::filesystem::is_regular_file(path, error)) return false;
    // A file address is absolute, whatever folder the path is relative to.
    const std::string absolute = std::filesystem::absolute(path).string();
    const bool opened =
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(absolute)));
    if (!opened) std::cerr << "Zentrik: no application opened " << path << std::endl;
    return opened;
  } catch (const std::exception& failure) {
    std::cerr << "Zentrik: could not open " << path << ": " << failure.what() << std::endl;
    return false;
  }
}

}  // namespace zentrik
