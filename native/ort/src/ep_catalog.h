// The system's catalog of execution-provider libraries, behind one small interface. The calls
// mirror the catalog of the Windows build: signed 32-bit results, negative on failure, and texts
// read by asking their size first. This build's platform has no such catalog: its catalog opens
// and offers no provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk {

class EpCatalog {
 public:
  using Provider = const void*;

  virtual ~EpCatalog() = default;

  // Opens the catalog; `opened` tells whether a catalog came back.
  virtual int32_t create(bool& opened) = 0;
  // Appends the providers to `providers` in catalog order, also those seen before a failure.
  virtual int32_t enum_providers(std::vector<Provider>& providers) = 0;
  // Size of the provider's name in bytes, its terminating NUL included.
  virtual int32_t name_size(Provider provider, size_t& size) = 0;
  virtual int32_t name(Provider provider, char* buffer, size_t size) = 0;
  // Makes the provider ready for use (may download or install it).
  virtual int32_t ensure_ready(Provider provider) = 0;
  // Size of the provider library's path in bytes, its terminating NUL included.
  virtual int32_t library_path_size(Provider provider, size_t& size) = 0;
  virtual int32_t library_path(Provider provider, char* buffer, size_t size) = 0;
};

// The catalog of this platform (it offers no provider); lives for the process.
EpCatalog& platform_ep_catalog();

}  // namespace zk
