#include "sidecar.h"

#include <onnxruntime_cxx_api.h>

#include "file_digest.h"
#include "native_files.h"

namespace zk {
namespace {

// A sidecar is four short lines; anything longer cannot match and is not read on.
constexpr size_t kMaxSidecarBytes = 4096;

}  // namespace

std::string cache_runtime_text(const EpTarget& target) {
  std::string text =
      "onnxruntime " + std::string(OrtGetApiBase()->GetVersionString()) + " " + target.ep;
  if (target.ep_device != nullptr) {
    const Ort::ConstEpDevice device(target.ep_device);
    if (const Ort::ConstKeyValuePairs metadata = device.EpMetadata()) {
      const char* version = metadata.GetValue("version");
      if (version != nullptr && *version != '\0') text += std::string(" ") + version;
    }
  }
  return text;
}

std::string sidecar_text(std::string_view artifact_digest, std::string_view source,
                         std::string_view runtime, std::string_view cache_key) {
  std::string text = "artifact ";
  text.append(artifact_digest).append("\nsource ").append(source);
  text.append("\nruntime ").append(runtime).append("\n");
  if (!cache_key.empty()) text += "mac " + hmac_sha256_hex(cache_key, text) + "\n";
  return text;
}

std::string sidecar_path(const std::string& cache_path) {
  return cache_path + ".sha256";
}

bool write_sidecar(const std::string& path, std::string_view artifact_digest,
                   std::string_view source, std::string_view runtime, std::string_view cache_key) {
  return write_file_atomically(path, sidecar_text(artifact_digest, source, runtime, cache_key),
                               0644);
}

bool sidecar_matches(const std::string& path, std::string_view artifact_digest,
                     std::string_view source, std::string_view runtime,
                     std::string_view cache_key) {
  if (artifact_digest.empty()) return false;
  // The sidecar is ours and lies beside its cache file: a link, pipe or folder in its place is no
  // sidecar, and is never followed or waited on.
  std::string bytes;
  if (!read_regular_file(path, FileLinks::refuse, kMaxSidecarBytes, bytes)) return false;
  return bytes == sidecar_text(artifact_digest, source, runtime, cache_key);
}

}  // namespace zk
