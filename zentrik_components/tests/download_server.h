// Test fixtures of the downloader: gzip objects and ustar archives made in the test, and an HTTPS
// download server on loopback whose answers are scripted per object and per request.
#pragma once

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "component_table.h"
#include "loopback_server.h"
#include "tls_certificate.h"

namespace zentrik::testing {

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The gzip stream of `bytes` (one member, as Python's gzip writes it).
inline std::string gzipOf(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One ustar header block.
inline std::string tarHeader(const std::string& name, size_t size, char type = '0',
                             const std::string& prefix = "") {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  char field[16];
  std::snprintf(field, sizeof field, "%011zo", size);
  h.replace(124, 11, field);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(345, std::min<size_t>(prefix.size(), 155), prefix.substr(0, 155));
  return h;
}

inline std::string tarPadding(size_t size) { return std::string((512 - size % 512) % 512, '\0'); }

// A file entry with its data and padding.
inline std::string tarFile(const std::string& name, const std::string& data, const std::string& prefix = "") {
  return tarHeader(name, data.size(), '0', prefix) + data + tarPadding(data.size());
}

inline std::string tarEnd() { return std::string(1024, '\0'); }

// A random-looking (incompressible) text of `size` bytes, the same for the same seed.
inline std::string noise(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// A component of kind "file" for `content`, with its object.
struct TestObject {
  Component component;
  std::string content;
  std::string gz;
};

inline TestObject fileObject(const std::string& content) {
  TestObject object{{}, content, gzipOf(content)};
  object.component.sha = sha256Hex(content);
  object.component.kind = "file";
  object.component.size = static_cast<int64_t>(content.size());
  object.component.gzSize = static_cast<int64_t>(object.gz.size());
  object.component.gzSha = sha256Hex(object.gz);
  return object;
}

// How the server answers one request for an object.
enum class Answer {
  serve,           // the object, honouring a range with 206 and an ETag
  ignoreRange,     // the whole object with 200
  wrongStart,      // 206 from byte 0 whatever was asked
  notSatisfiable,  // 416
  dropHalfway,  // a Content-Length of the whole rest, half of the bytes, then the connection closes
  shortEnd,     // half of the rest in a chunked body that ends normally
  endless,      // 200 and a body that never ends
  wrongBytes,   // 200 with other bytes of the object's length
  gzipEncoded,  // the object with "content-encoding: gzip"
  notFound,     // 404
  empty,        // 200 with an empty body
  hold,         // the object's first bytes, then nothing until the server stops
  serverError,  // 500
  relabelled,   // 206 with the rest of the object from the asked start, under the Content-Range
                // that the object's label makes (see add)
  trickle,      // as serve, but 4 KiB every 40 ms
};

// The Content-Range a relabelled answer carries, made of the asked start and the object's size.
using RangeLabel = std::function<std::string(size_t from, size_t size)>;

struct RequestSeen {
  std::string object;
  std::string range;
  std::string ifRange;
};

class DownloadServer {
 public:
  explicit DownloadServer(const std::string& dir)
      : certificate_(writeSelfSignedCertificate(dir)), server_(certificate_) {
    // The server goes first (members are destroyed in reverse), so no handler outlives the rest.
    server_.routes().Get(R"(/components/([0-9a-f]+\.gz))",
                         [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
  }

  const std::string& caFile() const { return certificate_.certificate; }
  std::string baseUrl() const { return server_.url("/components"); }

  // Serves `object`; the n-th request for it gets script[n], the last one repeating (serve when
  // the script is empty). With a `rangeScript`, requests that carry a range take their answers
  // from it instead, counted apart. `label` makes the Content-Range of relabelled answers.
  void add(const TestObject& object, std::vector<Answer> script = {},
           std::vector<Answer> rangeScript = {}, RangeLabel label = {}) {
    std::lock_guard lock(mutex_);
    objects_[object.component.objectName()] = {object.gz, std::move(script), std::move(rangeScript),
                                               std::move(label)};
  }
  // Serves the object file `gzPath` as it is under its name.
  void addFile(const std::string& gzPath) {
    std::ifstream in(gzPath, std::ios::binary);
    std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex_);
    objects_[std::filesystem::path(gzPath).filename().string()] = {std::move(gz), {}, {}, {}};
  }
  void delayEach(std::chrono::milliseconds delay) { delay_ = delay; }
  // Holds back the answers for one object until the server has seen `others` other requests
  // (at most a minute).
  void answerAfter(const TestObject& object, size_t others) {
    std::lock_guard lock(mutex_);
    waitFor_[object.component.objectName()] = others;
  }

  std::vector<RequestSeen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int maxConcurrent() const { return maxActive_; }

 private:
  struct Served {
    std::string gz;
    std::vector<Answer> script;
    std::vector<Answer> rangeScript;
    RangeLabel label;
    size_t requests = 0;
    size_t rangeRequests = 0;
  };

  void answer(const httplib::Request& req, httplib::Response& res) {
    const int active = ++active_;
    for (int seen = maxActive_; active > seen && !maxActive_.compare_exchange_weak(seen, active);) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{active_};
    // The client's range is answered here, never by the server library.
    const std::string range = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string gz;
    RangeLabel label;
    Answer how = Answer::serve;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.matches[1], range, req.get_header_value("If-Range")});
      auto it = objects_.find(req.matches[1]);
      if (it == objects_.end()) {
        res.status = 404;
        return;
      }
      Served& served = it->second;
      const bool byRange = !range.empty() && !served.rangeScript.empty();
      const std::vector<Answer>& script = byRange ? served.rangeScript : served.script;
      size_t& count = byRange ? served.rangeRequests : served.requests;
      if (!script.empty()) how = script[std::min(count, script.size() - 1)];
      ++count;
      gz = served.gz;
      label = served.label;
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    bool heldBack = false;
    for (int i = 0; i < 6000; ++i) {
      bool waiting = false;
      {
        std::lock_guard lock(mutex_);
        auto it = waitFor_.find(req.matches[1]);
        heldBack = heldBack || it != waitFor_.end();
        waiting = it != waitFor_.end() && seenBytes_ < it->second;
      }
      if (!waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Give the client a moment to take in the bytes the others were sent.
    if (heldBack) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t from = 0;
    if (range.rfind("bytes=", 0) == 0) from = std::stoull(range.substr(6));
    res.set_header("ETag", "\"v1\"");
    switch (how) {
      case Answer::serve:
        if (from > 0 && from < gz.size()) {
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(gz.size() - 1) + "/" + std::to_string(gz.size()));
          res.set_content(gz.substr(from), "application/octet-stream");
        } else if (from >= gz.size() && from > 0) {
          res.status = 416;
        } else {
          res.set_content(gz, "application/octet-stream");
        }
        break;
      case Answer::ignoreRange:
        res.set_content(gz, "application/octet-stream");
        break;
      case Answer::trickle: {
        const std::string body = gz.substr(std::min(from, gz.size()));
        if (from > 0) {
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(gz.size() - 1) + "/" + std::to_string(gz.size()));
        }
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (server_.stopping()) return false;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                   const size_t n = std::min<size_t>(4096, body.size() - offset);
                                   return sink.write(body.data() + offset, n);
                                 });
        break;
      }
      case Answer::wrongStart:
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-" + std::to_string(gz.size() - 1) + "/" + std::to_string(gz.size()));
        res.set_content(gz, "application/octet-stream");
        break;
      case Answer::notSatisfiable:
        res.status = 416;
        break;
      case Answer::dropHalfway: {
        const std::string body = gz.substr(from);
        if (from > 0) {
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(gz.size() - 1) + "/" + std::to_string(gz.size()));
        }
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;  // the connection closes here
                                   sink.write(body.data(), body.size() / 2);
                                   return true;
                                 });
        break;
      }
      case Answer::shortEnd: {
        const std::string half = gz.substr(from, (gz.size() - from) / 2);
        if (from > 0) {
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(gz.size() - 1) + "/" + std::to_string(gz.size()));
        }
        res.set_chunked_content_provider("application/octet-stream", [half](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) return sink.write(half.data(), half.size());
          sink.done();
          return true;
        });
        break;
      }
      case Answer::endless:
        res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
          const std::string piece(16384, 'x');
          return !server_.stopping() && sink.write(piece.data(), piece.size());
        });
        break;
      case Answer::wrongBytes:
        res.set_content(std::string(gz.size(), '\x5a'), "application/octet-stream");
        break;
      case Answer::gzipEncoded:
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gz, "application/octet-stream");
        break;
      case Answer::serverError:
        res.status = 500;
        break;
      case Answer::relabelled:
        res.status = 206;
        res.set_header("Content-Range", label(from, gz.size()));
        res.set_content(gz.substr(std::min(from, gz.size())), "application/octet-stream");
        break;
      case Answer::notFound:
        res.status = 404;
        res.set_content("gone", "text/plain");
        break;
      case Answer::empty:
        res.set_content("", "application/octet-stream");
        break;
      case Answer::hold:
        res.set_content_provider(gz.size(), "application/octet-stream",
                                 [this, gz](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     const bool sent = sink.write(gz.data(), std::min<size_t>(gz.size() / 2, 1024));
                                     std::lock_guard lock(mutex_);
                                     ++seenBytes_;
                                     return sent;
                                   }
                                   while (!server_.stopping() && sink.is_writable())
                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   return false;
                                 });
        break;
    }
  }

  CertificateFiles certificate_;
  mutable std::mutex mutex_;
  std::map<std::string, Served> objects_;
  std::map<std::string, size_t> waitFor_;
  size_t seenBytes_ = 0;  // answers of other objects that have sent their first bytes
  std::vector<RequestSeen> seen_;
  std::atomic<int> active_{0};
  std::atomic<int> maxActive_{0};
  std::chrono::milliseconds delay_{0};
  LoopbackServer server_;
};

}  // namespace zentrik::testing
