/*
 * Implements typed arrays over flat shared buffers, their element conversions, and an ordered map
 * from names to arrays. reshape, operator[] and slice return views that share the owner of the
 * bytes, while zeros, copy, astype and transpose allocate fresh storage. Element access passes
 * through visitType, which turns the runtime type into a compile-time Tag that selects the
 * conversion templates. Shapes are measured by elementCount and byteCount, which refuse negative
 * or overflowing sizes before zeros allocates anything.
 */
#include "arrays/ndarray.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>

#include <sys/mman.h>

#include "base/errors.h"

namespace zentrik {

static_assert(std::endian::native == std::endian::little,
              "array storage is little-endian, the byte order of the files and tensors");

namespace {

// npName is the name byName accepts and identifier the one toString prints. They differ only for
// bool, which prints as "bool_".
struct TypeInfo {
  std::string_view npName;
  std::string_view identifier;
  size_t itemSize;
};

// Rows are looked up by type id, so their order must match DType::Id. A forgotten row would be
// zero-filled, and its item size of 0 would become a divisor in the NDArray constructor.
constexpr std::array<TypeInfo, DType::count> kTypes{{
    {"float16", "float16", 2},
    {"float32", "float32", 4},
    {"float64", "float64", 8},
    {"int8", "int8", 1},
    {"int16", "int16", 2},
    {"int32", "int32", 4},
    {"int64", "int64", 8},
    {"uint8", "uint8", 1},
    {"uint16", "uint16", 2},
    {"uint32", "uint32", 4},
    {"uint64", "uint64", 8},
    {"bool", "bool_", 1},
}};

// The storage type of each element type, in DType order: float16 as its bit pattern, bool_ as
// a byte.
using StorageTypes = std::tuple<uint16_t, float, double, int8_t, int16_t, int32_t, int64_t,
                                uint8_t, uint16_t, uint32_t, uint64_t, uint8_t>;

// An empty value that carries an element type as its own type, so a generic lambda can recover it
// with decltype.
template <DType::Id I>
struct Tag {
  static constexpr DType::Id id = I;
  using type = std::tuple_element_t<I, StorageTypes>;
  // Holds only while the three float types have the lowest ids.
  static constexpr bool isFloat = I <= DType::float64;
};

// Calls f(Tag<t>{}) for the runtime type t.
template <class F>
decltype(auto) visitType(DType t, F&& f) {
  // Each branch must return the same type, since decltype(auto) deduces a single one. The throw
  // after the switch is reached only by an id outside the list.
  switch (t) {
    case DType::float16:
      return f(Tag<DType::float16>{});
    case DType::float32:
      return f(Tag<DType::float32>{});
    case DType::float64:
      return f(Tag<DType::float64>{});
    case DType::int8:
      return f(Tag<DType::int8>{});
    case DType::int16:
      return f(Tag<DType::int16>{});
    case DType::int32:
      return f(Tag<DType::int32>{});
    case DType::int64:
      return f(Tag<DType::int64>{});
    case DType::uint8:
      return f(Tag<DType::uint8>{});
    case DType::uint16:
      return f(Tag<DType::uint16>{});
    case DType::uint32:
      return f(Tag<DType::uint32>{});
    case DType::uint64:
      return f(Tag<DType::uint64>{});
    case DType::bool_:
      return f(Tag<DType::bool_>{});
  }
  throw std::logic_error("unknown element type");
}

// All 65,536 binary16 values, built once; C++ makes the first-use initialisation thread-safe.
const std::array<double, 65536>& halfTable() {
  // The 512 KiB table is never freed, so it stays usable while static objects are being destroyed
  // at exit.
  static const auto* table = [] {
    auto* t = new std::array<double, 65536>;
    for (uint32_t h = 0; h < 65536; ++h) (*t)[h] = halfToDouble(static_cast<uint16_t>(h));
    return t;
  }();
  return *table;
}

// The low 64 bits (two's complement) of the integer part of x, the way a store into a narrower
// integer keeps the low-order bits. NaN and infinity have no integer part.
uint64_t wrapToInteger(double x) {
  // Every conversion from a float to an integer type comes through here, so this exception can
  // leave astype, getInt, setDouble and toIntList.
  if (!std::isfinite(x)) throw UnsupportedError("cannot convert NaN or infinity to an integer");
  const double t = std::trunc(x);
  constexpr double two63 = 9223372036854775808.0;
  // The range is half-open because -2^63 fits an int64_t and 2^63 does not; casting a value
  // outside it would be undefined. The caller then keeps the low bits: 300.7 becomes 300, and
  // stored as uint8 it is 44.
  if (t >= -two63 && t < two63) return static_cast<uint64_t>(static_cast<int64_t>(t));
  // |t| >= 2^63: t = mantissa * 2^shift with a 53-bit mantissa and shift >= 11.
  int exp = 0;
  // frexp returns a fraction in [0.5, 1), so scaling by 2^53 gives an exact integer. For 2^63, exp
  // is 64, the mantissa 2^52 and the shift 11, which restores 2^63.
  const double m = std::frexp(std::fabs(t), &exp);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(m, 53));
  const int shift = exp - 53;
  // Shifting a 64-bit value by 64 or more is undefined. Such a number is a multiple of 2^64, so
  // its low bits are all zero.
  const uint64_t low = shift >= 64 ? 0 : mantissa << shift;
  return t < 0 ? ~low + 1 : low;
}

// 64-bit integers beyond 2^53 may be rounded here; toInt keeps them exact.
template <class Tg>
double toDouble(typename Tg::type v) {
  if constexpr (Tg::id == DType::float16) {
    return halfTable()[v];
  } else if constexpr (Tg::id == DType::bool_) {
    // Any nonzero byte reads as true, not just 1.
    return v != 0 ? 1.0 : 0.0;
  } else {
    return static_cast<double>(v);
  }
}

// Fractions are cut toward zero, so -2.7 gives -2. A uint64 above the int64_t range keeps its bits
// and turns negative: 2^64 - 1 gives -1.
template <class Tg>
int64_t toInt(typename Tg::type v) {
  if constexpr (Tg::isFloat) {
    return static_cast<int64_t>(wrapToInteger(toDouble<Tg>(v)));
  } else if constexpr (Tg::id == DType::bool_) {
    return v != 0 ? 1 : 0;
  } else {
    return static_cast<int64_t>(v);
  }
}

template <class Tg>
typename Tg::type fromDouble(double x) {
  using T = typename Tg::type;
  if constexpr (Tg::id == DType::float16) {
    return doubleToHalf(x);
  } else if constexpr (Tg::id == DType::float32 || Tg::id == DType::float64) {
    return static_cast<T>(x);
  } else if constexpr (Tg::id == DType::bool_) {
    // The value is not truncated first, so 0.5 is true, and so is NaN.
    return (x != 0 || std::isnan(x)) ? 1 : 0;
  } else {
    return static_cast<T>(wrapToInteger(x));
  }
}

template <class Tg>
typename Tg::type fromInt(int64_t v) {
  using T = typename Tg::type;
  if constexpr (Tg::isFloat) {
    return fromDouble<Tg>(static_cast<double>(v));
  } else if constexpr (Tg::id == DType::bool_) {
    return v != 0 ? 1 : 0;
  } else {
    // Keeps the low bits: 300 stored as int8 gives 44, and -1 stored as uint16 gives 65535.
    return static_cast<T>(static_cast<uint64_t>(v));
  }
}

// One element of astype. A float on either side goes through double, integers through int64;
// 64-bit integers to float32 are rounded once, directly, as NumPy does (through double they
// would be rounded twice and could land one float32 step away).
template <class S, class D>
typename D::type convert(typename S::type v) {
  // Take 2^60 + 2^36 + 1, where float32 values lie 2^37 apart. Rounded directly it is just over
  // halfway and goes up. Through double the 1 is lost first, leaving an exact tie that goes down
  // to 2^60.
  if constexpr (D::id == DType::float32 && (S::id == DType::int64 || S::id == DType::uint64)) {
    return static_cast<float>(v);
  } else if constexpr (S::isFloat || D::isFloat) {
    return fromDouble<D>(toDouble<S>(v));
  } else {
    return fromInt<D>(toInt<S>(v));
  }
}

// Returns false on overflow, when out holds the wrapped product, so test the result before using
// out. The factors are passed by value, which lets out be one of them.
bool checkedMul(size_t a, size_t b, size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

std::string_view DType::npName() const {
  return kTypes[id_].npName;
}

size_t DType::itemSize() const {
  return kTypes[id_].itemSize;
}

std::string DType::toString() const {
  return "DType." + std::string(kTypes[id_].identifier);
}

DType DType::byName(std::string_view name) {
  for (DType t : values())
    if (t.npName() == name) return t;
  throw ArgumentError("dtype", "unknown element type", quoteValue(std::string(name)));
}

const std::array<DType, DType::count>& DType::values() {
  static const std::array<DType, count> all{float16, float32, float64, int8,   int16,  int32,
                                            int64,   uint8,   uint16,  uint32, uint64, bool_};
  return all;
}

// Gives "[2, 3]", or "[]" for a 0-d array.
std::string shapeText(const Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// An empty shape counts as 1, since a 0-d array holds one element, and a zero dimension gives 0.
// The check runs after every factor, so [2^62, 4, 0] is refused although its full product would be
// 0.
size_t elementCount(const Shape& shape) {
  size_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw std::invalid_argument("negative dimension in shape " + shapeText(shape));
    if (!checkedMul(n, static_cast<size_t>(d), n) ||
        n > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()))
      throw std::invalid_argument("shape " + shapeText(shape) + " has too many elements");
  }
  return n;
}

// The element count alone is not enough: 2^60 elements pass elementCount, but as float64 they need
// 2^63 bytes, one more than the limit.
size_t byteCount(DType dtype, const Shape& shape) {
  size_t bytes = 0;
  if (!checkedMul(elementCount(shape), dtype.itemSize(), bytes) ||
      bytes > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()))
    throw std::invalid_argument("shape " + shapeText(shape) + " of " + std::string(dtype.npName()) +
                                " is too large");
  return bytes;
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Big arrays get a mapping of their own, aligned to and advised for huge pages: filling a model
// input or an NPZ member then takes one page fault per 2 MiB instead of one per 4 KiB. Fresh
// anonymous pages read as zeros.
ArrayBuffer allocateMapped(size_t size) {
  // Rounds up to whole huge pages, so 5 MiB becomes 6 MiB.
  const size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
  // The extra huge page guarantees an aligned window of the full length wherever the kernel places
  // the mapping.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // Trim the mapping to a 2 MiB-aligned window of `length` bytes.
  auto* base = static_cast<std::byte*>(raw);
  const auto address = reinterpret_cast<uintptr_t>(base);
  // Distance to the next boundary, 0 if already aligned. A base 0.5 MiB past a boundary gives a
  // head of 1.5 MiB and leaves a tail of 0.5 MiB.
  const size_t head = (kHugePage - address % kHugePage) % kHugePage;
  // munmap rejects a length of zero, so an empty head is skipped. The tail is never empty, because
  // head is less than a huge page.
  if (head) ::munmap(base, head);
  if (kHugePage - head) ::munmap(base + head + length, kHugePage - head);
  // The advice that follows is only a hint. Its result is ignored because the memory works with
  // ordinary pages too.
  std::byte* data = base + head;
  ::madvise(data, length, MADV_HUGEPAGE);
  // The deleter needs the rounded length, not size, to release the whole window.
  std::shared_ptr<void> owner(data, [length](void* p) { ::munmap(p, length); });
  return ArrayBuffer{std::move(owner), data, size};
}

}  // namespace

// From 4 MiB up the memory is zero whatever zeroed says. Below that, zeroed = false leaves the
// bytes indeterminate and the caller must fill them.
ArrayBuffer ArrayBuffer::allocate(size_t size, bool zeroed) {
  if (size >= 2 * kHugePage) return allocateMapped(size);
  // malloc and calloc align for every scalar type.
  const size_t n = size == 0 ? 1 : size;
  void* p = zeroed ? std::calloc(n, 1) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  std::shared_ptr<void> owner(p, std::free);
  return ArrayBuffer{std::move(owner), static_cast<std::byte*>(p), size};
}

// Checks nothing: the caller must pass a count that equals the product of the shape and a buffer
// of exactly that many elements.
NDArray::NDArray(DType dtype, Shape shape, ArrayBuffer data, size_t count)
    : dtype_(dtype), shape_(std::move(shape)), data_(std::move(data)), count_(count) {}

NDArray::NDArray(DType dtype, Shape shape, ArrayBuffer data)
    : dtype_(dtype), shape_(std::move(shape)), data_(std::move(data)), count_(0) {
  count_ = elementCount(shape_);
  const size_t have = data_.size / dtype_.itemSize();
  // The remainder test catches a partial last element: 10 bytes of float32 divide to 2 and would
  // otherwise pass for shape [2].
  if (have != count_ || data_.size % dtype_.itemSize() != 0)
    throw std::invalid_argument("data has " + std::to_string(have) + " elements, shape " +
                                shapeText(shape_) + " needs " + std::to_string(count_));
}

NDArray NDArray::zeros(DType dtype, Shape shape) {
  const size_t bytes = byteCount(dtype, shape);
  // Must be computed before the return statement, which moves the shape away.
  const size_t count = elementCount(shape);
  return NDArray(dtype, std::move(shape), ArrayBuffer::allocate(bytes, true), count);
}

// Copies only the bytes this array covers, so the copy of a small slice does not keep the large
// buffer alive.
NDArray NDArray::copy() const {
  ArrayBuffer fresh = ArrayBuffer::allocate(data_.size, false);
  if (data_.size) std::memcpy(fresh.data, data_.data, data_.size);
  return NDArray(dtype_, shape_, std::move(fresh), count_);
}

NDArray NDArray::astype(DType target) const {
  // Copies even when nothing needs converting, so the result never shares storage with this array.
  if (target == dtype_) return copy();
  NDArray out = zeros(target, shape_);
  // The nested visits pick both types once, outside the loop, so no element pays for a type
  // switch. An exception from a NaN discards the partly filled result.
  visitType(dtype_, [&](auto s) {
    using S = decltype(s);
    visitType(target, [&](auto d) {
      using D = decltype(d);
      const auto* in = data<typename S::type>();
      auto* res = out.mutableData<typename D::type>();
      for (size_t i = 0; i < count_; ++i) res[i] = convert<S, D>(in[i]);
    });
  });
  return out;
}

// The result shares this array's bytes, so a write through either one shows in both.
NDArray NDArray::reshape(const Shape& requested) const {
  auto refuse = [&] {
    return std::invalid_argument("cannot reshape " + shapeText(shape_) + " to " +
                                 shapeText(requested));
  };
  Shape result = requested;
  int inferred = -1;
  size_t others = 1;
  for (size_t k = 0; k < result.size(); ++k) {
    // Only the first -1 is taken as inferred. A second one falls through to the negative check and
    // is refused.
    if (result[k] == -1 && inferred < 0) {
      inferred = static_cast<int>(k);
      continue;
    }
    // One inferred entry at most; any other negative size would be no shape at all.
    if (result[k] < 0 || !checkedMul(others, static_cast<size_t>(result[k]), others))
      throw refuse();
  }
  // With 12 elements, [3, -1] infers 4. [5, -1] infers 2 by integer division, and the total of 10
  // is then refused below. A zero among the other sizes infers 0 instead of dividing by zero.
  if (inferred >= 0) result[inferred] = others == 0 ? 0 : static_cast<int64_t>(count_ / others);
  size_t total = 0;
  // Replaces elementCount's message with one that names both shapes.
  try {
    total = elementCount(result);
  } catch (const std::invalid_argument&) {
    throw refuse();
  }
  if (total != count_) throw refuse();
  return NDArray(dtype_, std::move(result), data_, count_);
}

// Does no bounds checking; operator[] and slice do it first. The view holds the owner too, so it
// stays valid after this array is gone.
NDArray NDArray::window(Shape shape, size_t firstElement, size_t count) const {
  const size_t item = dtype_.itemSize();
  ArrayBuffer view{data_.owner, data_.data + firstElement * item, count * item};
  return NDArray(dtype_, std::move(shape), std::move(view), count);
}

// Drops the first dimension: index 1 of shape [2, 3, 4] starts at element 12 and covers 12
// elements as [3, 4]. Indexing a 1-d array gives a 0-d one. Negative indices are refused, not
// counted from the end.
NDArray NDArray::operator[](int64_t i) const {
  if (shape_.empty()) throw std::out_of_range("index " + std::to_string(i) + " of a 0-d array");
  if (i < 0 || i >= shape_[0])
    throw std::out_of_range("index " + std::to_string(i) + " out of range for length " +
                            std::to_string(shape_[0]));
  Shape rest(shape_.begin() + 1, shape_.end());
  const size_t sub = elementCount(rest);
  return window(std::move(rest), static_cast<size_t>(i) * sub, sub);
}

// The range is half-open and the rank is kept; equal bounds give an empty array. For shape [4, 3],
// slice(1, 3) starts at element 3 and covers 6.
NDArray NDArray::slice(int64_t start, int64_t end) const {
  if (shape_.empty()) throw StateError("slice of a 0-d array");
  if (start < 0 || end < start || end > shape_[0])
    throw std::out_of_range("slice " + std::to_string(start) + ".." + std::to_string(end) +
                            " out of range for length " + std::to_string(shape_[0]));
  Shape shape = shape_;
  shape[0] = end - start;
  // A first dimension of 0 admits only the slice 0..0 and would otherwise divide by zero.
  const size_t sub = shape_[0] == 0 ? 0 : count_ / static_cast<size_t>(shape_[0]);
  return window(std::move(shape), static_cast<size_t>(start) * sub,
                static_cast<size_t>(end - start) * sub);
}

namespace {

// The output is filled in order while the strides pick the matching input. For shape [1, 2, 2, 3]
// the second value written is in[3], channel 0 of the next pixel.
template <class T>
void transposeNhwc(const T* in, T* out, const Shape& s) {
  const size_t n = s[0], h = s[1], w = s[2], c = s[3];
  // Input strides, row-major.
  const size_t st3 = 1, st2 = c, st1 = w * c, st0 = h * w * c;
  size_t o = 0;
  for (size_t i0 = 0; i0 < n; ++i0)
    for (size_t i1 = 0; i1 < c; ++i1)
      for (size_t i2 = 0; i2 < h; ++i2)
        for (size_t i3 = 0; i3 < w; ++i3) out[o++] = in[i0 * st0 + i1 * st3 + i2 * st1 + i3 * st2];
}

}  // namespace

NDArray NDArray::transpose() const {
  if (shape_.size() != 4)
    throw std::invalid_argument("axes [0, 3, 1, 2] for ndim " + std::to_string(shape_.size()));
  NDArray out = zeros(dtype_, {shape_[0], shape_[3], shape_[1], shape_[2]});
  // Elements are moved as unsigned integers of the same width, so no value is converted and bit
  // patterns survive. The default branch serves the 8-byte types.
  switch (dtype_.itemSize()) {
    case 1:
      transposeNhwc(data<uint8_t>(), out.mutableData<uint8_t>(), shape_);
      break;
    case 2:
      transposeNhwc(data<uint16_t>(), out.mutableData<uint16_t>(), shape_);
      break;
    case 4:
      transposeNhwc(data<uint32_t>(), out.mutableData<uint32_t>(), shape_);
      break;
    default:
      transposeNhwc(data<uint64_t>(), out.mutableData<uint64_t>(), shape_);
      break;
  }
  return out;
}

// i is a flat row-major position, not an index into the first dimension.
void NDArray::checkIndex(size_t i) const {
  if (i >= count_)
    throw std::out_of_range("element " + std::to_string(i) + " out of range for " +
                            std::to_string(count_) + " elements");
}

double NDArray::getDouble(size_t i) const {
  checkIndex(i);
  return visitType(dtype_, [&](auto t) {
    using T = decltype(t);
    return toDouble<T>(data<typename T::type>()[i]);
  });
}

int64_t NDArray::getInt(size_t i) const {
  checkIndex(i);
  return visitType(dtype_, [&](auto t) {
    using T = decltype(t);
    return toInt<T>(data<typename T::type>()[i]);
  });
}

// The write goes into the shared buffer, so every view over the same bytes sees it.
void NDArray::setDouble(size_t i, double x) {
  checkIndex(i);
  visitType(dtype_, [&](auto t) {
    using T = decltype(t);
    mutableData<typename T::type>()[i] = fromDouble<T>(x);
  });
}

void NDArray::setInt(size_t i, int64_t v) {
  checkIndex(i);
  visitType(dtype_, [&](auto t) {
    using T = decltype(t);
    mutableData<typename T::type>()[i] = fromInt<T>(v);
  });
}

// One NaN or infinity makes the whole call throw.
std::vector<int64_t> NDArray::toIntList() const {
  std::vector<int64_t> out(count_);
  visitType(dtype_, [&](auto t) {
    using T = decltype(t);
    const auto* in = data<typename T::type>();
    for (size_t i = 0; i < count_; ++i) out[i] = toInt<T>(in[i]);
  });
  return out;
}

std::vector<double> NDArray::toFloat64List() const {
  std::vector<double> out(count_);
  visitType(dtype_, [&](auto t) {
    using T = decltype(t);
    const auto* in = data<typename T::type>();
    for (size_t i = 0; i < count_; ++i) out[i] = toDouble<T>(in[i]);
  });
  return out;
}

std::string NDArray::toString() const {
  return "NDArray(" + std::string(dtype_.npName()) + ", " + shapeText(shape_) + ")";
}

// The layout is 1 sign bit, 5 exponent bits and 10 fraction bits. Every half is exact as a double,
// though a NaN loses its sign and payload.
double halfToDouble(uint16_t bits) {
  const double sign = (bits & 0x8000) ? -1.0 : 1.0;
  const int e = (bits >> 10) & 0x1F;
  const int m = bits & 0x3FF;
  // Zeros and subnormals have no implicit leading bit. Multiplying by the sign keeps negative
  // zero.
  if (e == 0) return sign * std::ldexp(m, -24);
  if (e == 31)
    return m ? std::numeric_limits<double>::quiet_NaN()
             : sign * std::numeric_limits<double>::infinity();
  // The 1024 is the implicit leading bit. For 0x3C00, e is 15 and m is 0, giving 1024 * 2^-10 = 1.
  return sign * std::ldexp(1024 + m, e - 25);
}

namespace {

// m >> shift, rounded half to even on the dropped bits (1 <= shift <= 63).
uint64_t shiftRoundEven(uint64_t m, int shift) {
  const uint64_t q = m >> shift;
  const uint64_t rest = m & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  // Ties go to the even neighbour: with shift 2, 6 is 1.5 and becomes 2, while 2 is 0.5 and
  // becomes 0.
  return (rest > half || (rest == half && (q & 1))) ? q + 1 : q;
}

}  // namespace

uint16_t doubleToHalf(double x) {
  const auto b = std::bit_cast<uint64_t>(x);
  const auto sign = static_cast<uint16_t>((b >> 48) & 0x8000);
  const int field = static_cast<int>((b >> 52) & 0x7FF);
  const uint64_t fraction = b & ((uint64_t{1} << 52) - 1);
  // Every NaN becomes the same quiet NaN apart from its sign; infinity stays infinity.
  if (field == 0x7FF) return sign | (fraction ? 0x7E00 : 0x7C00);
  // Zeros and subnormal doubles are far below half the smallest half subnormal.
  if (field == 0) return sign;
  const int e = field - 1023;
  const uint64_t m = fraction | (uint64_t{1} << 52);
  if (e > 15) return sign | 0x7C00;
  if (e >= -14) {
    // Dropping 42 of the 52 fraction bits leaves 11 bits, the leading one included, so q lies
    // between 1024 and 2048.
    uint64_t q = shiftRoundEven(m, 42);
    int halfField = e + 15;
    // Rounding carried into a new bit, so the value is the next power of two: the exponent goes up
    // and the fraction becomes zero.
    if (q == 2048) {
      ++halfField;
      q = 1024;
    }
    // The carry can also pass the largest half: 65520 lies midway between 65504 and 65536, rounds
    // to the even side and becomes infinity.
    if (halfField >= 31) return sign | 0x7C00;
    return static_cast<uint16_t>(sign | (halfField << 10) | (q & 0x3FF));
  }
  // These values round to zero anyway. Returning here keeps the shift below at 63 or less, the
  // most shiftRoundEven accepts; e = -35 gives exactly 63.
  if (e < -35) return sign;
  // A result of 0x400 is the smallest normal half, which is its correct encoding.
  return static_cast<uint16_t>(sign | shiftRoundEven(m, 1051 - field));
}

// Rounds to float32 precision: 0.1 comes back as about 0.10000000149.
double f32(double x) {
  return static_cast<double>(static_cast<float>(x));
}

// A new name is appended and its position recorded. An existing name gets the new array but keeps
// its old place in the order.
void ArrayMap::set(const std::string& name, NDArray array) {
  auto [it, added] = positions_.try_emplace(name, entries_.size());
  if (added)
    entries_.emplace_back(name, std::move(array));
  else
    entries_[it->second].second = std::move(array);
}

// Returns null for an unknown name. The pointer leads into entries_, so use it before the next
// call to set, which can replace the array or move the entries.
const NDArray* ArrayMap::find(std::string_view name) const {
  auto it = positions_.find(std::string(name));
  return it == positions_.end() ? nullptr : &entries_[it->second].second;
}

const NDArray& ArrayMap::at(std::string_view name) const {
  if (const NDArray* a = find(name)) return *a;
  throw std::out_of_range("no array named " + std::string(name));
}

}  // namespace zentrik
