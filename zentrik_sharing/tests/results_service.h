// A stand-in of the results service over HTTPS on loopback. It checks what the real service
// checks of a request (path, headers, digests, signatures, the build HMAC when it requires one)
// and binds install keys to machine IDs, answering 409 for a key bound to another machine; or it
// gives the scripted answers queued for a path first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "json/json.h"
#include "loopback_server.h"
#include "signature_check.h"
#include "signing.h"
#include "submit.h"
#include "suite/hashing.h"
#include "test_support.h"
#include "tls_certificate.h"

namespace zentrik::testing {

inline constexpr char kSubmissionsPath[] = "/v1/submissions";
inline constexpr char kInstallsPath[] = "/v1/installs";

// A development build that uploads to `url` (its ZENTRIK_SUBMIT_URL knob).
inline BuildConfig devConfig(const std::string& url) {
  return BuildConfig(BuildEnv::dev, "https://results.invalid/v1/submissions",
                     {{"ZENTRIK_SUBMIT_URL", url}});
}

// The summary map an upload pass gives.
inline Json uploadSummary(int sent, int rejected, int failed, int pending, const Json& reason) {
  return Json{{"sent", sent},
              {"rejected", rejected},
              {"failed", failed},
              {"pending", pending},
              {"reason", reason}};
}

struct ScriptedAnswer {
  ScriptedAnswer(int status, std::string body = "", std::string location = "", bool hold = false)
      : status(status), body(std::move(body)), location(std::move(location)), hold(hold) {}
  // The head at once, then the body one byte every 3 s for its first ten bytes (LoopbackServer's
  // trickle): never idle for long, done only after 30 s.
  static ScriptedAnswer trickling(int status, std::string body) {
    ScriptedAnswer answer(status, std::move(body));
    answer.trickle = true;
    return answer;
  }
  int status;
  std::string body;
  std::string location;  // a Location header when not empty
  bool hold;             // keep the request waiting until release() or the end of the service
  bool trickle = false;
};

class ResultsService {
 public:
  // `buildKey`: the key whose HMAC the service requires (a signed build's service); none accepts
  // unsigned requests.
  explicit ResultsService(std::optional<BuildKey> buildKey = std::nullopt)
      : buildKey_(std::move(buildKey)),
        cert_(writeSelfSignedCertificate(certs_.path())),
        server_(cert_) {
    for (const char* path : {kSubmissionsPath, kInstallsPath})
      server_.routes().Post(path, [this, path](const httplib::Request& req,
                                               httplib::Response& res) { answer(path, req, res); });
    server_.start();
  }

  ~ResultsService() {
    std::lock_guard lock(mutex_);
    ending_ = true;
    released_.notify_all();
  }

  std::string submissionsUrl() const { return server_.url(kSubmissionsPath); }
  const std::string& caFile() const { return cert_.certificate; }
  HttpClientOptions trust() const { return HttpClientOptions{cert_.certificate}; }

  void script(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    scripts_[path].push_back(std::move(answer));
  }
  // Binds an install key to a machine, as another install's registration would have.
  void bind(const std::string& publicKey, const std::string& machineId) {
    std::lock_guard lock(mutex_);
    bindings_[publicKey] = machineId;
  }
  // The bodies posted to a path so far, in order.
  std::vector<std::string> received(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = received_.find(path);
    return it == received_.end() ? std::vector<std::string>{} : it->second;
  }
  // The requests that were refused for a failed check, with the reason.
  std::vector<std::string> complaints() const {
    std::lock_guard lock(mutex_);
    return complaints_;
  }
  // Waits (at most a minute) until a request is held.
  bool waitForHeld() {
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    releasedAll_ = true;
    released_.notify_all();
  }

 private:
  void complain(httplib::Response& res, int status, const std::string& why) {
    complaints_.push_back(why);
    res.status = status;
    res.set_content(Json{{"error", why}}.dump(), "application/json");
  }

  void answer(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    received_[path].push_back(req.body);
    auto& queue = scripts_[path];
    if (!queue.empty()) {
      const ScriptedAnswer scripted = queue.front();
      queue.pop_front();
      if (scripted.hold) {
        ++held_;
        held_changed_.notify_all();
        released_.wait_for(lock, std::chrono::minutes(1), [&] { return releasedAll_ || ending_; });
      }
      res.status = scripted.status;
      if (!scripted.location.empty()) res.set_header("Location", scripted.location);
      if (scripted.trickle)
        res.set_chunked_content_provider("application/json", server_.trickle(scripted.body));
      else
        res.set_content(scripted.body, "application/json");
      return;
    }
    if (req.get_header_value("X-Zentrik-Schema") != "zentrik.submission/1")
      return complain(res, 400, "schema header");
    if (req.get_header_value("User-Agent") != "Zentrik/3.3.0")
      return complain(res, 400, "user agent");
    if (req.get_header_value("Content-Type") != "application/json")
      return complain(res, 400, "content type");
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return complain(res, 400, "not a JSON map");
    if (path == kInstallsPath) return registration(body, res);
    submission(body, req.body, res);
  }

  bool hmacOk(const Json& holder, const std::string& digest) const {
    if (!buildKey_) return true;
    const Json* hmac = find(holder, "build_hmac");
    return hmac != nullptr && hmac->is_string() && *hmac == buildHmac(*buildKey_, digest);
  }

  void registration(const Json& body, httplib::Response& res) {
    Json base = Json::object();
    for (const char* key : {"machine_id", "machine_id_scheme", "install_pubkey"}) {
      const Json* value = find(body, key);
      if (value == nullptr || !value->is_string())
        return complain(res, 400, std::string("registration ") + key);
      base[key] = *value;
    }
    const std::string digest = payloadDigest(base);
    if (body.value("registration_sha256", "") != digest)
      return complain(res, 400, "registration_sha256");
    if (!ed25519Verifies(base["install_pubkey"], digest, body.value("install_sig", "")))
      return complain(res, 400, "registration install_sig");
    if (!hmacOk(body, digest)) return complain(res, 403, "registration build_hmac");
    const std::string key = base["install_pubkey"];
    auto bound = bindings_.find(key);
    if (bound != bindings_.end() && bound->second != base["machine_id"]) {
      res.status = 409;
      res.set_content(R"({"error": "key bound to another machine"})", "application/json");
      return;
    }
    bindings_[key] = base["machine_id"];
    res.status = 201;
    res.set_content(R"({"registered": true})", "application/json");
  }

  void submission(const Json& body, const std::string& bytes, httplib::Response& res) {
    const Json* signature = find(body, "signature");
    const Json* digest = find(body, "payload_sha256");
    if (signature == nullptr || !signature->is_object() || digest == nullptr ||
        !digest->is_string())
      return complain(res, 400, "submission shape");
    Json payload = body;
    payload.erase("signature");
    payload.erase("payload_sha256");
    if (payloadDigest(payload) != *digest) return complain(res, 400, "payload_sha256");
    const std::string key = signature->value("install_pubkey", "");
    if (!ed25519Verifies(key, *digest, signature->value("install_sig", "")))
      return complain(res, 400, "install_sig");
    if (!hmacOk(*signature, *digest)) return complain(res, 403, "build_hmac");
    auto bound = bindings_.find(key);
    if (bound == bindings_.end() || bound->second != body.value("machine_id", ""))
      return complain(res, 403, "unknown install key");
    res.status = 201;
    res.set_content(Json{{"receipt_sha256", sha256Hex(bytes)}}.dump(), "application/json");
  }

  std::optional<BuildKey> buildKey_;
  TempDir certs_;
  CertificateFiles cert_;
  mutable std::mutex mutex_;
  std::condition_variable released_, held_changed_;
  bool releasedAll_ = false, ending_ = false;
  int held_ = 0;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::map<std::string, std::string> bindings_;
  std::map<std::string, std::vector<std::string>> received_;
  std::vector<std::string> complaints_;
  LoopbackServer server_;  // last: stopped first, after the holds are released
};

}  // namespace zentrik::testing
