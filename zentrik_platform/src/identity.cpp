/*
 * Works out the machine's ID and keeps it in memory for the life of the process. machineIdentity
 * looks in the shared cache first, then hashes the OS id, and turns to randomId only when
 * osMachineId finds none. Both ways give 32 lowercase hex digits, so the scheme beside them is
 * what tells them apart. While an OS id can be read, the data folder is neither read nor written.
 */
#include "identity.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/atomic_write.h"
#include "base/errors.h"
#include "json/compact_json.h"
#include "json/json_parse.h"
#include "root_files.h"

#ifndef ZENTRIK_IDENTITY_KEY
#error "ZENTRIK_IDENTITY_KEY is set by the build"
#endif

namespace zentrik {
namespace {

constexpr std::string_view kIdentityKey = ZENTRIK_IDENTITY_KEY;

// The high half of a byte comes first and leading zeros stay: byte 0x0A gives "0a", so 16 bytes
// always make 32 digits.
std::string toHex(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return hex;
}

bool isHexId(std::string_view text, bool lowerOnly) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                  (!lowerOnly && c >= 'A' && c <= 'F');
         });
}

// A missing file, text that does not parse and an ID of the wrong form all end as none, which
// makes randomId draw a new ID and write over the file.
std::optional<std::string> keptRandomId(const std::string& file) {
  auto text = readTextFile(file);
  if (!text) return std::nullopt;
  const Json doc = tryDecodeJson(*text).value_or(Json());
  const Json* id = find(doc, "machine_id");
  if (id == nullptr || !id->is_string() || !isHexId(id->get_ref<const std::string&>(), true))
    return std::nullopt;
  return id->get<std::string>();
}

std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// Reached only with cacheMutex held; machineIdentity takes it before its first look.
std::map<std::string, Json>& cache() {
  static std::map<std::string, Json> identities;
  return identities;
}

}  // namespace

std::optional<std::string> osMachineId(const std::string& root) {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto id = readTrimmed(underRoot(root, file));
    if (!id || !isHexId(*id, false)) continue;
    // The hash depends on every byte, so one spelling is fixed first: "ab…" and "AB…" must give
    // the same machine ID.
    std::transform(id->begin(), id->end(), id->begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return id;
  }
  return std::nullopt;
}

std::string hashMachineId(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), kIdentityKey.data(), static_cast<int>(kIdentityKey.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &size);
  // SHA-256 gives 32 bytes; the first 16 make the 32 digits of the ID.
  return toHex(mac.data(), 16);
}

std::string randomId(const std::string& dataDir) {
  const std::string file = dataDir + "/machine_id.json";
  if (auto kept = keptRandomId(file)) return *kept;

  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw StateError("the secure random source gave no bytes");
  std::string id = toHex(bytes.data(), bytes.size());

  Json doc = Json::object();
  doc["machine_id"] = id;
  doc["scheme"] = kRandomIdScheme;
  try {
    std::filesystem::create_directories(dataDir);
    atomicWrite(file, compactJson(doc));
  } catch (const std::exception&) {
    // Not kept: this process goes on with the new ID and the next one makes another.
  }
  return id;
}

Json machineIdentity(const std::string& dataDir, const std::string& root) {
  const std::string key = dataDir + "|" + root;
  // Held through the file work as well, so two threads asking at once cannot each draw a random ID
  // and return different ones.
  std::lock_guard lock(cacheMutex());
  auto it = cache().find(key);
  if (it != cache().end()) return it->second;

  Json identity = Json::object();
  if (auto os = osMachineId(root)) {
    identity["machine_id"] = hashMachineId(*os);
    identity["scheme"] = kOsIdScheme;
  } else {
    identity["machine_id"] = randomId(dataDir);
    identity["scheme"] = kRandomIdScheme;
  }
  // Kept even when randomId could not write its file, so the ID stays the same until the process
  // ends.
  cache().emplace(key, identity);
  return identity;
}

}  // namespace zentrik
