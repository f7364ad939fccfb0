#include "upload_state.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/pyformat.h"
#include "site.h"

namespace zentrik {
namespace {

namespace fs = std::filesystem;

bool isHexDigest(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Record ids are UUIDs; anything that could name another file is no run of the outbox.
bool isPlainId(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool fileExists(const fs::path& path) {
  std::error_code error;
  const bool found = fs::exists(path, error);
  if (error) throwFileSystemError("Cannot test for the outbox file", path.string(), error.value());
  return found;
}

// The "response" text of a sent receipt ({"receipt": {..., "response": text}}); the empty text
// when the file cannot be read or holds no response.
std::string sentResponse(const fs::path& sentFile) {
  Json stored;
  try {
    stored = Json::parse(readFile(sentFile.string()));
  } catch (const FileSystemError&) {
    return "";
  } catch (const Json::parse_error&) {
    return "";
  }
  const Json* receipt = find(stored, "receipt");
  const Json* response = receipt != nullptr ? find(*receipt, "response") : nullptr;
  if (response == nullptr || response->is_null()) return "";
  return response->is_string() ? response->get<std::string>() : pyStr(*response);
}

}  // namespace

UploadState::UploadState(std::string status, std::optional<std::string> receiptSha256)
    : status_(std::move(status)) {
  // The digest names the public page and the code shown to the user, so only a digest of
  // hexadecimal digits counts, and only for a sent run.
  if (status_ == "sent" && receiptSha256 && isHexDigest(*receiptSha256))
    receiptSha256_ = std::move(receiptSha256);
}

std::optional<std::string> UploadState::verificationCode() const {
  if (!receiptSha256_ || receiptSha256_->size() < 12) return std::nullopt;
  std::string head = receiptSha256_->substr(0, 12);
  std::transform(head.begin(), head.end(), head.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return head.substr(0, 4) + "-" + head.substr(4, 4) + "-" + head.substr(8, 4);
}

std::optional<std::string> UploadState::url() const {
  const std::optional<std::string> code = verificationCode();
  if (status_ != "sent" || !code) return std::nullopt;
  return "https://" + siteHost() + "/verify/" + *code;
}

std::optional<UploadState> uploadStateOf(const std::string& id, const std::string& dataDir) {
  if (!isPlainId(id)) return std::nullopt;
  const fs::path outbox = fs::path(dataDir) / "outbox";
  const std::string file = id + ".json";
  if (fileExists(outbox / "sent" / file)) {
    std::optional<std::string> digest;
    try {
      const Json reply = Json::parse(sentResponse(outbox / "sent" / file));
      const Json* sha = find(reply, "receipt_sha256");
      if (sha != nullptr && sha->is_string()) digest = sha->get<std::string>();
    } catch (const Json::parse_error&) {
    }
    return UploadState("sent", digest);
  }
  if (fileExists(outbox / "rejected" / file)) return UploadState("rejected", std::nullopt);
  if (fileExists(outbox / file)) return UploadState("queued", std::nullopt);
  return std::nullopt;
}

}  // namespace zentrik
