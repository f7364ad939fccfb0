#include "upload_state.h"

#include <algorithm>

#include "json/json_parse.h"
#include "json/pyformat.h"
#include "site.h"
#include "submit.h"

namespace zentrik {
namespace {

bool isHexDigest(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The digest in a sent receipt: its "response" is the service's reply text, a JSON map whose
// text "receipt_sha256" is the digest. A reply that is no JSON gives none.
std::optional<std::string> digestOf(const std::optional<Json>& receipt) {
  std::string response;
  if (receipt) {
    const Json* value = find(*receipt, "response");
    if (value != nullptr && !value->is_null())
      response = value->is_string() ? value->get<std::string>() : pyStr(*value);
  }
  const std::optional<Json> reply = tryDecodeJson(response);
  if (!reply) return std::nullopt;
  const Json* digest = find(*reply, "receipt_sha256");
  if (digest == nullptr || !digest->is_string()) return std::nullopt;
  return digest->get<std::string>();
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
  return verificationCodeOf(receiptSha256_);
}

std::optional<std::string> UploadState::url() const {
  const std::optional<std::string> code = verificationCode();
  if (status_ != "sent" || !code) return std::nullopt;
  return "https://" + siteHost() + "/verify/" + *code;
}

std::optional<UploadState> uploadStateOf(const std::string& id, const std::string& dataDir) {
  const std::optional<std::string> status = submissionStatus(id, dataDir);
  if (!status) return std::nullopt;
  if (*status != "sent") return UploadState(*status, std::nullopt);
  return UploadState(*status, digestOf(sentReceipt(id, dataDir)));
}

}  // namespace zentrik
