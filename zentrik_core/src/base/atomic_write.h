// Every record file is replaced atomically: a reader in another process sees the old or the new
// complete file, never a half-written one, even across a crash.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zentrik {

// Writes `bytes` to "<path>.tmp" (truncating it), flushes it to disk, renames it over `path` and
// flushes the folder. Throws FileSystemError naming the path when a step fails; a failed rename
// leaves "<path>.tmp" in place.
void atomicWrite(const std::string& path, std::string_view bytes);

// atomicWrite through the temporary file `tmpPath` (beside `path`) instead of "<path>.tmp", for
// files that several processes may write at once, each through a name of its own.
void atomicWriteVia(const std::string& path, const std::string& tmpPath, std::string_view bytes);

// The streaming form of atomicWrite for writers that produce a file themselves: `write` is given
// "<path>.tmp" to create; that file is then flushed to disk, renamed over `path`, and the folder
// is flushed. A failure of `write` propagates and leaves whatever it made of "<path>.tmp".
void atomicWriteWith(const std::string& path,
                     const std::function<void(const std::string& tmpPath)>& write);

// Throws FileSystemError "<what>, path = '<path>' (OS Error: <text>, errno = <err>)".
[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path, int err);

// Reads a whole file; throws FileSystemError naming the path when it cannot.
std::string readFile(const std::string& path);

}  // namespace zentrik
