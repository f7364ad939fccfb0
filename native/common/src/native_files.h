// Files and folders that the native libraries read and write in the application's data folder
// and in the workload pack, every one of which someone may have replaced: files read are opened
// without waiting and only when regular, files written are made new and renamed into place, and
// folders written in are real folders, never links that would lead the files elsewhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace zk {

// Whether a symbolic link at the path itself is followed (for pack files, whose links the pack
// verification has seen resolve inside the pack) or refused (for files of our own folders).
enum class FileLinks { follow, refuse };

// Opens `path` for reading only when it is a regular file and returns the descriptor (close on
// exec). A pipe, device or socket is refused without waiting on it: the open does not block, and
// the type is checked before the first read. Gives -1 with errno set: ELOOP for a refused link,
// EISDIR for a folder, EINVAL for any other file that is not regular.
int open_regular_file(const std::string& path, FileLinks links);

// Reads the whole regular file at `path` (open_regular_file) into `out`, at most `max_bytes` of
// it; false when it cannot be opened or read, or is longer than `max_bytes`.
bool read_regular_file(const std::string& path, FileLinks links, size_t max_bytes,
                       std::string& out);

// Writes `bytes` to "<path>.tmp", made new (whatever was at that name goes first, and the file is
// created with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted there is opened or followed),
// flushes it to disk, renames it over `path` (a link at `path` is replaced, never followed) and
// flushes the folder. False when a step fails; a failed write leaves no temporary file.
bool write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode);

// Makes sure `path` is a real folder: its missing parents are made, then the folder itself with
// `mode`; a folder already there passes. False, with errno set, when it cannot be made or when a
// link (ELOOP, even one to a folder) or anything but a folder (ENOTDIR) is in its place.
bool make_real_folder(const std::string& path, mode_t mode);

}  // namespace zk
