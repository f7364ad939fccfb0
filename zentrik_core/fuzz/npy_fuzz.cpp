// Feeds arbitrary bytes to the NPY and NPZ readers. Every outcome must be an array or one of the
// readers' exceptions; an array must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "arrays/ndarray.h"
#include "arrays/npz.h"

namespace {

void checkRoundTrip(const zentrik::NDArray& a) {
  const zentrik::NDArray b = zentrik::decodeNpy(zentrik::encodeNpy(a));
  if (b.dtype() != a.dtype() || b.shape() != a.shape() || b.bytes().size() != a.bytes().size() ||
      (a.bytes().size() && std::memcmp(a.bytes().data(), b.bytes().data(), a.bytes().size()) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    checkRoundTrip(zentrik::decodeNpy(bytes));
  } catch (const std::exception&) {
  }
  try {
    for (const auto& [name, array] : zentrik::decodeNpz(bytes)) checkRoundTrip(array);
  } catch (const std::exception&) {
  }
  return 0;
}
