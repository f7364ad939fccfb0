/*
 * Runs the HTTP client against servers inside the test process and checks trust in certificates,
 * redirects, body caps, time-outs, streaming, connection reuse and the refusal of URLs. The
 * fixture builds a TLS server with a fresh self-signed certificate for its tests and hands out
 * clients that trust exactly that certificate. Expected errors go through a helper that turns a
 * thrown HttpError into its failure kind, so a test compares one value. Tests that need a mute,
 * untrusted or plain-text peer set up their own listener instead of the fixture.
 */
#include "http.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "test_support.h"
#include "tls_certificate.h"

namespace zentrik {
namespace {

using namespace std::chrono_literals;
using testing::CertificateFiles;
using testing::LoopbackServer;
using testing::TempDir;

// A TLS server for 127.0.0.1 and localhost whose certificate the client trusts.
class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest()
      : cert_(testing::writeSelfSignedCertificate(certs_.path())), server_(cert_) {
    // The routes are registered before start(), so no request can meet a half-filled table. The
    // handlers run on the server's side while the test waits in the client, and some of them keep
    // a pointer to this fixture.
    auto& routes = server_.routes();
    routes.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      // Several client threads request /hello at once in the connection-sharing test, so the two
      // strings must not be written without the lock.
      std::lock_guard lock(seenMutex_);
      userAgent_ = req.get_header_value("User-Agent");
      acceptEncoding_ = req.get_header_value("Accept-Encoding");
      res.set_content("hello", "text/plain");
    });
    routes.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // What the server saw travels back as response headers, so the test can check the request
      // without sharing state with the handler.
      res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
      res.set_header("X-Expect", req.has_header("Expect") ? "yes" : "no");
      res.set_content(req.body, "application/octet-stream");
    });
    routes.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    });
    routes.Get("/to-host", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The .invalid domain is reserved and never resolves, so a client that followed this
      // redirect would end in an error instead of the 302.
      res.set_header("Location", "https://example.invalid/elsewhere");
      res.set_content("moved", "text/plain");
    });
    routes.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    routes.Get("/gzipped", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      // The length is given because the fourth byte is a NUL: built from the bare literal, the
      // string would stop after three bytes. 4 header bytes plus 15 characters of text make 19.
      // The text is no deflate data, so a client that tried to decode it could not return these
      // bytes.
      res.set_content(std::string("\x1f\x8b\x08\x00not really gzip", 19), "application/octet-stream");
    });
    routes.Get("/digits", [](const httplib::Request&, httplib::Response& res) {
      // The handler offers the ten bytes whole and never looks at the Range header; the slice for
      // a range request is cut outside it.
      res.set_header("ETag", "\"v1\"");
      res.set_content("0123456789", "application/octet-stream");
    });
    routes.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      // The client's source port stands for the TCP connection: two requests over the same
      // connection report the same number.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    routes.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      // The response goes out after the handler returns, so while it is held here the client has
      // not received even a status line.
      server_.holdUntilStopped();
      res.set_content("late", "text/plain");
    });
    routes.Get("/stalls", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         // The offset counts the body bytes sent so far. The first
                                         // call has offset 0 and sends ten bytes; the next has
                                         // offset 10 and falls through to the wait, which leaves
                                         // the client with a begun body and then silence.
                                         if (offset == 0) return sink.write("0123456789", 10);
                                         server_.holdUntilStopped();
                                         return false;
                                       });
    });
    routes.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         // A kilobyte about every 5 ms keeps the connection from
                                         // ever looking idle, so a total limit or the receiver has
                                         // to end the transfer. The check of stopping() lets the
                                         // handler end when the server shuts down.
                                         std::this_thread::sleep_for(5ms);
                                         return !server_.stopping() &&
                                                sink.write(std::string(1024, 'e').data(), 1024);
                                       });
    });
    // The head at once, then one byte every 3 s: never idle for long, done only after 30 s.
    auto trickle = [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       server_.trickle(std::string(20, 't')));
    };
    // The same handler serves both methods because the time limit is tested once with GET and once
    // with POST.
    routes.Get("/trickle", trickle);
    routes.Post("/trickle", trickle);
    server_.start();
  }

  // A self-signed certificate is its own issuer, so the served certificate itself works as the CA
  // file.
  HttpClient trusting() const { return HttpClient(HttpClientOptions{cert_.certificate}); }
  HttpRequest get(const std::string& path) const {
    HttpRequest request;
    request.url = server_.url(path);
    return request;
  }

  // The order of these fields matters. Members are initialised as declared: the folder must exist
  // before the certificate is written into it, and the certificate before the server is built from
  // it. The server comes last so that it is destroyed first, while the mutex and strings its
  // handlers use are still alive.
  TempDir certs_;
  CertificateFiles cert_;
  std::mutex seenMutex_;
  std::string userAgent_, acceptEncoding_;  // of the last /hello request
  LoopbackServer server_;
};

TEST_F(HttpsTest, ATrustedCertificatePassesAndTheAgentIsZentrik) {
  HttpClient client = trusting();
  HttpResponse response = client.request(get("/hello"));
  EXPECT_EQ(response.head.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.head.header("content-type"), "text/plain");
  // Read without the lock: the handler stored both strings before its response went out, and no
  // other request is running now.
  EXPECT_EQ(userAgent_, "Zentrik/3.3.0");
  EXPECT_EQ(acceptEncoding_, "");

  HttpRequest byName;
  byName.url = server_.url("/hello", "localhost");
  EXPECT_EQ(client.request(byName).body, "hello");
}

TEST_F(HttpsTest, PostsTheBodyAsItIs) {
  HttpClient client = trusting();
  HttpRequest request = get("/echo");
  request.method = HttpMethod::post;
  // The first part has a NUL after 7 bytes and counts 12 in all, so a body handled as a C string
  // would lose its tail. With the 200000 bytes that follow, the echo is 200012 bytes long, well
  // below the cap of 1048576.
  request.body = std::string("{\"a\":1}\0tail", 12) + std::string(200000, 'p');
  // The name is in lower case on purpose: the handler looks up "Content-Type", and header names
  // compare without regard to case.
  request.headers = {{"content-type", "application/json"}, {"X-Zentrik-Schema", "zentrik.submission/1"}};
  HttpResponse response = client.request(request, BodyCap{1 << 20});
  EXPECT_EQ(response.head.status, 200);
  EXPECT_EQ(response.body, request.body);
  EXPECT_EQ(response.head.header("x-content-type"), "application/json");
  // The body must go out at once, without the client first asking for a 100 Continue.
  EXPECT_EQ(response.head.header("x-expect"), "no");
}

TEST_F(HttpsTest, ARedirectIsTheAnswer) {
  HttpClient client = trusting();
  for (const char* path : {"/to-http", "/to-host"}) {
    // A followed redirect would go to another port or host and not show in this count; the 302
    // rules that out. The count rules out that the client sent the same request twice.
    const int before = server_.requests();
    HttpResponse response = client.request(get(path));
    EXPECT_EQ(response.head.status, 302) << path;
    EXPECT_TRUE(response.head.header("location").has_value());
    EXPECT_EQ(server_.requests(), before + 1);
  }
  // The redirect's own body is delivered too, not thrown away.
  EXPECT_EQ(client.request(get("/to-host")).body, "moved");
}

TEST_F(HttpsTest, BodiesArriveUndecoded) {
  HttpResponse response = trusting().request(get("/gzipped"));
  EXPECT_EQ(response.head.header("content-encoding"), "gzip");
  EXPECT_EQ(response.body, std::string("\x1f\x8b\x08\x00not really gzip", 19));
}

TEST_F(HttpsTest, TheCapFailsOrCuts) {
  HttpClient client = trusting();
  try {
    // The body is 100000 bytes against a cap of 10000. By default going over the cap is an error,
    // so reaching the next line means the cap did not hold.
    client.request(get("/big"), BodyCap{10000});
    ADD_FAILURE() << "a body over the cap was taken";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.failure(), HttpFailure::tooLarge);
  }
  // With the second field set, the same body is cut to its first 10000 bytes and marked as
  // truncated instead of failing.
  HttpResponse cut = client.request(get("/big"), BodyCap{10000, true});
  EXPECT_EQ(cut.body, std::string(10000, 'x'));
  EXPECT_TRUE(cut.truncated);
  // The cap is inclusive: 100000 bytes against a cap of 100000 pass whole and unmarked.
  HttpResponse whole = client.request(get("/big"), BodyCap{100000});
  EXPECT_EQ(whole.body.size(), 100000u);
  EXPECT_FALSE(whole.truncated);
}

// Runs the call and returns the kind of the HttpError it threw, with the message in text if the
// caller wants it. Exceptions of another type pass through to the test framework. If nothing is
// thrown, it records a failure and returns network, a kind no test here expects, so the caller's
// comparison fails as well.
HttpFailure failureOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const HttpError& error) {
    if (text) *text = error.what();
    return error.failure();
  }
  ADD_FAILURE() << "the request succeeded";
  return HttpFailure::network;
}

TEST_F(HttpsTest, TimeOutsHold) {
  HttpClient client = trusting();
  HttpRequest waitHead = get("/slow-head");
  // No byte of the head arrives, so the idle limit has to cover the wait for the head.
  waitHead.idleTimeout = 1s;
  EXPECT_EQ(failureOf([&] { client.request(waitHead); }), HttpFailure::timeout);

  HttpRequest stall = get("/stalls");
  // Here the head and ten bytes have arrived before the silence, so the same limit must also hold
  // in the middle of a body.
  stall.idleTimeout = 1s;
  EXPECT_EQ(failureOf([&] { client.request(stall); }), HttpFailure::timeout);

  // The data never pauses for long, which leaves the total limit of 1500 ms to end it. The cap of
  // 1 GiB keeps tooLarge from coming first: at 1 KiB per 5 ms, about 300 KiB can arrive in that
  // time.
  HttpClient limited(HttpClientOptions{cert_.certificate, 1500ms});
  EXPECT_EQ(failureOf([&] { limited.request(get("/endless"), BodyCap{1u << 30}); }),
            HttpFailure::timeout);
}

TEST_F(HttpsTest, ATricklingAnswerEndsAtTheTotalLimitWhateverTheIdleLimit) {
  HttpClient limited(HttpClientOptions{cert_.certificate, 2s});
  for (HttpMethod method : {HttpMethod::get, HttpMethod::post}) {
    HttpRequest request = get("/trickle");
    request.method = method;
    request.body = "{}";
    // Far longer than the gap between two bytes, so a timeout here can come only from the total
    // limit of 2 s.
    request.idleTimeout = 10s;
    std::string text;
    EXPECT_EQ(failureOf([&] { limited.request(request); }, &text), HttpFailure::timeout) << text;
  }
  // Without a total limit the same answer comes whole, 30 s later; the default limit is 120 s.
  EXPECT_EQ(HttpClientOptions().totalTimeout, std::chrono::milliseconds(120s));
}

TEST(HttpTimeOuts, TheConnectTimeOutCoversTheTlsHandshake) {
  // A listener that never accepts: the kernel completes the TCP handshake, nobody answers TLS.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, which makes the kernel pick a free one at bind; getsockname then reads back
  // the number for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  request.connectTimeout = 1s;
  request.idleTimeout = 600s;  // the client's total limit of 120 s is a guard only
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { HttpClient().request(request); }), HttpFailure::timeout);
  // Tells which limit fired. 60 s leaves a slow machine ample room over the connect limit of 1 s,
  // yet lies below the total limit of 120 s, so a timeout from that guard would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ::close(listener);
}

TEST_F(HttpsTest, StreamsARangeWithItsHeadFirst) {
  HttpRequest request = get("/digits");
  // The open range starts at offset 4 of ten bytes, which gives "456789" and the content range
  // 4-9/10. The If-Range value equals the ETag the route sends.
  request.headers = {{"range", "bytes=4-"}, {"if-range", "\"v1\""}};
  std::vector<std::string> events;
  HttpReceiver receiver;
  receiver.onHead = [&](const HttpHead& head) { events.push_back("head " + std::to_string(head.status)); };
  receiver.onBody = [&](std::string_view piece) {
    events.push_back("body " + std::string(piece));
    return true;
  };
  HttpHead head = trusting().stream(request, receiver);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-range"), "bytes 4-9/10");
  EXPECT_EQ(head.header("etag"), "\"v1\"");
  // The comparison is exact, so it also requires the head to come before the body and to be
  // reported once.
  EXPECT_EQ(events, (std::vector<std::string>{"head 206", "body 456789"}));
}

TEST_F(HttpsTest, TheReceiverStopsOrAbortsTheTransfer) {
  HttpClient client = trusting();
  size_t received = 0;
  HttpReceiver enough;
  enough.onBody = [&](std::string_view piece) {
    received += piece.size();
    // Returning false once 4096 bytes are in ends the transfer as a success: stream() returns the
    // head and throws nothing. The last piece may go past the mark, hence the check for at least
    // 4096.
    return received < 4096;
  };
  EXPECT_EQ(client.stream(get("/endless"), enough).status, 200);
  EXPECT_GE(received, 4096u);

  received = 0;
  HttpReceiver cancel;
  cancel.onBody = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  // This receiver takes every piece, so the end must come from shouldAbort, and unlike a false
  // from onBody it is reported as an HttpError.
  cancel.shouldAbort = [&] { return received >= 4096; };
  EXPECT_EQ(failureOf([&] { client.stream(get("/endless"), cancel); }), HttpFailure::aborted);

  // The type has no base class, so the exception can reach the caller only if the client lets
  // foreign exceptions through unchanged.
  struct Cancelled {};
  HttpReceiver throwing;
  throwing.onBody = [](std::string_view) -> bool { throw Cancelled{}; };
  EXPECT_THROW(client.stream(get("/endless"), throwing), Cancelled);
  // The client must still work after a stopped, an aborted and a throwing transfer.
  EXPECT_EQ(client.request(get("/hello")).body, "hello");
}

TEST_F(HttpsTest, OneClientSharesItsConnections) {
  HttpClient shared = trusting();
  std::string first = shared.request(get("/peer")).body;
  EXPECT_EQ(shared.request(get("/peer")).body, first);
  // A second client does not share the first one's connection, so it shows up with another source
  // port.
  HttpClient other = trusting();
  EXPECT_NE(other.request(get("/peer")).body, first);

  std::vector<std::thread> threads;
  // The workers count in an atomic, and the result is read after the joins: 4 threads with 5
  // requests make 20.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (shared.request(get("/hello")).body == "hello") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
}

TEST(HttpTls, AnUntrustedCertificateOrAnotherHostFailsTheHandshake) {
  TempDir dir;
  CertificateFiles served = testing::writeSelfSignedCertificate(dir.path(), "served");
  CertificateFiles stranger = testing::writeSelfSignedCertificate(dir.path(), "stranger");
  CertificateFiles otherHost =
      testing::writeSelfSignedCertificate(dir.path(), "other", {"DNS:zentrik.invalid"});
  // Without a caFile the client falls back to the system's store, which does not know a
  // certificate made a moment ago.
  struct Case {
    const char* what;
    CertificateFiles server;
    std::optional<std::string> caFile;
  };
  // In the last case the client trusts the very certificate that is served. It must still fail,
  // because that certificate names zentrik.invalid and not the address in the URL, so trust and
  // host name are checked apart.
  const std::vector<Case> cases = {
      {"system store only", served, std::nullopt},
      {"another CA", served, stranger.certificate},
      {"certificate of another host", otherHost, otherHost.certificate},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.server);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("must not be read", "text/plain");
    });
    server.start();
    HttpClient client(HttpClientOptions{c.caFile});
    HttpRequest request;
    request.url = server.url("/");
    std::string text;
    EXPECT_EQ(failureOf([&] { client.request(request); }, &text), HttpFailure::tls) << c.what;
    // The wording comes from the TLS library and differs by cause, so either word is enough.
    EXPECT_TRUE(text.find("SSL") != std::string::npos || text.find("certificate") != std::string::npos)
        << c.what << ": " << text;
    // The failure comes during the handshake, before a request, with whatever it might carry, has
    // been sent.
    EXPECT_EQ(server.requests(), 0) << c.what;
  }
}

TEST(HttpUrls, PlainHttpOnlyOnThisMachine) {
  LoopbackServer local(std::nullopt);
  local.routes().Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  local.start();
  LoopbackServer other(std::nullopt, "127.0.0.2");
  other.routes().Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  other.start();

  HttpClient client;
  for (const std::string& url : {local.url("/hi"), local.url("/hi", "localhost")}) {
    HttpRequest request;
    request.url = url;
    EXPECT_EQ(client.request(request).body, "hi") << url;
  }
  const std::string port = std::to_string(other.port());
  for (const std::string& url : std::vector<std::string>{other.url("/hi"), "http://127.0.0.1@127.0.0.2:" + port + "/hi",
        "HTTP://127.0.0.2:" + port + "/hi", "ftp://127.0.0.1/x", "file:///etc/hostname",
        "127.0.0.1:" + port + "/hi", "not a url"}) {
    HttpRequest request;
    request.url = url;
    std::string text;
    EXPECT_EQ(failureOf([&] { client.request(request); }, &text), HttpFailure::refused) << url;
    EXPECT_NE(text.find(url), std::string::npos) << text;
  }
  EXPECT_EQ(other.requests(), 0);

  EXPECT_TRUE(isAllowedUrl("https://results.example/v1/submissions"));
  EXPECT_TRUE(isAllowedUrl("http://[::1]:8080/v1"));
  EXPECT_TRUE(isAllowedUrl("http://LOCALHOST/"));
  // The whole host name must match: a test for the prefix "localhost" would let this one pass.
  EXPECT_FALSE(isAllowedUrl("http://localhost.example/"));
  EXPECT_FALSE(isAllowedUrl("http://[::2]/"));
}

}  // namespace
}  // namespace zentrik
