// The application's binding of the native helper library libzentrik_native.so. Each thread
// decides once whether it has the helpers; every operation degrades to "no value" when the
// library or the export behind it is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/build_config.h"
#include "native_library.h"

namespace zentrik {

class NativeHelpers {
 public:
  // This thread's helpers: searched, bound and checked on the thread's first call, remembered
  // for the rest of its life. None when the library is absent or reports an interface version
  // other than 1. A library that lacks a required export makes the first call on a thread throw
  // SymbolLookupError; later calls on that thread give none.
  static const NativeHelpers* instance();

  // Binds the exports of `library`: zkn_abi_version, zkn_sha256_file, zkn_sha256_bytes,
  // zkn_monotonic_ns and zkn_kill_with_parent are required (SymbolLookupError otherwise);
  // zkn_free_bytes and zkn_build_key are bound when present. Does not check the version.
  static NativeHelpers bind(const NativeLibrary& library);

  // A build-key source that asks the calling thread's helpers for the key at each call.
  static BuildKeySource buildKeySource();

  int32_t abiVersion() const { return abiVersion_(); }
  // 64 lowercase hex digits of the file's SHA-256, or none when it cannot be read.
  std::optional<std::string> sha256File(const std::string& path) const;
  // True when process `pid` now ends with this process.
  bool killWithParent(int64_t pid) const;
  // Bytes free to this user on the volume of `path`, or none when unknown.
  std::optional<int64_t> freeBytes(const std::string& path) const;
  // The build key, or none when the library has none; no copy stays in native memory.
  std::optional<BuildKey> buildKey() const;
  const NativeLibrary& library() const { return library_; }

 private:
  explicit NativeHelpers(NativeLibrary library) : library_(std::move(library)) {}

  NativeLibrary library_;
  int32_t (*abiVersion_)() = nullptr;
  int32_t (*sha256File_)(const char*, char*) = nullptr;
  int32_t (*killWithParent_)(int32_t) = nullptr;
  int64_t (*freeBytes_)(const char*) = nullptr;
  int32_t (*buildKey_)(uint8_t*) = nullptr;
};

// Calls `writeKey` with the 32 bytes at `scratch` and returns a copy of the key when it answers
// 32. The scratch bytes are zeroed before this returns or throws, whatever `writeKey` answered.
std::optional<BuildKey> takeBuildKey(int32_t (*writeKey)(uint8_t*), uint8_t* scratch);

}  // namespace zentrik
