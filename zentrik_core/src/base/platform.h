// The platform identifier of this build ("linux-x64"): the key of its bundle formats, its NVIDIA
// component pins and its update feed. It is set once, by the build.
#pragma once

#include <string>

namespace zentrik {

const std::string& buildPlatform();

}  // namespace zentrik
