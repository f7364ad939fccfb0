// The HTTPS client that uploads and downloads share, over libcurl. Its rules hold for every
// request: TLS peers are always verified (against the system's store, or the CA file of the
// options); only https URLs are fetched, plain http only on this machine (localhost, 127.0.0.1,
// ::1); redirects are never followed, a 3xx being the answer; bodies arrive as the server sent
// them, never decompressed; the user agent is "Zentrik/<version>"; every request ends within the
// client's total time limit (120 s unless its options say otherwise), besides its idle limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace zentrik {

// Why a request got no complete answer.
enum class HttpFailure {
  refused,   // the URL is not one this client fetches; nothing was sent
  tls,       // the TLS handshake failed or the peer's certificate did not verify
  timeout,   // a time-out of the request ran out
  tooLarge,  // the body exceeded the request's cap
  aborted,   // the caller's abort check asked to stop
  network,   // name resolution, connection, protocol or any other transfer failure
};

// A request that got no complete answer. The text is the client's own description, such as
// libcurl's "SSL certificate problem: self-signed certificate".
class HttpError : public ZentrikError {
 public:
  HttpError(HttpFailure failure, const std::string& message)
      : ZentrikError(message), failure_(failure) {}
  const char* className() const noexcept override { return "HttpException"; }
  HttpFailure failure() const noexcept { return failure_; }

 private:
  HttpFailure failure_;
};

enum class HttpMethod { get, post };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  // Extra request headers in order, such as {"range", "bytes=100-"} and {"if-range", etag}.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body of a POST, sent as it is with its length.
  std::string body;
  // Longest wait to connect (TLS handshake included).
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Longest stretch without a byte moving once connected: waiting for the head, between two
  // pieces of the body. Checked about once a second. The client's total limit holds besides.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
};

// The status line and headers of an answer. Header names are in lower case, values without
// surrounding blanks, in the order the server sent them.
struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (given in lower case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
  bool truncated = false;  // the body was cut at the cap (BodyCap::truncate)
};

// What request() does with a body larger than its cap.
struct BodyCap {
  size_t maxBytes = 16 << 20;
  bool truncate = false;  // true: keep the first maxBytes and end there; false: HttpError tooLarge
};

// How a streamed answer reaches its receiver. Every callback runs on the calling thread;
// exceptions thrown by them end the transfer and reach the caller of stream().
struct HttpReceiver {
  // Once, with the final head, before the first body byte (or at the end for an empty body).
  std::function<void(const HttpHead&)> onHead;
  // Each piece of the body in order; false ends the transfer early, as a normal end.
  std::function<bool(std::string_view)> onBody;
  // Asked while the transfer runs, at least once a second; true ends it with HttpError aborted.
  std::function<bool()> shouldAbort;
};

struct HttpClientOptions {
  // The CA certificates (PEM) to verify peers against instead of the system's store.
  std::optional<std::string> caFile;
  // Longest time for each whole request, from the start of connecting to the last body byte,
  // whatever the idle limit: a server that trickles a byte now and then cannot hold a request
  // for ever. None sets no such limit.
  std::optional<std::chrono::milliseconds> totalTimeout{std::chrono::seconds(120)};
};

// One client shares its connections, name lookups and TLS sessions among all its requests, which
// may run on several threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and collects its answer, whatever its status. Throws HttpError when there
  // is no complete answer (refused URL, TLS, time-out, network) or the body is over the cap.
  HttpResponse request(const HttpRequest& request, const BodyCap& cap = {}) const;

  // Sends one request and hands its answer to `receiver` as it arrives; returns its head.
  // Throws HttpError as request() does, or what a callback threw.
  HttpHead stream(const HttpRequest& request, const HttpReceiver& receiver) const;

 private:
  struct Shared;
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The user agent of every request: "Zentrik/" followed by the application's version.
std::string userAgent();

// Whether the client fetches `url`: scheme https with any host, or http with the host localhost,
// 127.0.0.1 or ::1.
bool isAllowedUrl(const std::string& url);

}  // namespace zentrik
