#include "sidecar.h"

#include <fstream>
#include <iterator>

#include <onnxruntime_cxx_api.h>

#include "file_digest.h"

namespace zk {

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
  const std::string text = sidecar_text(artifact_digest, source, runtime, cache_key);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return !out.fail();
}

bool sidecar_matches(const std::string& path, std::string_view artifact_digest,
                     std::string_view source, std::string_view runtime,
                     std::string_view cache_key) {
  if (artifact_digest.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return bytes == sidecar_text(artifact_digest, source, runtime, cache_key);
}

}  // namespace zk
