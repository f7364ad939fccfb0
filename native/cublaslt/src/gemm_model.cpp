#include "gemm_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "checks.h"
#include "native_files.h"

namespace zk {
namespace {

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

// A shape item truncated toward zero to int32; 0 (which fails the dimension check) for a
// non-number or a value outside the range.
int32_t dimension(const JsonValue& item) {
  if (item.kind != JsonKind::number || !std::isfinite(item.number)) return 0;
  const double value = std::trunc(item.number);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(value);
}

// a·b in 64 bits; false when it does not fit.
bool multiply(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

std::vector<float> read_scales(const JsonValue& header, const char* key, size_t expected) {
  const JsonValue* value = find_member(header, key);
  const size_t count =
      value != nullptr && value->kind == JsonKind::array ? value->elements.size() : 0;
  if (count != expected) fail(std::string("gemm: bad ") + key);
  std::vector<float> scales;
  scales.reserve(count);
  for (const JsonValue& item : value->elements) {
    if (item.kind != JsonKind::number) fail(std::string("gemm: bad ") + key);
    scales.push_back(static_cast<float>(item.number));
  }
  return scales;
}

GemmHeader parse_gemm_header(const std::vector<uint8_t>& file, int32_t precision,
                             const std::string& precision_name) {
  const auto newline = std::find(file.begin(), file.end(), uint8_t{'\n'});
  if (newline == file.end()) fail("gemm: no header");
  const std::string text(file.begin(), newline);
  // The reader takes NUL-terminated texts: a NUL inside the line would hide what follows it.
  if (text.find('\0') != std::string::npos) fail("gemm: bad header");
  bool ok = false;
  const JsonValue header = parse_json(text.c_str(), &ok);
  if (!ok) fail("gemm: bad header");

  GemmHeader h;
  const JsonValue* shape = find_member(header, "shape");
  if (shape == nullptr || shape->kind != JsonKind::array || shape->elements.size() != 3)
    fail("gemm: bad shape");
  h.m = dimension(shape->elements[0]);
  h.k = dimension(shape->elements[1]);
  h.layers = dimension(shape->elements[2]);
  if (member_text(header, "label", "") != precision_name)
    fail("gemm: label is not " + precision_name);
  if (h.m < 1 || h.k < 1 || h.layers < 1) fail("gemm: bad shape");

  const uint64_t e = element_bytes(precision);
  const auto m = static_cast<uint64_t>(h.m);
  const auto k = static_cast<uint64_t>(h.k);
  const auto layers = static_cast<uint64_t>(h.layers);
  const JsonValue* offset = find_member(header, "data_offset");
  if (offset == nullptr || offset->kind != JsonKind::number || !(offset->number >= 1) ||
      !(offset->number < 18446744073709551616.0))
    fail("gemm: bad size");
  h.data_offset = static_cast<uint64_t>(offset->number);
  // Every size the session forms later: the weights (L·K·K·e and their end), one activation in
  // the device format (M·K·e), the float32 tensors of the interface (M·K·4), fp8's 16-bit C
  // matrix (M·K·2) and its scale records (12·L). Each must fit in a signed 64-bit count.
  uint64_t kk = 0, block = 0, weights = 0, end = 0, mk = 0, floats = 0, records = 0;
  if (!multiply(k, k, kk) || !multiply(kk, e, block) || !multiply(block, layers, weights) ||
      __builtin_add_overflow(h.data_offset, weights, &end) || !multiply(m, k, mk) ||
      !multiply(mk, 4, floats) || floats > kInt64Max || end > kInt64Max ||
      !multiply(layers, 12, records))
    fail("gemm: bad size");
  if (end != file.size()) fail("gemm: bad size");
  h.act_bytes = mk * e;
  if (precision == kFp8 || precision == kA8w8) {
    h.x_scales = read_scales(header, "x_scales", layers + 1);
    h.w_scales = read_scales(header, "w_scales", layers);
  }
  return h;
}

std::vector<uint8_t> read_whole_file(const std::string& path) {
  // A pack file: a link is followed (the pack's verification saw it resolve inside the pack),
  // but only a regular file is read, so a pipe, device or folder at the path fails at once.
  const int fd = open_regular_file(path, FileLinks::follow);
  if (fd < 0) fail("cannot read " + path);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) fail("cannot read " + path);
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("short read: " + path);
    done += static_cast<size_t>(n);
  }
  return bytes;
}

CUdeviceptr device_alloc(CublasLtSession& session, uint64_t bytes) {
  CUdeviceptr address = 0;
  check_cuda(*session.driver, session.driver->cuMemAlloc_v2(&address, bytes), "device memory");
  return address;
}

void load_gemm_model(CublasLtSession& s, const JsonValue& variant) {
  const std::vector<uint8_t> file = read_whole_file(member_text(variant, "path", ""));
  GemmHeader h = parse_gemm_header(file, s.precision, s.precision_name);
  s.m = h.m;
  s.k = h.k;
  s.layers = h.layers;
  s.act_bytes = h.act_bytes;
  s.x_scales = std::move(h.x_scales);
  s.w_scales = std::move(h.w_scales);

  const CudaDriverApi& d = *s.driver;
  check_cuda(d, d.cuStreamCreate(&s.stream, 0), "stream");
  s.act[0] = device_alloc(s, s.act_bytes);
  s.act[1] = device_alloc(s, s.act_bytes);
  const auto mk = static_cast<uint64_t>(s.m) * static_cast<uint64_t>(s.k);
  const auto layers = static_cast<size_t>(s.layers);
  if (s.precision == kFp8) {
    s.c16 = device_alloc(s, mk * 2);
    s.scales_dev = device_alloc(s, 12 * static_cast<uint64_t>(layers));
    std::vector<float> records;
    records.reserve(3 * layers);
    for (size_t i = 0; i < layers; ++i) {
      records.push_back(s.x_scales[i]);
      records.push_back(s.w_scales[i]);
      records.push_back(1.0f / s.x_scales[i + 1]);
    }
    check_cuda(d,
               d.cuMemcpyHtoDAsync_v2(s.scales_dev, records.data(), records.size() * sizeof(float),
                                      s.stream),
               "upload scales");
    check_cuda(d, d.cuStreamSynchronize(s.stream), "sync");
  }
  const uint64_t block =
      static_cast<uint64_t>(s.k) * static_cast<uint64_t>(s.k) * element_bytes(s.precision);
  s.weights.reserve(layers);
  for (size_t i = 0; i < layers; ++i) s.weights.push_back(device_alloc(s, block));
  s.host_weights.assign(file.begin() + static_cast<std::ptrdiff_t>(h.data_offset), file.end());
}

}  // namespace zk
