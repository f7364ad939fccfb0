// The user's preferences: `<data>/settings.json`, a map of the eight known settings written in
// Python's json.dumps layout with indent 1. Every call re-reads the file, so two writers in
// sequence never lose each other's keys.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace zentrik {

// Every known setting in its fixed order, each with the file's value where the file has the key,
// else the default. A missing, unreadable or damaged file gives the defaults and is left as it is.
Json loadSettings(const std::string& dataDir);

// The value of `key` in loadSettings(dataDir); null for an unknown key.
Json getSetting(const std::string& dataDir, std::string_view key);

// Stores one setting and returns the new full map. Throws ArgumentError for an unknown key, or for
// a value the file could not give back (a non-finite real, a lone surrogate), writing nothing then;
// FileSystemError when the folder or the file cannot be written (the old file stays intact).
Json setSetting(std::string_view key, const Json& value, const std::string& dataDir);

}  // namespace zentrik
