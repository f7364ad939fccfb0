// Opens a file (a report page, the failure note) with the desktop's default application for its
// type. Never throws: a failed open leaves one line on standard error.
#pragma once

#include <string>

namespace zentrik {

// False without asking the desktop when `path` is no file; else the desktop's answer, with
// "Zentrik: no application opened <path>" on standard error when it is false, or false and
// "Zentrik: could not open <path>: <failure>" when asking failed.
bool openReportFile(const std::string& path);

}  // namespace zentrik
