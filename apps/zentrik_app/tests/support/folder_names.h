// What a folder holds, for tests that check what was (or was not) written there.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace zentrik::testing {

// Every path below `dir`, relative to it.
inline std::set<std::string> namesUnder(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names.insert(std::filesystem::relative(entry.path(), dir).string());
  return names;
}

}  // namespace zentrik::testing
