#include "base/contained_path.h"

#include <filesystem>
#include <system_error>

namespace zentrik {

namespace fs = std::filesystem;

bool resolvesInside(const std::string& folder, const std::string& path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  // Component by component, so that "/pack2" does not count as inside "/pack".
  auto b = base.begin(), r = resolved.begin();
  for (; b != base.end(); ++b, ++r) {
    if (b->empty()) continue;  // the empty last component of a folder written with "/"
    if (r == resolved.end() || *r != *b) return false;
  }
  return true;
}

bool staysInside(const std::string& folder, const std::string& relative) {
  const fs::path path(relative);
  if (path.is_absolute()) return false;
  for (const fs::path& part : path)
    if (part == "..") return false;
  return resolvesInside(folder, (fs::path(folder) / path).string());
}

}  // namespace zentrik
