/*
 * Answers configuration questions from values compiled into the program, a copy of the process
 * environment and an optional source of a build key. The build environment decides most answers:
 * production ignores every knob but one and uses the compiled results address, while development
 * reads its knobs freely and never yields a key. The key itself is not kept here; its source is
 * called again for each request, and the cache key is derived from what it returns.
 */
#include "base/build_config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "base/errors.h"

extern char** environ;

// Set by the build (cmake: ZENTRIK_BUILD_ENV, ZENTRIK_RESULTS_HOST, ZENTRIK_DOWNLOAD_HOST).
#if !defined(ZENTRIK_BUILD_ENV) || !defined(ZENTRIK_RESULTS_URL) || !defined(ZENTRIK_DOWNLOAD_URL)
#error "build_config.cpp needs ZENTRIK_BUILD_ENV, ZENTRIK_RESULTS_URL and ZENTRIK_DOWNLOAD_URL from the build"
#endif

namespace zentrik {
namespace {

constexpr std::string_view kCompiledEnv = ZENTRIK_BUILD_ENV;
static_assert(kCompiledEnv == "development" || kCompiledEnv == "production",
              "ZENTRIK_BUILD_ENV must be development or production");

// The one knob that production builds honour.
constexpr std::string_view kProductionKnob = "ZENTRIK_NO_BROWSER";

// Splits at the first "=", so "A=b=c" gives the value "b=c". If a name occurs twice, emplace keeps
// the first entry.
std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    if (!equals) continue;
    variables.emplace(std::string(text, equals), std::string(equals + 1));
  }
  return variables;
}

}  // namespace

std::string toString(BuildEnv env) {
  return env == BuildEnv::prod ? "BuildEnv.prod" : "BuildEnv.dev";
}

// Reads exactly kSize bytes, so the caller must supply at least that many.
BuildKey::BuildKey(const uint8_t* bytes) {
  std::memcpy(bytes_.data(), bytes, kSize);
}

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away.
BuildKey::~BuildKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Members initialise in the order the class declares them, so signed_ must be declared before
// keySource_; otherwise it would consult a source already moved from.
BuildConfig::BuildConfig(BuildEnv env, std::string resultsUrl,
                         std::map<std::string, std::string> environment, BuildKeySource keySource)
    : env_(env),
      resultsUrl_(std::move(resultsUrl)),
      signed_(env == BuildEnv::prod && keySource && keySource().has_value()),
      environment_(std::move(environment)),
      keySource_(std::move(keySource)) {}

BuildConfig BuildConfig::compiled(BuildKeySource keySource) {
  const BuildEnv env = kCompiledEnv == "production" ? BuildEnv::prod : BuildEnv::dev;
  return BuildConfig(env, ZENTRIK_RESULTS_URL, processEnvironment(), std::move(keySource));
}

std::optional<std::string> BuildConfig::knob(std::string_view name) const {
  if (env_ == BuildEnv::prod && name != kProductionKnob) return std::nullopt;
  auto it = environment_.find(std::string(name));
  // A variable set to the empty string counts as unset.
  if (it == environment_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool BuildConfig::knobOn(std::string_view name) const {
  // An absent knob compares unequal to "1", and so does a value such as "true".
  return knob(name) == "1";
}

std::optional<std::string> BuildConfig::resultsEndpoint() const {
  if (env_ == BuildEnv::prod) return resultsUrl_;
  return knob("ZENTRIK_SUBMIT_URL");
}

std::optional<BuildKey> BuildConfig::buildKey() const {
  // signed_ was settled at construction, but the source may still return nothing now, so callers
  // must handle none even in a signed build.
  if (!signed_ || !keySource_) return std::nullopt;
  return keySource_();
}

std::optional<std::string> BuildConfig::cacheKey() const {
  const std::optional<BuildKey> key = buildKey();
  if (!key) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(BuildKey::kSize),
            reinterpret_cast<const unsigned char*>(kCacheKeyLabel.data()), kCacheKeyLabel.size(),
            mac, &length))
    throw StateError("HMAC-SHA256 of the cache key label failed");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  // High nibble first: 0xA7 becomes "a7", and the 32 bytes of SHA-256 become 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return hex;
}

std::string BuildConfig::aboutLine() const {
  return env_ == BuildEnv::dev ? "development build \u00b7 local reports only" : "";
}

std::string downloadServerUrl() { return ZENTRIK_DOWNLOAD_URL; }

}  // namespace zentrik
