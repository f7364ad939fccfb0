// The test library's matrix multiplication against NumPy: for each precision's types, orders,
// transposes, the ReLU epilogue, fp8's scale pointers and a8w8's alpha, NumPy makes the operands
// and the expected bytes of D, and the test library, called through its cuBLASLt entry points on
// its own device memory, must produce exactly those bytes.
#include <gtest/gtest.h>

#include <cublasLt.h>
#include <cuda.h>
#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "cublaslt_test_support.h"
#include "nvidia_api.h"
#include "test_support.h"

namespace zk {
namespace {

using nlohmann::json;

// Writes one JSON case per line: the call's settings, then A, B, C and the expected D, each with
// its layout and bytes in hexadecimal.
constexpr const char* kOracle = R"PY(
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1] + "/tools/pack")
from zkpack.numfmt import float_to_fp8_e4m3, fp8_e4m3_to_float, round_bf16, bf16_to_float, round_tf32

F16, BF16, F32, E4M3, I8 = 2, 14, 0, 28, 3
rng = np.random.default_rng(7)

def encode(v, t):
    v = np.asarray(v, np.float64)
    if t == F16: return v.astype(np.float32).astype("<f2").tobytes()
    if t == BF16: return round_bf16(v.astype(np.float32)).astype("<u2").tobytes()
    if t == F32: return v.astype("<f4").tobytes()
    if t == E4M3: return float_to_fp8_e4m3(v.astype(np.float32)).tobytes()
    return np.clip(np.rint(v), -128, 127).astype(np.int8).tobytes()

def layout(values, t, order, pad):
    rows, cols = values.shape
    ld = (rows if order == 0 else cols) + pad
    extent = (cols - 1) * ld + rows if order == 0 else (rows - 1) * ld + cols
    flat = np.zeros(extent)
    for r in range(rows):
        for c in range(cols):
            flat[r + c * ld if order == 0 else r * ld + c] = values[r, c]
    return {"type": t, "rows": rows, "cols": cols, "ld": ld, "order": order,
            "hex": encode(flat, t).hex()}

def grid(shape, t):
    if t == I8: return rng.integers(-8, 9, shape).astype(np.float64)
    if t == F32: return rng.integers(-64, 65, shape) / 32.0 + rng.integers(0, 8, shape) * 2.0**-14
    return rng.integers(-8, 9, shape) / 4.0

def case(name, ab, c_type, d_type, compute, scale, m, n, k, transa, transb, orders, relu,
         alpha=1.0, beta=0.0, scales=None, pad=0):
    opa, opb = grid((m, k), ab), grid((k, n), ab)
    cval = grid((m, n), c_type) if beta else np.zeros((m, n))
    a = opa.T if transa else opa
    b = opb.T if transb else opb
    x, y = opa, opb
    if compute == 77:
        x = round_tf32(x.astype(np.float32)).astype(np.float64)
        y = round_tf32(y.astype(np.float32)).astype(np.float64)
    sa, sb, sd = scales or (1.0, 1.0, 1.0)
    if scales:
        sa, sb, sd = [float(np.float32(s)) for s in scales]
    al = float(np.float16(alpha)) if scale == F16 else float(np.float32(alpha))
    v = al * sa * sb * (x @ y) + beta * cval
    if relu: v = np.maximum(v, 0.0)
    v = v * sd
    if d_type in (F16, BF16, E4M3): v = v.astype(np.float32).astype(np.float64)
    print(json.dumps({"name": name, "compute": compute, "scale": scale, "transa": transa,
                      "transb": transb, "relu": relu, "alpha": alpha, "beta": beta,
                      "scales": scales, "a": layout(a, ab, orders[0], pad),
                      "b": layout(b, ab, orders[1], 0), "c": layout(cval, c_type, orders[2], 0),
                      "d": layout(v, d_type, orders[2], 0)}))

case("fp16 nn-row", F16, F16, F16, 64, F16, 5, 6, 7, 0, 0, (1, 1, 1), False)
case("fp16 tn-swap with relu", F16, F16, F16, 64, F16, 6, 5, 6, 1, 0, (0, 0, 0), True)
case("fp16 with C and alpha", F16, F16, F16, 64, F16, 4, 4, 3, 0, 0, (0, 0, 0), False, 0.5, 1.0)
case("bf16 tn-mixed", BF16, BF16, BF16, 68, F32, 4, 6, 5, 1, 0, (0, 1, 1), True)
case("tf32 rounds its inputs", F32, F32, F32, 77, F32, 3, 4, 5, 0, 0, (1, 1, 1), False)
case("fp32 keeps them", F32, F32, F32, 68, F32, 3, 4, 5, 0, 1, (1, 1, 1), False)
case("fp8 with scale pointers", E4M3, F16, E4M3, 68, F32, 4, 5, 6, 1, 0, (0, 0, 0), True,
     scales=[0.5, 0.25, 1.0 / 0.375])
case("a8w8 with alpha", I8, I8, I8, 72, F32, 5, 4, 6, 1, 0, (0, 1, 1), True, 0.0625)
case("a8w8 saturates", I8, I8, I8, 72, F32, 3, 3, 8, 0, 0, (1, 1, 1), False, 4.0)
case("a padded leading dimension", F16, F16, F16, 64, F16, 3, 4, 2, 0, 0, (0, 0, 0), False, pad=3)
)PY";

// Casts the address dlsym finds to the function type F that the caller names. F must match the
// exported function's real signature, because neither the compiler nor dlsym can check it, and a
// name the module does not export comes back as a null pointer.
template <typename F>
F bound(void* module, const char* name) {
  return reinterpret_cast<F>(dlsym(module, name));
}

// Turns two hexadecimal digits at a time into one byte, so "003c" gives 0x00 and 0x3c, the
// little-endian bytes of the fp16 value 1.0. Testing i + 1 rather than subtracting from the size
// keeps an empty text from wrapping the unsigned bound, and a single digit left over at the end is
// dropped.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The inverse of from_hex. The digits are lower case because the result is compared as text with
// what Python's bytes.hex() printed, which is lower case too: 0xA5 must become "a5".
std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Gives a test its own load of the test library, with a current context, a stream, a cuBLASLt
// handle and a list of device buffers. SetUp builds them in the order in which they depend on each
// other, and TearDown releases buffers, handle and stream before it closes the library that holds
// their code.
class FakeMatmul : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(testing::fake_library().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    // The library takes its settings as JSON text. This goes through dlsym directly since
    // zkfake_configure is no driver or cuBLASLt entry point, and it comes before the first call
    // through either table.
    bound<void (*)(const char*)>(module_, "zkfake_configure")("{}");
    // One module exports both interfaces, so the same handle fills the driver table and the
    // cuBLASLt table.
    resolve_driver_table(module_, d_);
    resolve_cublaslt_table(module_, lt_);
    ASSERT_EQ(d_.cuDevicePrimaryCtxRetain(&context_, 0), CUDA_SUCCESS);
    // CUDA works on the calling thread's current context, so the context must be set before the
    // stream and, later, the buffers are created.
    ASSERT_EQ(d_.cuCtxSetCurrent(context_), CUDA_SUCCESS);
    ASSERT_EQ(d_.cuStreamCreate(&stream_, 0), CUDA_SUCCESS);
    ASSERT_EQ(lt_.cublasLtCreate(&handle_), CUBLAS_STATUS_SUCCESS);
  }
  // GoogleTest runs this even when an ASSERT in SetUp stopped it halfway, which is why the handle,
  // stream and module are compared with null first. In that case buffers_ is still empty, so the
  // loop makes no call through a table that was never filled.
  void TearDown() override {
    for (CUdeviceptr p : buffers_) d_.cuMemFree_v2(p);
    if (handle_ != nullptr) lt_.cublasLtDestroy(handle_);
    if (stream_ != nullptr) d_.cuStreamDestroy_v2(stream_);
    // Closing comes last: the function pointers in d_ and lt_ point into this module and are dead
    // afterwards.
    if (module_ != nullptr) dlclose(module_);
  }

  // Puts the bytes into a new device buffer of exactly their size, with no rounding up, and notes
  // the address for TearDown. The exact size matters to the check with a short D, which relies on
  // the buffer ending where its data ends. The checks are EXPECT and not ASSERT because a fatal
  // assertion can only be used in a function that returns void.
  CUdeviceptr upload(const std::string& bytes) {
    CUdeviceptr p = 0;
    EXPECT_EQ(d_.cuMemAlloc_v2(&p, bytes.size()), CUDA_SUCCESS);
    buffers_.push_back(p);
    // The copy is queued on the stream that later runs the multiplication, so the operands are in
    // place before it starts.
    EXPECT_EQ(d_.cuMemcpyHtoDAsync_v2(p, bytes.data(), bytes.size(), stream_), CUDA_SUCCESS);
    return p;
  }

  // Builds a cuBLASLt layout from one matrix object of the script's output. The type and order
  // numbers are passed on as they stand, so the constants in the script must equal the cuBLASLt
  // and CUDA enum values. The caller owns the layout and must destroy it.
  cublasLtMatrixLayout_t layout(const json& m) {
    cublasLtMatrixLayout_t l = nullptr;
    EXPECT_EQ(lt_.cublasLtMatrixLayoutCreate(&l, static_cast<cudaDataType>(m.at("type").get<int>()),
                                             m.at("rows"), m.at("cols"), m.at("ld")),
              CUBLAS_STATUS_SUCCESS);
    // Order is an attribute and not an argument of the create call, so it has to be set
    // separately. It needs a 32-bit variable of its own, as the call takes an address and a size
    // of 4 bytes.
    const int32_t order = m.at("order");
    EXPECT_EQ(lt_.cublasLtMatrixLayoutSetAttribute(l, CUBLASLT_MATRIX_LAYOUT_ORDER, &order, 4),
              CUBLAS_STATUS_SUCCESS);
    return l;
  }

  void* module_ = nullptr;
  CudaDriverApi d_;
  CublasLtApi lt_;
  CUcontext context_ = nullptr;
  CUstream stream_ = nullptr;
  cublasLtHandle_t handle_ = nullptr;
  // Addresses handed out by upload, freed in TearDown. A buffer that a test allocates by calling
  // cuMemAlloc_v2 itself is not listed here and must be freed by that test.
  std::vector<CUdeviceptr> buffers_;
};

TEST_F(FakeMatmul, ComputesWhatNumPyComputes) {
  ZK_REQUIRE_PYTHON();
  // The script runs as program text, so there is no command line to carry the source folder. The
  // line put in front sets sys.argv by hand, and the script then finds the number format helpers
  // under sys.argv[1].
  const std::string out = zentrik::testing::runPython(std::string("import sys; sys.argv = ['', '") +
                                                      ZENTRIK_SOURCE_DIR + "']\n" + kOracle);
  std::istringstream lines(out);
  int cases = 0;
  // The script prints one JSON object per line, so each line can be parsed by itself and stands
  // for one complete multiplication.
  for (std::string line; std::getline(lines, line);) {
    const json c = json::parse(line);
    const std::string name = c.at("name");
    const int32_t scale_type = c.at("scale");
    cublasLtMatmulDesc_t desc = nullptr;
    ASSERT_EQ(lt_.cublasLtMatmulDescCreate(
                  &desc, static_cast<cublasComputeType_t>(c.at("compute").get<int>()),
                  static_cast<cudaDataType_t>(scale_type)),
              CUBLAS_STATUS_SUCCESS);
    // The script stores a transposed operand already flipped, so applying the operation restores
    // it. In "fp16 tn-swap with relu", m is 6 and k is 6, n is 5: B stays k by n, while A is
    // stored as k by m and op(A) is m by k again.
    const int32_t transa = c.at("transa").get<int>() ? CUBLAS_OP_T : CUBLAS_OP_N;
    const int32_t transb = c.at("transb").get<int>() ? CUBLAS_OP_T : CUBLAS_OP_N;
    EXPECT_EQ(lt_.cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSA, &transa, 4), 0);
    EXPECT_EQ(lt_.cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSB, &transb, 4), 0);
    if (c.at("relu").get<bool>()) {
      const uint32_t epilogue = CUBLASLT_EPILOGUE_RELU;
      EXPECT_EQ(
          lt_.cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, 4), 0);
    }
    if (!c.at("scales").is_null()) {
      const std::vector<float> s = c.at("scales").get<std::vector<float>>();
      // The three floats for A, B and D share one 12-byte device buffer. In the fp8 case they are
      // 0.5, 0.25 and 1/0.375, so D becomes max(0, 0.125 · A·B) · 2.667, about a third of the
      // product where that is positive.
      const CUdeviceptr record = upload(std::string(reinterpret_cast<const char*>(s.data()), 12));
      // The attributes hold device addresses, not values, and are set as 8-byte integers. Since a
      // float takes 4 bytes, B's scale lies at offset 4 and D's at offset 8.
      const uint64_t a = record, b = record + 4, dd = record + 8;
      EXPECT_EQ(
          lt_.cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, &a, 8), 0);
      EXPECT_EQ(
          lt_.cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, &b, 8), 0);
      EXPECT_EQ(
          lt_.cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_D_SCALE_POINTER, &dd, 8),
          0);
    }
    // alpha and beta in the scale type: a half for CUBLAS_COMPUTE_16F's CUDA_R_16F.
    float alpha32 = c.at("alpha"), beta32 = c.at("beta");
    // Bit patterns of half precision: 0x3800 is 0.5 and 0x3c00 is 1.0. They cover the alpha of 0.5
    // or 1 and the beta of 0 or 1 that the cases with an fp16 scale type use. A new such case with
    // another value needs its own pattern here.
    uint16_t alpha16 = alpha32 == 0.5f ? 0x3800 : 0x3c00, beta16 = beta32 != 0 ? 0x3c00 : 0;
    // The call takes untyped pointers and reads them in the descriptor's scale type, so a pointer
    // to a float would be misread when that type is CUDA_R_16F.
    const void* alpha = scale_type == CUDA_R_16F ? static_cast<const void*>(&alpha16) : &alpha32;
    const void* beta = scale_type == CUDA_R_16F ? static_cast<const void*>(&beta16) : &beta32;

    // C gets a layout and a buffer even where beta is 0; the script then sends a matrix of zeros
    // for it.
    cublasLtMatrixLayout_t la = layout(c.at("a")), lb = layout(c.at("b")), lc = layout(c.at("c")),
                           ld = layout(c.at("d"));
    const CUdeviceptr a = upload(from_hex(c.at("a").at("hex")));
    const CUdeviceptr b = upload(from_hex(c.at("b").at("hex")));
    const CUdeviceptr cm = upload(from_hex(c.at("c").at("hex")));
    // Kept as text, two digits per byte, which is why the byte counts below are half its length.
    const std::string expected = c.at("d").at("hex");
    // D starts out as 0x55 bytes instead of zeros. ReLU makes many expected results zero, and a
    // call that left them unwritten would go unnoticed in a zeroed buffer. D has no padding
    // between its rows or columns, so no filler byte should survive.
    const CUdeviceptr d = upload(std::string(expected.size() / 2, '\x55'));
    cublasLtMatmulPreference_t pref = nullptr;
    ASSERT_EQ(lt_.cublasLtMatmulPreferenceCreate(&pref), 0);
    cublasLtMatmulHeuristicResult_t results[4];
    int returned = 0;
    // Asks for four candidates and expects all four. The third is used below, and its
    // configuration id must be 2, which shows that a candidate's id follows its position and that
    // a choice other than the first one works.
    ASSERT_EQ(lt_.cublasLtMatmulAlgoGetHeuristic(handle_, desc, la, lb, lc, ld, pref, 4, results,
                                                 &returned),
              0);
    EXPECT_EQ(returned, 4);
    int32_t id = -1;
    size_t written = 0;
    EXPECT_EQ(lt_.cublasLtMatmulAlgoConfigGetAttribute(&results[2].algo, CUBLASLT_ALGO_CONFIG_ID,
                                                       &id, 4, &written),
              0);
    EXPECT_EQ(id, 2);
    // Runs with the chosen algorithm and no workspace: the pointer is null and its size 0.
    EXPECT_EQ(
        lt_.cublasLtMatmul(handle_, desc, alpha, reinterpret_cast<void*>(a), la,
                           reinterpret_cast<void*>(b), lb, beta, reinterpret_cast<void*>(cm), lc,
                           reinterpret_cast<void*>(d), ld, &results[2].algo, nullptr, 0, stream_),
        CUBLAS_STATUS_SUCCESS)
        << name;
    // The copy back is queued on the same stream, behind the multiplication.
    std::vector<uint8_t> result(expected.size() / 2);
    EXPECT_EQ(d_.cuMemcpyDtoHAsync_v2(result.data(), d, result.size(), stream_), CUDA_SUCCESS);
    // Compared byte for byte with no tolerance, so rounding and saturation must agree with NumPy
    // exactly. Comparing hexadecimal text makes a failure readable.
    EXPECT_EQ(to_hex(result.data(), result.size()), expected) << name;

    // A D that ends one byte inside its buffer's end is refused.
    const CUdeviceptr short_d = upload(std::string(expected.size() / 2 - 1, '\0'));
    EXPECT_EQ(
        lt_.cublasLtMatmul(handle_, desc, alpha, reinterpret_cast<void*>(a), la,
                           reinterpret_cast<void*>(b), lb, beta, reinterpret_cast<void*>(cm), lc,
                           reinterpret_cast<void*>(short_d), ld, nullptr, nullptr, 0, stream_),
        CUBLAS_STATUS_EXECUTION_FAILED)
        << name;
    // Layouts, descriptor and preference are released per case, whereas the device buffers pile up
    // in buffers_ until TearDown.
    for (cublasLtMatrixLayout_t l : {la, lb, lc, ld}) lt_.cublasLtMatrixLayoutDestroy(l);
    lt_.cublasLtMatmulDescDestroy(desc);
    lt_.cublasLtMatmulPreferenceDestroy(pref);
    ++cases;
  }
  // Without this count the test would pass when the script printed nothing. It must change
  // together with the list of cases in the script.
  EXPECT_EQ(cases, 10);
}

// Every transfer must lie wholly inside one live allocation, and the library's allocation count
// must follow allocating and freeing. The count of 1 below holds because SetUp allocates no device
// buffer.
TEST_F(FakeMatmul, DeviceMemoryIsCheckedAndCounted) {
  CUdeviceptr p = 0;
  ASSERT_EQ(d_.cuMemAlloc_v2(&p, 16), CUDA_SUCCESS);
  // One byte longer than the allocation, so that the 17-byte read further down has room on the
  // host and only the device side is out of range.
  char host[17] = {};
  EXPECT_EQ(d_.cuMemcpyHtoDAsync_v2(p, host, 16, stream_), CUDA_SUCCESS);
  // Starts inside the allocation but would end at byte 17 of 16.
  EXPECT_EQ(d_.cuMemcpyHtoDAsync_v2(p + 1, host, 16, stream_), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(d_.cuMemcpyDtoHAsync_v2(host, p, 17, stream_), CUDA_ERROR_INVALID_VALUE);
  // An address in the middle is accepted as long as the range stays inside: 8 + 8 ends exactly at
  // 16.
  EXPECT_EQ(d_.cuMemcpyDtoHAsync_v2(host, p + 8, 8, stream_), CUDA_SUCCESS);
  char counts[1024] = {};
  bound<int32_t (*)(char*, int32_t)>(module_, "zkfake_counts")(counts, sizeof counts);
  EXPECT_EQ(json::parse(counts).at("allocations"), 1);
  EXPECT_EQ(d_.cuMemFree_v2(p), CUDA_SUCCESS);
  // A second free of the same address is refused, and the count read next is 0, so the failed call
  // did not lower it again.
  EXPECT_EQ(d_.cuMemFree_v2(p), CUDA_ERROR_INVALID_VALUE);
  bound<int32_t (*)(char*, int32_t)>(module_, "zkfake_counts")(counts, sizeof counts);
  EXPECT_EQ(json::parse(counts).at("allocations"), 0);
}

}  // namespace
}  // namespace zk
