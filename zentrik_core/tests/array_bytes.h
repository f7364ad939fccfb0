// Test helpers shared by the array, NPY/NPZ and hashing tests: raw bytes in hexadecimal and
// arrays built from raw bytes.
#pragma once

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "arrays/ndarray.h"

namespace zentrik::testing {

inline std::string toHex(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    out += kHex[static_cast<unsigned>(b) >> 4];
    out += kHex[static_cast<unsigned>(b) & 0xF];
  }
  return out;
}

inline std::string toHex(std::string_view bytes) {
  return toHex(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

inline std::string fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not hex");
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// A new array of `dtype` and `shape` holding a copy of `bytes`.
inline NDArray arrayFromBytes(DType dtype, Shape shape, std::string_view bytes) {
  ArrayBuffer buffer = ArrayBuffer::allocate(bytes.size(), false);
  if (!bytes.empty()) std::memcpy(buffer.data, bytes.data(), bytes.size());
  return NDArray(dtype, std::move(shape), std::move(buffer));
}

}  // namespace zentrik::testing
