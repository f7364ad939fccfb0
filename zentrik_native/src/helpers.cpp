/*
 * Binds the C exports of the helper library to function pointers and turns their failure codes
 * into empty results. instance() finds, binds and checks the library, then keeps the outcome in
 * thread-local state; the operations call through the pointers that bind() filled. The build key
 * takes its own path: buildKey() supplies scratch memory and takeBuildKey() copies the key out and
 * wipes it.
 */
#include "helpers.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "zkn_api.h"

namespace zentrik {
namespace {

// This thread's answer of NativeHelpers::instance().
struct ThreadHelpers {
  bool tried = false;
  std::optional<NativeHelpers> helpers;
};

// Thread-local, so no lock is needed; a pointer from instance() must not outlive its thread.
thread_local ThreadHelpers threadHelpers;

// Paths cross into the library as NUL-terminated UTF-8, so a path with a NUL inside would name
// another file; such a path is never passed.
bool passable(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

template <class F>
F* lookupAs(const NativeLibrary& library, const char* symbol) {
  return reinterpret_cast<F*>(library.lookup(symbol));
}

template <class F>
F* findAs(const NativeLibrary& library, const char* symbol) {
  return reinterpret_cast<F*>(library.find(symbol));
}

}  // namespace

const NativeHelpers* NativeHelpers::instance() {
  ThreadHelpers& mine = threadHelpers;
  if (mine.tried) return mine.helpers ? &*mine.helpers : nullptr;
  // Set before the search: if bind() throws, the next call finds `tried` set and no helpers, and
  // returns null instead of throwing again.
  mine.tried = true;
  std::optional<NativeLibrary> library = openNativeLibrary("zentrik_native", "zkn_abi_version");
  if (!library) return nullptr;
  NativeHelpers helpers = bind(*library);
  // Checked after binding, so a missing required export throws whatever version the library has.
  if (helpers.abiVersion() != 1) return nullptr;
  mine.helpers.emplace(std::move(helpers));
  return &*mine.helpers;
}

NativeHelpers NativeHelpers::bind(const NativeLibrary& library) {
  NativeHelpers helpers(library);
  helpers.abiVersion_ = lookupAs<decltype(zkn_abi_version)>(library, "zkn_abi_version");
  helpers.sha256File_ = lookupAs<decltype(zkn_sha256_file)>(library, "zkn_sha256_file");
  // The address is dropped; the lookup is made only because it throws when the export is missing.
  lookupAs<decltype(zkn_sha256_bytes)>(library, "zkn_sha256_bytes");
  lookupAs<decltype(zkn_monotonic_ns)>(library, "zkn_monotonic_ns");
  helpers.killWithParent_ =
      lookupAs<decltype(zkn_kill_with_parent)>(library, "zkn_kill_with_parent");
  helpers.freeBytes_ = findAs<decltype(zkn_free_bytes)>(library, "zkn_free_bytes");
  helpers.buildKey_ = findAs<decltype(zkn_build_key)>(library, "zkn_build_key");
  return helpers;
}

BuildKeySource NativeHelpers::buildKeySource() {
  return []() -> std::optional<BuildKey> {
    const NativeHelpers* helpers = instance();
    return helpers ? helpers->buildKey() : std::nullopt;
  };
}

std::optional<std::string> NativeHelpers::sha256File(const std::string& path) const {
  if (!passable(path)) return std::nullopt;
  // Room for 64 digits and a NUL; the read below stops at 64 even when no NUL was written.
  std::array<char, 65> hex{};
  if (sha256File_(path.c_str(), hex.data()) != 0) return std::nullopt;
  return std::string(hex.data(), strnlen(hex.data(), 64));
}

bool NativeHelpers::killWithParent(int64_t pid) const {
  // The library takes a 32-bit id; a larger one would name another process once cut down.
  if (pid <= 0 || pid > std::numeric_limits<int32_t>::max()) return false;
  return killWithParent_(static_cast<int32_t>(pid)) == 0;
}

std::optional<int64_t> NativeHelpers::freeBytes(const std::string& path) const {
  if (!freeBytes_ || !passable(path)) return std::nullopt;
  const int64_t bytes = freeBytes_(path.c_str());
  // Zero is a real answer, a full volume; only negative values mean failure.
  if (bytes < 0) return std::nullopt;
  return bytes;
}

std::optional<BuildKey> NativeHelpers::buildKey() const {
  if (!buildKey_) return std::nullopt;
  auto release = [](uint8_t* bytes) {
    explicit_bzero(bytes, BuildKey::kSize);
    std::free(bytes);
  };
  // The deleter runs on every exit, including a throw, and is not called for a null pointer.
  std::unique_ptr<uint8_t, decltype(release)> scratch(
      static_cast<uint8_t*>(std::calloc(BuildKey::kSize, 1)), release);
  if (!scratch) throw std::bad_alloc();
  return takeBuildKey(buildKey_, scratch.get());
}

std::optional<BuildKey> takeBuildKey(int32_t (*writeKey)(uint8_t*), uint8_t* scratch) {
  // The destructor runs after the returned BuildKey has been built from the scratch bytes, so
  // wiping cannot spoil the result.
  struct Wipe {
    uint8_t* bytes;
    ~Wipe() { explicit_bzero(bytes, BuildKey::kSize); }
  } wipe{scratch};
  if (writeKey(scratch) != static_cast<int32_t>(BuildKey::kSize)) return std::nullopt;
  return BuildKey(scratch);
}

}  // namespace zentrik
