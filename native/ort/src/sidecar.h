// The sidecar beside a cache file: which file it is (its SHA-256), which model it came from,
// which runtime and provider built it, and with a cache key an HMAC over those lines.
#pragma once

#include <string>
#include <string_view>

#include "ep_target.h"

namespace zk {

// "onnxruntime <runtime version> <ep>", then " <provider version>" when the target's device
// reports a non-empty "version" in its EP metadata.
std::string cache_runtime_text(const EpTarget& target);

// The sidecar's bytes: "artifact <digest>\n", "source <source>\n", "runtime <runtime>\n", and
// "mac <HMAC-SHA256 of those three lines>\n" when the cache key text is not empty.
std::string sidecar_text(std::string_view artifact_digest, std::string_view source,
                         std::string_view runtime, std::string_view cache_key);

// The cache path with ".sha256" appended.
std::string sidecar_path(const std::string& cache_path);

// Writes sidecar_text to a new "<path>.tmp" and renames it over the sidecar (write_file_atomically:
// nothing planted at either name is followed or written through); whether the write went well.
bool write_sidecar(const std::string& path, std::string_view artifact_digest,
                   std::string_view source, std::string_view runtime, std::string_view cache_key);

// Whether the sidecar's bytes are exactly sidecar_text for these values. An empty digest, a
// missing or unreadable sidecar, and a link, pipe or folder at its name never match (nothing is
// followed or waited on).
bool sidecar_matches(const std::string& path, std::string_view artifact_digest,
                     std::string_view source, std::string_view runtime, std::string_view cache_key);

}  // namespace zk
