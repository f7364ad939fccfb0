// The update feed and gate: reading the appcast of the download server, picking its newest
// complete item, comparing versions with the running one, deciding whether a check may run, and
// checking a downloaded update package's size and Ed25519 signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_config.h"
#include "http.h"

namespace zentrik {

// One complete item of the appcast.
struct UpdateItem {
  std::string version;      // trimmed of surrounding white space
  std::string url;          // the package's address, XML entities decoded
  int64_t length = 0;       // the package's size in bytes
  std::string edSignature;  // Base64 of the package's Ed25519 signature; empty when none
  bool operator==(const UpdateItem&) const = default;
};

// The inputs of one update decision, made afresh for every check.
struct UpdateGate {
  BuildConfig config;
  bool termsAccepted = false;
  bool autoUpdate = true;  // the setting auto_update is not false
  bool busy = false;       // a run is going or stopping, or a component download runs
  bool manual = false;     // the user asked for this check

  // Why a check may not run now (a lower-case phrase without a full stop), or none.
  std::optional<std::string> refusal() const;
};

// This build's platform identifier.
std::string updatePlatform();

// "<download server>/updates/<platform>/appcast.xml".
std::string updateFeedUrl(const std::string& platform);

// The newest complete item of an appcast text, or none.
std::optional<UpdateItem> parseAppcast(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`, part by part at the dots; a
// version with a part that is not an integer counts as the single part -1.
int compareVersions(std::string_view a, std::string_view b);

// True for an item newer than the running version.
bool isUpdate(const std::optional<UpdateItem>& item);

struct FeedSettings {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
  // The longest wait for the answer once the request is sent, and between two body pieces.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(15)};
  HttpClientOptions http;
};

// The newest complete item of the feed at `url`, or none on any failure: a status other than
// 200, a body over 4 MiB, a stall, a body that is not UTF-8, or no complete item.
std::optional<UpdateItem> fetchFeed(const std::string& url, const FeedSettings& settings = {});

// The update publisher's Ed25519 public key of this build (44 characters of Base64), or "" when
// the build has none, which refuses every package.
std::string updatePublicKey();

// Whether `signature` (standard Base64 of exactly 64 bytes) is the Ed25519 signature of `bytes`
// under `publicKey` (Base64 of 32 bytes). Anything malformed, and an empty key, answers false.
bool verifyUpdateSignature(std::string_view bytes, const std::string& signature,
                           const std::string& publicKey = updatePublicKey());

// Whether the file at `path` has the item's length and carries its valid signature. A file of
// another size is refused without being read.
bool verifyPackage(const std::string& path, const UpdateItem& item,
                   const std::string& publicKey = updatePublicKey());

}  // namespace zentrik
