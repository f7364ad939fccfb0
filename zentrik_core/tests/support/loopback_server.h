// An HTTP or HTTPS server on a loopback address for tests of HTTP clients, on a port of its own.
// Register routes on routes(), then start(); the destructor releases handlers that hold and stops.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

#include "tls_certificate.h"

namespace zentrik::testing {

class LoopbackServer {
 public:
  // An HTTPS server with the certificate `tls`, or a plain HTTP server without one.
  explicit LoopbackServer(const std::optional<CertificateFiles>& tls, std::string host = "127.0.0.1")
      : host_(std::move(host)) {
    if (tls)
      server_ = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str());
    else
      server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) throw std::runtime_error("test server cannot use its certificate");
    server_->set_keep_alive_timeout(1);
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  ~LoopbackServer() {
    released_ = true;
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  httplib::Server& routes() { return *server_; }

  // Starts serving the routes registered so far.
  void start() {
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("test server cannot bind " + host_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() that comes before the listening loop runs is lost, and the loop then waits for
    // ever: return only once it runs (a minute at most).
    for (int i = 0; i < 60000 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  int requests() const { return requests_; }

  // "<scheme>://<host>:<port><path>", for another host name when given.
  std::string url(const std::string& path, const std::optional<std::string>& host = std::nullopt) const {
    const bool tls = dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr;
    return std::string(tls ? "https" : "http") + "://" + host.value_or(host_) + ":" +
           std::to_string(port_) + path;
  }

  // Waits, inside a handler, until the server goes away (at most a minute).
  void holdUntilStopped() const {
    for (int i = 0; i < 6000 && !released_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool stopping() const { return released_; }

  // A chunked body (set_chunked_content_provider) that trickles: the head goes at once, then the
  // first `slowBytes` bytes of `body` one at a time, `every` apart, then the rest in one piece.
  // A client's idle limit never sees it stall, and it is done only after slowBytes × every. It
  // ends early when the server goes away.
  httplib::ContentProviderWithoutLength trickle(
      std::string body, std::chrono::milliseconds every = std::chrono::seconds(3),
      size_t slowBytes = 10) const {
    return
        [this, body = std::move(body), every, slowBytes](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          if (offset > 0 && offset < slowBytes)
            for (auto waited = std::chrono::milliseconds(0); waited < every && !released_;
                 waited += std::chrono::milliseconds(10))
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (released_) return false;
          return sink.write(body.data() + offset, offset < slowBytes ? 1 : body.size() - offset);
        };
  }

 private:
  std::string host_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> released_{false};
};

}  // namespace zentrik::testing
