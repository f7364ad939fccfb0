// Whether a path taken from outside input stays inside the folder it must stay in.
#pragma once

#include <string>

namespace zentrik {

// True when `relative` is a relative path without any ".." component and `folder`/`relative`,
// with every link that exists along it followed, lies inside `folder` (also resolved). Parts
// that do not exist yet are taken as written.
bool staysInside(const std::string& folder, const std::string& relative);

// True when `path`, with every link along it followed, lies inside `folder` (also resolved).
bool resolvesInside(const std::string& folder, const std::string& path);

}  // namespace zentrik
