// The built-in component table of a slim build: every object the application downloads, named by
// the SHA-256 of its unpacked content, the NVIDIA library pins of each platform, and the
// workload-pack manifest that the store's pack folder is made for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "suite/slim_policy.h"

namespace zentrik {

// One downloadable object.
struct Component {
  std::string sha;     // SHA-256 of the unpacked file, or sha256Dir of an unpacked folder
  std::string kind;    // "file" (one gzip-compressed file) or "tar" (a gzip-compressed folder)
  int64_t size = 0;    // bytes on disk after unpacking
  int64_t gzSize = 0;  // bytes of the compressed object
  std::string gzSha;   // SHA-256 of the compressed object

  // "<sha>.gz", the object's name under the download address.
  std::string objectName() const { return sha + ".gz"; }

  // Reads "sha", "kind", "size", "gz_size" and "gz_sha"; the sizes are taken as integers.
  static Component fromJson(const Json& row);

  bool operator==(const Component&) const = default;
};

struct ComponentTable {
  std::map<std::string, Component> bySha;
  // Platform -> its pinned NVIDIA files (file name, the sha of a row) in the document's order.
  std::map<std::string, NvidiaPins> nvidiaPins;
  std::string manifestBytes;
  std::string manifestSha;  // lowercase hexadecimal SHA-256 of manifestBytes

  // The table built into this program: its component document and manifest bytes. Decoded once
  // per process; nothing is read from disk.
  static std::shared_ptr<const ComponentTable> compiled();

  // A table from a component document {"components": [rows], "nvidia": {platform: {file: sha}}}
  // ("nvidia" may be absent) and manifest bytes. A later row with the same "sha" replaces an
  // earlier one.
  static ComponentTable fromJson(const Json& document, std::string manifestBytes);

  // The pins of `platform`, empty when there are none.
  const NvidiaPins& pinsFor(const std::string& platform) const;

  // nvidiaListSha of the platform's pins: none when it has none.
  std::optional<std::string> nvidiaListSha(const std::string& platform) const;
};

}  // namespace zentrik
