// What kind of build is running and the few values that differ between a production and a
// development build: which environment knobs are honoured, where results are submitted,
// whether the build signs, and the cache key that authenticates compiled-model caches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zentrik {

enum class BuildEnv { dev, prod };

// "BuildEnv.dev" or "BuildEnv.prod".
std::string toString(BuildEnv env);

// The 32-byte secret of a signed build. Every copy wipes its bytes when it goes away.
class BuildKey {
 public:
  static constexpr size_t kSize = 32;
  // Copies kSize bytes from `bytes`.
  explicit BuildKey(const uint8_t* bytes);
  BuildKey(const BuildKey& other) = default;
  BuildKey& operator=(const BuildKey& other) = default;
  ~BuildKey();
  const uint8_t* data() const { return bytes_.data(); }
  bool operator==(const BuildKey& other) const { return bytes_ == other.bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_;
};

// Hands out the build key afresh at each call, or none when there is none (the native helper
// library is absent or has no key). The key is never kept by the configuration.
using BuildKeySource = std::function<std::optional<BuildKey>()>;

class BuildConfig {
 public:
  // The text whose HMAC under the build key is the cache key. Changing it invalidates every
  // compiled-model cache made by earlier builds.
  static constexpr std::string_view kCacheKeyLabel = "zentrik-cache-v1";

  // A production configuration asks `keySource` once whether there is a key and is signed
  // exactly when there is; a development configuration is never signed and never asks.
  BuildConfig(BuildEnv env, std::string resultsUrl, std::map<std::string, std::string> environment,
              BuildKeySource keySource = {});

  // The configuration of this build: the kind of build and the results address it was built
  // with, and the process's environment as it is now.
  static BuildConfig compiled(BuildKeySource keySource);

  BuildEnv env() const { return env_; }
  // The built-in address of the results service's submissions endpoint.
  const std::string& resultsUrl() const { return resultsUrl_; }
  bool isSigned() const { return signed_; }
  // The environment variables captured when the configuration was made.
  const std::map<std::string, std::string>& environment() const { return environment_; }

  // The value of environment variable `name`, or none when it is unset or empty. A production
  // build answers only for ZENTRIK_NO_BROWSER.
  std::optional<std::string> knob(std::string_view name) const;
  // True exactly when knob(name) is "1".
  bool knobOn(std::string_view name) const;
  // Production: the built-in results URL. Development: the ZENTRIK_SUBMIT_URL knob, or none.
  std::optional<std::string> resultsEndpoint() const;
  // The build key of a signed build, asked for afresh; none otherwise.
  std::optional<BuildKey> buildKey() const;
  // HMAC-SHA256 of kCacheKeyLabel under the build key as 64 lowercase hex digits; none
  // without a build key. Never shown or written by the application.
  std::optional<std::string> cacheKey() const;
  // "development build · local reports only" in a development build, else "".
  std::string aboutLine() const;

 private:
  BuildEnv env_;
  std::string resultsUrl_;
  bool signed_;
  std::map<std::string, std::string> environment_;
  BuildKeySource keySource_;
};

// "https://<host>" of the download server this build was made with (component objects and the
// update feed).
std::string downloadServerUrl();

}  // namespace zentrik
