/*
 * Finds the newest update in an appcast feed and checks a downloaded package against it. fetchFeed
 * downloads the feed and lets only a valid UTF-8 body through; parseAppcast cuts that text into
 * items, parseItem pulls out the fields by plain text search instead of an XML parser, and
 * compareVersions ranks them. The chosen UpdateItem later goes to verifyPackage, which holds its
 * length and signature against the file. Download and read errors come back as an empty optional
 * or false, not as exceptions. The functions share no mutable state.
 */
#include "updater.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/atomic_write.h"
#include "base/base64.h"
#include "base/platform.h"
#include "json/json_text.h"
#include "run/versions.h"
#include "suite/slim_policy.h"

#ifndef ZENTRIK_UPDATE_PUBLIC_KEY
#error "updater.cpp needs ZENTRIK_UPDATE_PUBLIC_KEY from the build"
#endif

namespace zentrik {
namespace {

constexpr size_t kFeedCap = 4 * 1024 * 1024;
constexpr std::string_view kVersionOpen = "<sparkle:shortVersionString>";
constexpr std::string_view kVersionClose = "</sparkle:shortVersionString>";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An optional sign and decimal digits that fit 64 bits, or none.
std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign. A second sign, as in "+-5", fails the digit test
  // below.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Keeps the next step from passing 2^63, the magnitude of INT64_MIN. With value
    // 922337203685477580, digit 8 passes and gives exactly 2^63, while digit 9 lowers the limit to
    // 922337203685477579 and is refused.
    if (value > (static_cast<uint64_t>(INT64_MAX) + 1 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The loop lets 2^63 through for the sake of negative numbers; without a minus sign it does not
  // fit.
  if (!negative && value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // The negation is done unsigned, where it wraps; negating INT64_MIN's magnitude as a signed
  // number would overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Splits at the dots without trimming: "1.4.0" gives {1, 4, 0}. One bad part discards the good
// ones too, so "1.4-beta", "1..2", "1." and "" all give {-1}.
std::vector<int64_t> versionParts(std::string_view version) {
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = version.find('.', start);
    const auto part = parseInteger(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part) return {-1};
    parts.push_back(*part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The value of attribute `name` in a start tag: the name after white space, "=", then the text
// in double quotes up to the next double quote.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // Skips a match inside a longer name, such as the "url" in "x:url". The test for 0 comes first
    // because tag[at - 1] would otherwise read before the tag.
    if (at == 0 || !isSpace(tag[at - 1])) continue;
    size_t i = at + name.size();
    while (i < tag.size() && isSpace(tag[i])) ++i;
    // A longer name that only starts with `name`, as "lengthy" does for "length", has no "=" here,
    // so the search moves on.
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && isSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '"') continue;
    const size_t end = tag.find('"', i + 1);
    if (end == std::string_view::npos) continue;
    // The value is returned raw, with entities still encoded; an empty pair of quotes gives "" and
    // not none.
    return std::string(tag.substr(i + 1, end - i - 1));
  }
  return std::nullopt;
}

// Makes a single pass and never looks again at text it has inserted. `from` must not be empty, or
// `start` would stop advancing and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

std::string decodeEntities(std::string text) {
  text = replaceAll(std::move(text), "&lt;", "<");
  text = replaceAll(std::move(text), "&gt;", ">");
  text = replaceAll(std::move(text), "&quot;", "\"");
  text = replaceAll(std::move(text), "&apos;", "'");
  // The ampersand has to come last: "&amp;lt;" then ends as the text "&lt;". Decoded first, it
  // would form a new entity and end as "<".
  return replaceAll(std::move(text), "&amp;", "&");
}

// The first "<enclosure" start tag at a word boundary, up to the next ">".
std::optional<std::string_view> enclosureTag(std::string_view body) {
  constexpr std::string_view kOpen = "<enclosure";
  for (size_t at = body.find(kOpen); at != std::string_view::npos; at = body.find(kOpen, at + 1)) {
    const size_t after = at + kOpen.size();
    // Passes over elements with a longer name, such as "<enclosures".
    if (after < body.size() && isWordChar(body[after])) continue;
    const size_t end = body.find('>', after);
    if (end == std::string_view::npos) return std::nullopt;
    return body.substr(at, end - at + 1);
  }
  return std::nullopt;
}

// The text of the first <sparkle:shortVersionString> element with at least one character and no
// "<" inside.
std::optional<std::string> versionElement(std::string_view body) {
  for (size_t at = body.find(kVersionOpen); at != std::string_view::npos;
       at = body.find(kVersionOpen, at + 1)) {
    const size_t start = at + kVersionOpen.size();
    const size_t lt = body.find('<', start);
    if (lt == std::string_view::npos || lt == start) continue;
    // The first "<" after the text must begin the closing tag; with other markup in between, the
    // search continues at the next opening tag.
    if (body.substr(lt, kVersionClose.size()) == kVersionClose)
      return std::string(body.substr(start, lt - start));
  }
  return std::nullopt;
}

std::optional<UpdateItem> parseItem(std::string_view body) {
  const auto tag = enclosureTag(body);
  if (!tag) return std::nullopt;
  // The child element wins over the attribute of the same name on the enclosure tag, which is only
  // the fallback.
  std::string version = versionElement(body).value_or(
      attribute(*tag, "sparkle:shortVersionString").value_or(""));
  const std::string url = decodeEntities(attribute(*tag, "url").value_or(""));
  const auto length = parseInteger(attribute(*tag, "length").value_or(""));
  // A missing length arrives as "" and parseInteger refuses it, so the item is dropped. A missing
  // signature does not drop the item; it stays empty and verifyUpdateSignature refuses the package
  // later.
  if (version.empty() || url.empty() || !length) return std::nullopt;
  return UpdateItem{std::string(trim(version)), url, *length,
                    attribute(*tag, "sparkle:edSignature").value_or("")};
}

bool validUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    i += detail::decodeUtf8(p + i, bytes.size() - i, codePoint, detail::Surrogates::Reject);
    if (codePoint == detail::kIllFormed) return false;
  }
  return true;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// The tests run in order and the first that applies gives the reason. A manual check overrides
// only the autoUpdate setting, not the terms or a busy program.
std::optional<std::string> UpdateGate::refusal() const {
  if (config.env() != BuildEnv::prod) return "this build does not update itself";
  if (!isSlimBuild(config)) return "this build does not update itself";
  if (!termsAccepted) return "the Terms have not been accepted";
  if (busy) return "a benchmark or download is running";
  if (autoUpdate || manual) return std::nullopt;
  return "update checks are off";
}

std::string updatePlatform() { return buildPlatform(); }

std::string updateFeedUrl(const std::string& platform) {
  return downloadServerUrl() + "/updates/" + platform + "/appcast.xml";
}

std::optional<UpdateItem> parseAppcast(std::string_view text) {
  constexpr std::string_view kOpen = "<item>";
  constexpr std::string_view kClose = "</item>";
  std::optional<UpdateItem> best;
  size_t from = 0;
  for (;;) {
    const size_t open = text.find(kOpen, from);
    if (open == std::string_view::npos) break;
    const size_t start = open + kOpen.size();
    const size_t close = text.find(kClose, start);
    if (close == std::string_view::npos) break;
    // Moves past this item before it is parsed, so an incomplete one is skipped and the search
    // still advances.
    from = close + kClose.size();
    auto item = parseItem(text.substr(start, close - start));
    // Only a strictly newer version replaces the best one, so feed order settles ties: of 1.9,
    // 1.10 and 1.10.0 the second item is returned.
    if (item && (!best || compareVersions(item->version, best->version) > 0)) best = std::move(item);
  }
  return best;
}

int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<int64_t> x = versionParts(a);
  const std::vector<int64_t> y = versionParts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, which puts 1.10
    // above 1.9, and a malformed version, as -1, falls below "0".
    const int64_t p = i < x.size() ? x[i] : 0;
    const int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

bool isUpdate(const std::optional<UpdateItem>& item) {
  // Requires strictly newer, so a feed that offers the running version or an older one is not an
  // update.
  return item && compareVersions(item->version, kAppVersion) == 1;
}

std::optional<UpdateItem> fetchFeed(const std::string& url, const FeedSettings& settings) {
  try {
    HttpClient client(settings.http);
    HttpRequest request;
    request.url = url;
    request.connectTimeout = settings.connectTimeout;
    request.idleTimeout = settings.idleTimeout;
    const HttpResponse response = client.request(request, BodyCap{kFeedCap, false});
    if (response.head.status != 200) return std::nullopt;
    if (!validUtf8(response.body)) return std::nullopt;
    return parseAppcast(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string updatePublicKey() { return ZENTRIK_UPDATE_PUBLIC_KEY; }

bool verifyUpdateSignature(std::string_view bytes, const std::string& signature,
                           const std::string& publicKey) {
  if (signature.empty()) return false;
  const auto raw = base64Decode(signature);
  // An Ed25519 signature is 64 bytes and a raw public key 32; other sizes are refused before
  // OpenSSL sees them.
  if (!raw || raw->size() != 64) return false;
  const auto key = base64Decode(publicKey);
  if (!key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL does not accept a
  // separate digest for it.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 is verified in one call over the whole message, so the package has to be in memory in
  // full. The result can be 0 or negative on failure, hence the comparison with 1 and not a plain
  // truth test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

bool verifyPackage(const std::string& path, const UpdateItem& item, const std::string& publicKey) {
  struct stat info {};
  // stat follows links, so a link to a regular file is accepted, while a folder or pipe is refused
  // before anything tries to read it.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<int64_t>(info.st_size) != item.length) return false;
  try {
    return verifyUpdateSignature(readFile(path), item.edSignature, publicKey);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zentrik
