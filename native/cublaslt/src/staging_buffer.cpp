/*
 * Keeps one host buffer in one of two homes: driver memory, marked by pinned_, or the fallback_
 * vector. release reads that mark to choose how to free, so it runs before new contents are taken
 * in, and calling it twice does no harm.
 */
#include "staging_buffer.h"

#include <algorithm>
#include <utility>

namespace zk {

HostStagingBuffer::HostStagingBuffer(HostStagingBuffer&& other) noexcept {
  *this = std::move(other);
}

HostStagingBuffer& HostStagingBuffer::operator=(HostStagingBuffer&& other) noexcept {
  if (this == &other) return *this;
  release();
  driver_ = other.driver_;
  buf_ = other.buf_;
  size_ = other.size_;
  pinned_ = other.pinned_;
  // Moving the vector keeps its heap block, so the copied buf_ still points at the right bytes.
  fallback_ = std::move(other.fallback_);
  other.buf_ = nullptr;
  other.size_ = 0;
  other.pinned_ = false;
  other.fallback_ = std::vector<uint8_t>();
  return *this;
}

HostStagingBuffer::~HostStagingBuffer() {
  release();
}

void HostStagingBuffer::allocate(const CudaDriverApi* driver, uint64_t bytes, bool want_pinned) {
  release();
  driver_ = driver;
  size_ = bytes;
  if (want_pinned && driver != nullptr && driver->cuMemHostAlloc != nullptr) {
    void* memory = nullptr;
    // A zero-byte request is raised to 1, as the driver rejects size 0; size_ still says 0.
    if (driver->cuMemHostAlloc(&memory, std::max<uint64_t>(bytes, 1), 0) == CUDA_SUCCESS &&
        memory != nullptr) {
      buf_ = static_cast<uint8_t*>(memory);
      pinned_ = true;
      return;
    }
  }
  fallback_.assign(bytes, 0);
  buf_ = fallback_.data();
}

void HostStagingBuffer::release() noexcept {
  if (pinned_ && buf_ != nullptr && driver_ != nullptr && driver_->cuMemFreeHost != nullptr)
    driver_->cuMemFreeHost(buf_);
  buf_ = nullptr;
  size_ = 0;
  pinned_ = false;
  // Swapping with an empty vector gives the memory back, which clear would not.
  std::vector<uint8_t>().swap(fallback_);
}

}  // namespace zk
