// The upload state of one run as the report and the run session see it: whether its submission
// was sent, refused or is still queued, and for a sent one the receipt digest that the results
// service returned, from which the verification code and the public result page derive.
#pragma once

#include <optional>
#include <string>

namespace zentrik {

class UploadState {
 public:
  // `status` is "sent", "rejected" or "queued"; a digest counts only for "sent".
  UploadState(std::string status, std::optional<std::string> receiptSha256);

  const std::string& status() const { return status_; }
  const std::optional<std::string>& receiptSha256() const { return receiptSha256_; }
  // XXXX-XXXX-XXXX from the digest's first 12 characters, or none.
  std::optional<std::string> verificationCode() const;
  // https://<site>/verify/<code> for a sent run with a code, or none.
  std::optional<std::string> url() const;

 private:
  std::string status_;
  std::optional<std::string> receiptSha256_;
};

// The upload state of the run `id` from the outbox files of the data folder, or none when the
// outbox holds no file of it (or the id is no file name). A sent receipt that cannot be read gives
// no digest.
std::optional<UploadState> uploadStateOf(const std::string& id, const std::string& dataDir);

}  // namespace zentrik
