// Arrays for the fidelity and output-check tests: built from lists of reals, and written as
// tokens that the NumPy reference script reads back bit for bit.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "array_bytes.h"
#include "arrays/ndarray.h"

namespace zentrik::testing {

// An array of `dtype` and `shape` holding `values` converted as NumPy's astype would.
inline NDArray arrayOf(DType dtype, Shape shape, const std::vector<double>& values) {
  NDArray a = NDArray::zeros(dtype, std::move(shape));
  for (size_t i = 0; i < values.size(); ++i) a.setDouble(i, values[i]);
  return a;
}

inline NDArray f32Array(Shape shape, const std::vector<double>& values) {
  return arrayOf(DType::float32, std::move(shape), values);
}

inline ArrayMap mapOf(std::vector<std::pair<std::string, NDArray>> entries) {
  ArrayMap m;
  for (auto& [name, array] : entries) m.set(name, std::move(array));
  return m;
}

// "<count> (name dtype ndim dims... hexbytes)..." with "-" for no bytes.
inline void appendArrays(std::string& out, const ArrayMap& arrays) {
  out += std::to_string(arrays.size());
  for (const auto& [name, a] : arrays) {
    out += ' ' + name + ' ' + std::string(a.dtype().npName()) + ' ' + std::to_string(a.ndim());
    for (int64_t d : a.shape()) out += ' ' + std::to_string(d);
    const std::string hex = toHex(a.bytes());
    out += ' ' + (hex.empty() ? std::string("-") : hex);
  }
}

}  // namespace zentrik::testing
