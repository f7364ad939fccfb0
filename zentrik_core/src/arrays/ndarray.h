// Dense row-major n-dimensional arrays of twelve element types: model inputs, tensors exchanged
// with the backend libraries, reference and raw outputs. Views share storage; conversions follow
// NumPy's astype.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zentrik {

// The element type of an array. The enumerators convert implicitly, so `DType::float32` is a
// DType and a DType can be switched on.
class DType {
 public:
  enum Id : uint8_t {
    float16,
    float32,
    float64,
    int8,
    int16,
    int32,
    int64,
    uint8,
    uint16,
    uint32,
    uint64,
    bool_,
  };
  static constexpr int count = 12;

  constexpr DType(Id id) : id_(id) {}
  constexpr operator Id() const { return id_; }

  // Position in the enumeration, 0 to 11.
  constexpr int index() const { return id_; }
  // NumPy's name of the type ("float32", "bool").
  std::string_view npName() const;
  size_t itemSize() const;
  // float16, float32 and float64; every other type (bool_ included) is an integer type.
  bool isFloat() const { return id_ <= float64; }
  // "DType." and the enumerator's identifier, for example "DType.bool_".
  std::string toString() const;

  // The type whose npName() is `name`; std::invalid_argument naming the argument otherwise.
  static DType byName(std::string_view name);
  // All twelve types in enumeration order.
  static const std::array<DType, count>& values();

 private:
  Id id_;
};

using Shape = std::vector<int64_t>;

// "[2, 3]", "[]" for the empty shape.
std::string shapeText(const Shape& shape);

// The element count of a shape (1 for the empty shape). Throws std::invalid_argument for a
// negative dimension or a count that does not fit the address space.
size_t elementCount(const Shape& shape);

// The byte size of `shape` elements of `dtype`, checked like elementCount.
size_t byteCount(DType dtype, const Shape& shape);

// Bytes that arrays share. `owner` keeps them alive for as long as any array refers to them;
// `data` is the first byte of the window this buffer stands for.
struct ArrayBuffer {
  std::shared_ptr<void> owner;
  std::byte* data = nullptr;
  size_t size = 0;

  // New storage of `size` bytes, aligned for every element type; zero-filled when asked.
  static ArrayBuffer allocate(size_t size, bool zeroed);
};

class NDArray {
 public:
  // Wraps `data`, which must hold exactly the shape's element count of `dtype`; otherwise
  // std::invalid_argument "data has <n> elements, shape <shape> needs <m>".
  NDArray(DType dtype, Shape shape, ArrayBuffer data);

  // Takes the elements of `values`, whose element width must match `dtype`.
  template <class T>
  static NDArray fromVector(DType dtype, Shape shape, std::vector<T> values);

  static NDArray zeros(DType dtype, Shape shape);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  size_t ndim() const { return shape_.size(); }
  // The element count.
  size_t size() const { return count_; }

  NDArray copy() const;
  // A converted copy, element by element as NumPy's astype does it; the same dtype gives copy().
  NDArray astype(DType target) const;
  // The same storage under another shape; one entry may be -1 (inferred).
  NDArray reshape(const Shape& requested) const;
  // Sub-array i along the first axis, sharing storage; std::out_of_range outside the array.
  NDArray operator[](int64_t i) const;
  // Rows start..end-1 along the first axis, sharing storage.
  NDArray slice(int64_t start, int64_t end) const;
  // N, H, W, C to N, C, H, W (axes [0, 3, 1, 2]) into new storage; 4-d arrays only.
  NDArray transpose() const;

  // Element i of the flat row-major storage. Integer reads of a float truncate toward zero and
  // throw UnsupportedError for NaN and infinity; integer writes keep the element's low-order
  // bits (300 in int8 is 44). A uint64 element of 2^63 or more reads through getInt as the int64
  // of the same bits and through getDouble as its unsigned value.
  double getDouble(size_t i) const;
  int64_t getInt(size_t i) const;
  void setDouble(size_t i, double x);
  void setInt(size_t i, int64_t v);

  std::vector<int64_t> toIntList() const;
  std::vector<double> toFloat64List() const;

  // The raw bytes of exactly this array's window (no copy).
  std::span<const std::byte> bytes() const { return {data_.data, data_.size}; }
  std::span<std::byte> mutableBytes() { return {data_.data, data_.size}; }
  // The storage this array refers to, for handing to something that must keep it alive.
  const ArrayBuffer& buffer() const { return data_; }

  // Typed access; T must have the dtype's item size.
  template <class T>
  const T* data() const {
    return reinterpret_cast<const T*>(data_.data);
  }
  template <class T>
  T* mutableData() {
    return reinterpret_cast<T*>(data_.data);
  }

  // "NDArray(float32, [1, 3, 224, 224])".
  std::string toString() const;

 private:
  NDArray(DType dtype, Shape shape, ArrayBuffer data, size_t count);
  NDArray window(Shape shape, size_t firstElement, size_t count) const;
  void checkIndex(size_t i) const;

  DType dtype_;
  Shape shape_;
  ArrayBuffer data_;
  size_t count_;
};

template <class T>
NDArray NDArray::fromVector(DType dtype, Shape shape, std::vector<T> values) {
  if (sizeof(T) != dtype.itemSize())
    throw std::invalid_argument("elements of " + std::to_string(sizeof(T)) + " bytes for " +
                                std::string(dtype.npName()));
  auto held = std::make_shared<std::vector<T>>(std::move(values));
  ArrayBuffer buffer{held, reinterpret_cast<std::byte*>(held->data()), held->size() * sizeof(T)};
  return NDArray(dtype, std::move(shape), std::move(buffer));
}

// The value of an IEEE binary16 bit pattern (every result is exact; NaNs come out as one quiet
// NaN).
double halfToDouble(uint16_t bits);
// The nearest binary16 bit pattern to x (ties to even), rounded once from the 64-bit value.
uint16_t doubleToHalf(double x);
// x rounded to the nearest 32-bit float, as a double.
double f32(double x);

// Named arrays in insertion order. Setting a name that is present keeps its position and
// replaces its array.
class ArrayMap {
 public:
  using Entry = std::pair<std::string, NDArray>;

  void set(const std::string& name, NDArray array);
  const NDArray* find(std::string_view name) const;
  // The array of `name`; std::out_of_range when absent.
  const NDArray& at(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> positions_;
};

}  // namespace zentrik
