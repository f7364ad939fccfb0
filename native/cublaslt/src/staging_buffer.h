// A host buffer that is page-locked when the driver offers it, plain memory otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "nvidia_api.h"

namespace zk {

class HostStagingBuffer {
 public:
  HostStagingBuffer() = default;
  HostStagingBuffer(const HostStagingBuffer&) = delete;
  HostStagingBuffer& operator=(const HostStagingBuffer&) = delete;
  // Moving releases the target's own memory first, then takes over the source's; the source is
  // left empty (its driver stays).
  HostStagingBuffer(HostStagingBuffer&& other) noexcept;
  HostStagingBuffer& operator=(HostStagingBuffer&& other) noexcept;
  ~HostStagingBuffer();

  // `bytes` bytes, from cuMemHostAlloc when `want_pinned` and the driver has it (not cleared),
  // else zeroed plain memory. A failed pinned allocation falls back silently. Throws
  // std::bad_alloc when plain memory runs out.
  void allocate(const CudaDriverApi* driver, uint64_t bytes, bool want_pinned);
  void release() noexcept;

  uint8_t* data() const { return buf_; }
  uint64_t size() const { return size_; }
  bool pinned() const { return pinned_; }

 private:
  const CudaDriverApi* driver_ = nullptr;
  uint8_t* buf_ = nullptr;
  uint64_t size_ = 0;
  bool pinned_ = false;
  std::vector<uint8_t> fallback_;
};

}  // namespace zk
