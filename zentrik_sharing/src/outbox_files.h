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

// The file's bytes, or none when it does not exist. Throws FileSystemError for other failures.
std::optional<std::string> readIfExists(const std::string& path);

// The file parsed as JSON, or none when it is missing, unreadable or not JSON.
std::optional<Json> readJsonQuietly(const std::string& path);

bool exists(const std::string& path);

}  // namespace zentrik::outbox
