// The file operations of the outbox: every write atomic, every state change a move that is
// made durable.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace zentrik::outbox {

// True for a record id that names a file directly in the outbox: not empty, not "." or "..",
// without "/" or NUL.
bool isFileName(const std::string& id);

// Writes the value's Python-exact JSON text atomically to `path`, creating missing folders.
void writeJson(const std::string& path, const Json& value);

// Renames `from` over `to` and flushes both folders. Throws FileSystemError.
void moveFile(const std::string& from, const std::string& to);

// Deletes `path`; a missing file is no error. Throws FileSystemError otherwise.
void removeFile(const std::string& path);

// The bytes of the regular file at `path`, or none when there is none: nothing, or something
// that is not a file of the outbox's own (a link, whose target's bytes would be posted or trusted,
// a pipe that would block the reader, a device or socket). Throws FileSystemError for other
// failures.
std::optional<std::string> readRegular(const std::string& path);

// The regular file at `path` (see readRegular) parsed as JSON, or none when it is missing, not
// regular, unreadable or not JSON.
std::optional<Json> readJsonQuietly(const std::string& path);

bool exists(const std::string& path);

// True when `path` itself is a regular file; a link is not followed.
bool isRegularFile(const std::string& path);

}  // namespace zentrik::outbox
