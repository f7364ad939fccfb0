// The upload pass: the registration first, then the queued submissions, each posted once and
// filed by the service's answer.
#include <atomic>
#include <filesystem>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "base/errors.h"
#include "install_consent.h"
#include "json/json_text.h"
#include "json/settings.h"
#include "outbox_files.h"
#include "submit.h"

namespace zentrik {
namespace {

// Limits each wait and not the whole post, which may take longer while pieces of the reply keep
// arriving.
constexpr std::chrono::milliseconds kPostTimeout{10000};
constexpr size_t kReplyCap = 65536;
// Counted in code points, so the stored text can take up to 8000 bytes. It applies to submission
// receipts; registration receipts keep the whole reply text.
constexpr size_t kReceiptChars = 2000;

// Set while an upload pass runs in this process.
std::atomic<bool> uploadRunning{false};

// Holds the process-wide claim on uploading for the lifetime of the object, so every return and
// exception in flush releases it.
class UploadFlag {
 public:
  bool acquire() {
    bool expected = false;
    // The strong form does not fail spuriously, so false really means that another pass holds the
    // flag.
    held_ = uploadRunning.compare_exchange_strong(expected, true);
    return held_;
  }
  ~UploadFlag() {
    // Only the holder clears the flag; a pass that was turned away would otherwise end the claim
    // of the one still running.
    if (held_) uploadRunning.store(false);
  }

 private:
  bool held_ = false;
};

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    uint32_t cp = 0;
    const size_t n = detail::decodeUtf8(p + i, bytes.size() - i, cp, detail::Surrogates::Reject);
    // The ill-formed bytes are skipped and one U+FFFD takes their place, so a reply cut in the
    // middle of a character is still valid text for the JSON receipt.
    if (cp == detail::kIllFormed)
      out += detail::kReplacementUtf8;
    else
      out.append(bytes.data() + i, n);
    i += n;
  }
  return out;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string firstChars(const std::string& text, size_t count) {
  // Steps over one lead byte and then its continuation bytes (10xxxxxx), so no character is split:
  // the first 2 characters of "aéb" are 3 bytes.
  size_t at = 0;
  for (size_t chars = 0; at < text.size() && chars < count; ++chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// True for answers that posting the same body again would not change. 408 (timeout) and 429 (too
// many requests) are temporary, so those files stay queued, as they do after a 5xx. 409 counts as
// a refusal here; flush tests for it earlier where a registration needs its own treatment.
bool isRefusal(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

Json registrationReceipt(int status, const std::string& text) {
  Json receipt = Json::object();
  receipt["status"] = status;
  receipt["response"] = text;
  return receipt;
}

std::string fileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

void checkUrl(const std::string& url) {
  if (!isAllowedUrl(url)) throw ArgumentError("results endpoint must be https: " + url);
}

std::string installsUrl(const std::string& url) {
  // scheme://authority, then the path up to a query or fragment, then the rest unchanged.
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos)
    throw ArgumentError("url", "not an absolute URL", quoteValue(url));
  const size_t pathStart = url.find_first_of("/?#", schemeEnd + 3);
  const size_t split = pathStart == std::string::npos ? url.size() : pathStart;
  // Searches from the start of the path, so a URL with a query but no path gives an empty path
  // here and ends as "/installs" followed by the query.
  const size_t pathEnd = url.find_first_of("?#", split);
  const size_t restAt = pathEnd == std::string::npos ? url.size() : pathEnd;
  const std::string path = url.substr(split, restAt - split);

  std::vector<std::string> segments;
  // An empty path and "/" both give no segments; splitting them would leave an empty one and a
  // doubled slash in the result.
  if (!path.empty() && path != "/") {
    size_t at = path[0] == '/' ? 1 : 0;
    for (;;) {
      const size_t slash = path.find('/', at);
      segments.push_back(
          path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
  // Only the last segment is compared: "/v1/submissions?k=1" becomes "/v1/installs?k=1", while
  // "/submissions/v1" becomes "/submissions/v1/installs".
  if (!segments.empty() && segments.back() == "submissions") segments.pop_back();
  segments.push_back("installs");
  std::string rebuilt;
  for (const std::string& segment : segments) rebuilt += "/" + segment;
  return url.substr(0, split) + rebuilt + url.substr(restAt);
}

std::pair<bool, std::optional<std::string>> canSend(const std::string& dataDir,
                                                    const BuildConfig& config) {
  const Json settings = loadSettings(dataDir);
  if (!termsAccepted(settings)) return {false, "terms not accepted"};
  const Json* share = find(settings, "share_results");
  // Sharing needs an explicit boolean true; a missing setting or one of another type, such as the
  // text "true", counts as off.
  if (share == nullptr || !share->is_boolean() || !share->get<bool>())
    return {false, "sharing is off"};
  // A build other than prod uploads only when ZENTRIK_SUBMIT_URL is set.
  if (config.env() != BuildEnv::prod && !config.knob("ZENTRIK_SUBMIT_URL"))
    return {false, "results server not available yet"};
  return {true, std::nullopt};
}

PostResult httpPost(const std::string& url, const std::string& body,
                    std::chrono::milliseconds timeout, const HttpClientOptions& http) {
  try {
    // A client of its own, gone with its connection when the post is over.
    HttpClient client(http);
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = url;
    request.headers = {{"content-type", "application/json"},
                       {"X-Zentrik-Schema", kSubmissionSchema}};
    request.body = body;
    request.connectTimeout = timeout;
    request.idleTimeout = timeout;
    const HttpResponse response = client.request(request, BodyCap{kReplyCap, true});
    // Any HTTP status is returned as an answer, including 500; the caller decides what it means.
    return {static_cast<int>(response.head.status), validUtf8(response.body)};
  } catch (const std::exception& error) {
    // The empty status tells flush that no usable answer came, and the error's message takes the
    // place of the reply.
    return {std::nullopt, error.what()};
  } catch (...) {
    return {std::nullopt, "unknown failure"};
  }
}

Json flush(const std::string& dataDir, const BuildConfig& config, const HttpClientOptions& http) {
  const auto [ok, reason] = canSend(dataDir, config);
  const std::vector<std::string> queue = pendingSubmissions(dataDir);
  Json summary = Json::object();
  summary["sent"] = 0;
  summary["rejected"] = 0;
  summary["failed"] = 0;
  summary["pending"] = queue.size();
  summary["reason"] = reason ? Json(*reason) : Json(nullptr);
  // The pending count is already filled in, so a caller sees what waits even when sending is not
  // allowed. With no submission queued, a pending registration is not posted either.
  if (!ok || queue.empty()) return summary;

  const std::optional<std::string> endpoint = config.resultsEndpoint();
  if (!endpoint) {
    summary["reason"] = "results server not available yet";
    return summary;
  }
  // Checked before the flag is taken and before anything is posted, so a refused endpoint leaves
  // the outbox untouched.
  checkUrl(*endpoint);

  UploadFlag flag;
  if (!flag.acquire()) {
    summary["reason"] = "upload already in progress";
    return summary;
  }

  const std::string installs = installsDir(dataDir);
  const std::string pending = installs + "/pending.json";
  // A pending registration that is not a regular file of its own (a link, whose target's bytes
  // would be posted, or a pipe) is passed over, as the queue passes such files over.
  if (auto registration = outbox::readRegular(pending)) {
    const PostResult answer = httpPost(installsUrl(*endpoint), *registration, kPostTimeout, http);
    if (answer.status && *answer.status >= 200 && *answer.status <= 299) {
      outbox::moveFile(pending, installs + "/registered.json");
    } else if (answer.status == 409) {
      // The move comes before the receipt: if writing the receipt fails, the registration has
      // still left pending.json and is not posted again.
      outbox::moveFile(pending, installs + "/conflict.json");
      outbox::writeJson(installs + "/conflict.receipt", registrationReceipt(409, answer.text));
    } else if (answer.status && isRefusal(*answer.status)) {
      outbox::moveFile(pending, installs + "/rejected.json");
      outbox::writeJson(installs + "/rejected.receipt",
                        registrationReceipt(*answer.status, answer.text));
    } else {
      // No answer, or one that settles nothing such as 503 or 429: pending.json stays for a later
      // pass, and no submission goes out before it. The 1 counts the registration, not a
      // submission.
      summary["failed"] = 1;
      summary["reason"] = answer.status ? "install registration not accepted yet (HTTP " +
                                              std::to_string(*answer.status) + ")"
                                        : std::string("offline");
      return summary;
    }
  }
  // A conflict or refusal filed above does not return by itself; this check decides whether the
  // submissions may still go out.
  if (auto problem = registrationProblem(dataDir)) {
    summary["reason"] = *problem;
    return summary;
  }

  const std::string outboxFolder = outboxDir(dataDir);
  int sent = 0, rejected = 0, failed = 0;
  for (const std::string& path : queue) {
    // A file gone since the listing (trimmed or re-queued), or no longer a regular file, is not
    // posted.
    const std::optional<std::string> body = outbox::readRegular(path);
    if (!body) continue;
    const PostResult answer = httpPost(*endpoint, *body, kPostTimeout, http);
    Json receipt = Json::object();
    receipt["status"] = answer.status ? Json(*answer.status) : Json(nullptr);
    receipt["response"] = firstChars(answer.text, kReceiptChars);
    // Drops to whole milliseconds first, then converts to seconds: 1700000000123456 becomes
    // 1700000000.123.
    receipt["at"] = static_cast<double>(wallMicros() / 1000) / 1000.0;
    receipt["url"] = *endpoint;
    const std::string name = fileName(path);
    if (answer.status && *answer.status >= 200 && *answer.status <= 299) {
      Json wrapped = Json::object();
      wrapped["receipt"] = std::move(receipt);
      // Written before the queued file is removed: a failure in between leaves the file queued to
      // be posted again, instead of losing the receipt. The "receipt" key is the one sentReceipt
      // reads.
      outbox::writeJson(outboxFolder + "/sent/" + name, wrapped);
      outbox::removeFile(path);
      ++sent;
    } else if (answer.status && isRefusal(*answer.status)) {
      const std::string target = outboxFolder + "/rejected/" + name;
      std::error_code error;
      // The folder must exist before the move; one that is already there is no error.
      std::filesystem::create_directories(outboxFolder + "/rejected", error);
      if (error)
        throwFileSystemError("Cannot create directory", outboxFolder + "/rejected", error.value());
      // The refused body is kept, and moved before its receipt is written so that a failed write
      // cannot put it back in line. The ".receipt" suffix keeps the answer apart from the
      // <id>.json that submissionStatus looks for.
      outbox::moveFile(path, target);
      outbox::writeJson(target + ".receipt", receipt);
      ++rejected;
    } else {
      ++failed;
      // Without an answer the remaining files would probably fail too, each after its own timeout,
      // so the pass ends. After an answer such as 503 only this file stays queued and the next one
      // is tried.
      if (!answer.status) break;
    }
  }
  summary["sent"] = sent;
  summary["rejected"] = rejected;
  summary["failed"] = failed;
  // Listed afresh, since files may have been queued or trimmed during the pass. The reason stays
  // null here, so failed posts show only in the counts.
  summary["pending"] = pendingSubmissions(dataDir).size();
  return summary;
}

}  // namespace zentrik
