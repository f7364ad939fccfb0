// Every record file is replaced atomically: a reader in another process sees the old or the new
// complete file, never a half-written one, even across a crash.
#pragma once

#include <string>
#include <string_view>

namespace zentrik {

// Writes `bytes` to "<path>.tmp" (truncating it), flushes it to disk, renames it over `path` and
// flushes the folder. Throws FileSystemError naming the path when a step fails; a failed rename
// leaves "<path>.tmp" in place.
void atomicWrite(const std::string& path, std::string_view bytes);

// Reads a whole file; throws FileSystemError naming the path when it cannot.
std::string readFile(const std::string& path);

}  // namespace zentrik
