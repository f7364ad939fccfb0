// The folders the product writes into inside its data folder (results, reports): made when
// missing, refused when something else is there. A link in a sub-folder's place would carry every
// file written "into" it to wherever the link points, outside the data folder.
#pragma once

#include <string>

namespace zentrik {

// The path of <dataDir>/<name>, a real folder: made (with a missing data folder) when nothing is
// there. Throws FileSystemError naming the path when a link or anything but a folder is there
// ("Cannot use a data folder that is a link") or the folder cannot be made.
std::string dataSubfolder(const std::string& dataDir, const std::string& name);

}  // namespace zentrik
