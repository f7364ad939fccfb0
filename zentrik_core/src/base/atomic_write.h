// Every record file is replaced atomically: a reader in another process sees the old or the new
// complete file, never a half-written one, even across a crash.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace zentrik {

// Creates `path` new for writing, with `mode` less the umask, and returns the descriptor (close
// on exec). Whatever was at that name is removed first (a stale temporary file, or a link or pipe
// that someone planted there), and the creation itself never follows a link and never opens an
// existing file (O_CREAT|O_EXCL|O_NOFOLLOW), so the bytes written land in a file of our own and
// nowhere else. Gives -1 with errno set when the name cannot be cleared or the file not created.
int openNewFile(const std::string& path, mode_t mode);

// Writes `bytes` to "<path>.tmp", made new by openNewFile with `mode`, flushes it to disk,
// renames it over `path` and flushes the folder. When that name cannot be cleared (a folder
// planted there), the file is made exclusively under another name beside it,
// "<path>.tmp-<pid>-<number>", and what holds the usual name is left alone. A link at `path`
// itself is replaced, never followed. Throws FileSystemError naming the path when a step fails;
// a failed rename leaves the temporary file in place.
void atomicWrite(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// atomicWrite through the temporary file `tmpPath` (beside `path`) instead of "<path>.tmp", for
// files that several processes may write at once, each through a name of its own.
void atomicWriteVia(const std::string& path, const std::string& tmpPath, std::string_view bytes,
                    mode_t mode = 0644);

// The streaming form of atomicWrite for writers that produce a file themselves: `write` is given
// "<path>.tmp" to create (with openNewFile, or exclusively as it sees fit); that file is then
// flushed to disk, renamed over `path`, and the folder is flushed. A failure of `write`
// propagates and leaves whatever it made of "<path>.tmp".
void atomicWriteWith(const std::string& path,
                     const std::function<void(const std::string& tmpPath)>& write);

// Throws FileSystemError "<what>, path = '<path>' (OS Error: <text>, errno = <err>)".
[[noreturn]] void throwFileSystemError(const std::string& what, const std::string& path, int err);

// Whether a symbolic link at the path itself is followed (its target read) or refused.
enum class Links { follow, refuse };

// Opens `path` for reading only when it is a regular file, and returns the descriptor (close on
// exec). A pipe, device or socket is refused without waiting on it: the open does not block
// and the type is checked before the first read. With Links::refuse a link at `path` is refused
// too (errno ELOOP), for files of our own folders whose link would lead elsewhere. Throws
// FileSystemError naming the path.
int openRegularFile(const std::string& path, Links links = Links::follow);

// Refuses a pipe, device or socket at `path` with a FileSystemError naming the path; anything
// else, nothing at all included, passes. For paths that another library opens.
void refuseSpecialFile(const std::string& path);

// Reads a whole regular file, opened by openRegularFile; throws FileSystemError naming the path
// when it cannot.
std::string readFile(const std::string& path, Links links = Links::follow);

}  // namespace zentrik
