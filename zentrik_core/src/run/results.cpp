#include "run/results.h"

#include <cmath>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/errors.h"

namespace zentrik {
namespace {

Json cleanReal(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}

}  // namespace

Json clean(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.key().starts_with('_')) out.emplace(it.key(), clean(it.value()));
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(value.size());
      for (const Json& item : value) out.push_back(clean(item));
      return out;
    }
    case Json::value_t::number_float:
      return cleanReal(value.get<double>());
    case Json::value_t::binary: {
      Json out = Json::array();
      for (uint8_t byte : value.get_binary()) out.push_back(byte);
      return out;
    }
    case Json::value_t::discarded:
      return nullptr;
    default:
      return value;
  }
}

Json clean(const NDArray& array) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(array.size());
  if (array.dtype().isFloat()) {
    for (size_t i = 0; i < array.size(); ++i) items.push_back(cleanReal(array.getDouble(i)));
  } else if (array.dtype() == DType::uint64) {
    const uint64_t* data = array.data<uint64_t>();
    for (size_t i = 0; i < array.size(); ++i) items.emplace_back(data[i]);
  } else {
    for (size_t i = 0; i < array.size(); ++i) items.emplace_back(array.getInt(i));
  }
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw StateError(std::string("no secure random bytes: ") + reason);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace zentrik
