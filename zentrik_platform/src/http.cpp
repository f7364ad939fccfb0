/*
 * Fetches over HTTP with libcurl, handing the answer to callbacks as it arrives or gathering it in
 * memory up to a cap. A request's URL is checked first; then one easy handle runs the transfer
 * while the callbacks share a Transfer that records the head, the idle clock and the reason for
 * any stop. When libcurl returns, that record is consulted before its result code, since several
 * kinds of stop look alike to it. Transfers of one client share DNS results, TLS sessions and
 * connections through a share handle guarded by mutexes, so the client must outlive its running
 * transfers.
 */
#include "http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>

#include <curl/curl.h>

#include "run/versions.h"

namespace zentrik {
namespace {

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

// Global set-up must not run twice at once, so clients constructed on different threads all pass
// through this flag.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl allocates the text, so it is copied and released with curl_free. A part that is absent
// gives none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// The parsed URL when the client fetches it, else none.
UrlHandle allowedUrl(const std::string& text) {
  // libcurl's own parser reads the text, and stream passes this same handle to the transfer. The
  // URL that was checked is therefore exactly the one fetched, with no second parser to disagree.
  // Text without a scheme fails here.
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return nullptr;
  const std::string s = lowerCase(*scheme);
  const std::string h = lowerCase(*host);
  if (s == "https") return url;
  if (s == "http" && (h == "localhost" || h == "127.0.0.1" || h == "[::1]")) return url;
  return nullptr;
}

// Separates certificate, cipher and TLS engine failures from the rest, so that stream can report
// them as `tls` and not as `network`.
bool isTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// One transfer's state as libcurl's callbacks see it.
struct Transfer {
  Transfer(const HttpReceiver& r, std::chrono::milliseconds idle) : receiver(r), idleLimit(idle) {}
  // Held by reference, so the receiver must live until the transfer ends.
  const HttpReceiver& receiver;
  HttpHead head;
  bool headDelivered = false;
  bool endedByReceiver = false;
  bool abortAsked = false;
  std::exception_ptr error;

  // The idle time-out: counted from the moment the connection stands and from every byte
  // moved since.
  std::chrono::milliseconds idleLimit;
  // Stays false during name lookup and connecting, which the connect time-out limits instead of
  // the idle one.
  bool connected = false;
  bool idleExpired = false;
  // No byte total equals -1, so the first progress call after connecting counts as activity.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point lastActivity;

  // Runs a callback, keeping its exception for the caller; false when it threw.
  template <typename F>
  bool guarded(F&& f) {
    // An exception must not unwind through libcurl's C code. It is parked here, the callback tells
    // libcurl to stop, and stream throws it again afterwards.
    try {
      f();
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  }

  bool deliverHead() {
    if (headDelivered) return true;
    // Set before the call, so onHead runs at most once even if it throws.
    headDelivered = true;
    return !receiver.onHead || guarded([&] { receiver.onHead(head); });
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // The data has no terminating zero, so its length comes from the two factors. Returning any
  // other count than this would make libcurl fail the transfer.
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each status line starts a new head (an interim 1xx answer comes before the final one).
    transfer.head = HttpHead{};
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the blank is at 8; the four characters after it are "200 ", which
      // trim to "200". Text without digits gives status 0.
      std::string code = trimmed(line.substr(blank + 1, 4));
      transfer.head.status = std::atol(code.c_str());
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    // Splits at the first colon only, so a value may contain more of them. Repeated names are kept
    // as separate entries in order of arrival.
    transfer.head.headers.emplace_back(lowerCase(std::string(line.substr(0, colon))),
                                       trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // The first piece hands over the head, so onHead comes before any onBody call. Returning 0 for a
  // piece that has bytes makes libcurl stop with a write error.
  if (!transfer.deliverHead()) return 0;
  if (!transfer.receiver.onBody) return size * count;
  bool more = true;
  if (!transfer.guarded([&] { more = transfer.receiver.onBody(std::string_view(data, size * count)); }))
    return 0;
  if (!more) {
    // libcurl reports the same write error for a wanted stop and a failed one; this flag lets
    // stream treat the wanted one as success.
    transfer.endedByReceiver = true;
    return 0;
  }
  return size * count;
}

// libcurl calls this once the connection is ready and before it sends the request, which is where
// the idle clock starts.
int onConnected(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.lastActivity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this regularly, even when no bytes move, which is what lets the idle limit and
// shouldAbort stop a silent transfer. A non-zero result ends it.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.connected) {
    const auto now = std::chrono::steady_clock::now();
    if (down + up != transfer.moved) {
      transfer.moved = down + up;
      transfer.lastActivity = now;
    } else if (now - transfer.lastActivity > transfer.idleLimit) {
      transfer.idleExpired = true;
      return 1;
    }
  }
  if (!transfer.receiver.shouldAbort) return 0;
  bool stop = false;
  if (!transfer.guarded([&] { stop = transfer.receiver.shouldAbort(); })) return 1;
  if (stop) transfer.abortAsked = true;
  return stop ? 1 : 0;
}

}  // namespace

// Names are stored in lower case and compared exactly, so `name` must be lower case too. Of
// repeated headers the first wins.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own constant, so work on the DNS
  // cache does not hold up work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

// The lock callbacks receive the address of the Shared object, which lives on the heap and so does
// not depend on where the client itself is stored. They are installed before any data is marked as
// shared.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  initCurlOnce();
  shared_->share = curl_share_init();
  if (shared_->share == nullptr) throw HttpError(HttpFailure::network, "cannot start the HTTP client");
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

// Runs before the Shared member is destroyed, so the mutexes still exist while libcurl takes its
// locks for the clean-up.
HttpClient::~HttpClient() { curl_share_cleanup(shared_->share); }

HttpHead HttpClient::stream(const HttpRequest& request, const HttpReceiver& receiver) const {
  // Declared before the easy handle and so destroyed after it; libcurl uses this URL handle during
  // the transfer without taking ownership.
  UrlHandle url = allowedUrl(request.url);
  if (!url)
    throw HttpError(HttpFailure::refused,
                    "only https is fetched, and plain http only on this machine: " + request.url);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(HttpFailure::network, "cannot start an HTTP request");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // Appending to a non-empty list returns the same head pointer, so ownership is released before
    // reset, which would otherwise free the list just extended. On failure the old list is still
    // owned and gets freed.
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) throw HttpError(HttpFailure::network, "out of memory for HTTP headers");
    headers.release();
    headers.reset(list);
  };
  // libcurl reads "Name:" without a value as an order to drop that header; "Name;" is its form for
  // sending one with an empty value.
  for (const auto& [name, value] : request.headers)
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  addHeader("Expect:");  // send a POST body at once, without waiting for "100 Continue"

  const std::string agent = userAgent();
  std::array<char, CURL_ERROR_SIZE> errorText{};
  Transfer transfer(receiver, request.idleTimeout);

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary 3xx head. Following it here would reach a URL that
  // allowedUrl has not checked.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the requested host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.caFile) {
    // Only the given CAs: neither the system's bundle nor its certificate folder.
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // The body reaches the receiver as sent, still compressed if the server compressed it, so caps
  // count the bytes before decoding.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // several threads fetch.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (options_.totalTimeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout->count()));
  if (request.method == HttpMethod::post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so request.body must stay unchanged until the transfer
    // ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyPiece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this line neither the idle limit nor shouldAbort
  // would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  // Comes first because the result code would only say that a callback stopped the transfer,
  // hiding the receiver's own exception.
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.endedByReceiver)) {
    // An answer without a body never reaches onBodyPiece, so its head is delivered here. When it
    // was delivered earlier this does nothing.
    if (!transfer.deliverHead()) std::rethrow_exception(transfer.error);
    return transfer.head;
  }
  if (transfer.idleExpired)
    throw HttpError(HttpFailure::timeout, "no data moved for " +
                                              std::to_string(request.idleTimeout.count()) + " ms");
  if (transfer.abortAsked) throw HttpError(HttpFailure::aborted, "request aborted");
  // libcurl may leave the buffer empty; the general text for the code then takes its place.
  const std::string text = errorText[0] != '\0' ? errorText.data() : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) throw HttpError(HttpFailure::timeout, text);
  if (isTlsFailure(code)) throw HttpError(HttpFailure::tls, text);
  throw HttpError(HttpFailure::network, text);
}

// Gathers the pieces from stream into one string. With maxBytes 10, 8 bytes held and a piece of 5,
// room is 2: truncating keeps those 2 and ends the transfer as a success, otherwise tooLarge is
// thrown. A body of exactly 10 bytes is not marked as truncated.
HttpResponse HttpClient::request(const HttpRequest& request, const BodyCap& cap) const {
  HttpResponse response;
  HttpReceiver receiver;
  receiver.onBody = [&](std::string_view piece) {
    // Cannot wrap below zero, because no branch lets the body grow beyond maxBytes.
    const size_t room = cap.maxBytes - response.body.size();
    if (piece.size() <= room) {
      response.body.append(piece);
      return true;
    }
    if (!cap.truncate)
      throw HttpError(HttpFailure::tooLarge,
                      "response body larger than " + std::to_string(cap.maxBytes) + " bytes");
    response.body.append(piece.substr(0, room));
    response.truncated = true;
    return false;
  };
  response.head = stream(request, receiver);
  return response;
}

std::string userAgent() { return std::string("Zentrik/") + kAppVersion; }

// Applies the same check as stream without sending anything, so the two cannot disagree.
bool isAllowedUrl(const std::string& url) { return allowedUrl(url) != nullptr; }

}  // namespace zentrik
