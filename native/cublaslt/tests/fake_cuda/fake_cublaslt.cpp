// The cuBLASLt entry points of the test library: counted handles, descriptors, layouts and
// preferences, a heuristic over the configured algorithms and the CPU multiplication of
// fake_matmul. Left out entirely in the variant built without cuBLASLt.
#if !ZKFAKE_NO_CUBLASLT
#include <cublasLt.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fake_matmul.h"
#include "fake_state.h"

// Completes the struct that the cuBLASLt header only declares. The id is the number of live
// handles at creation, so it can repeat once handles have been destroyed.
struct cublasLtContext {
  int64_t id;
};

namespace {

using zkfake::State;

// The two tags tell descriptors and layouts apart behind their opaque pointers, so they must
// differ. kAlgoMark fills only the top 16 bits of an algorithm's first word and leaves the low 32
// bits free for the algorithm id.
constexpr uint32_t kDescMagic = 0x7a6b6465;
constexpr uint32_t kLayoutMagic = 0x7a6b6c61;
constexpr uint64_t kAlgoMark = 0x5a4b000000000000ull;

// What sits behind a cublasLtMatmulDesc_t. The scales are device addresses, not values: they are
// read when cublasLtMatmul runs, and address 0 stands for a scale of 1.
struct FakeDesc {
  uint32_t magic = kDescMagic;
  int32_t compute = 0;
  int32_t scale_type = 0;
  int32_t transa = 0;
  int32_t transb = 0;
  uint32_t epilogue = CUBLASLT_EPILOGUE_DEFAULT;
  uint64_t a_scale = 0;
  uint64_t b_scale = 0;
  uint64_t d_scale = 0;
};

// Holds the shape, type and order of a matrix but no data. cublasLtMatmul copies the matrix and
// sets the data pointer in the copy, so one layout can serve several buffers.
struct FakeLayout {
  uint32_t magic = kLayoutMagic;
  zkfake::Matrix matrix;
};

// With the initial limit of 0, the heuristic offers only algorithms that need no workspace until
// the attribute is set.
struct FakePreference {
  uint64_t max_workspace = 0;
};

// Opens an entry point: it declares `s` and `guard` in the caller's scope, so the lock is held
// until the function returns. An injected failure returns before arguments are looked at or counts
// change. The guard is a unique_lock because cublasLtMatmul releases it early.
#define ZKFAKE_ENTER(name)                                   \
  State& s = zkfake::state();                                \
  std::unique_lock<std::mutex> guard(s.lock);                \
  if (int32_t code = zkfake::injected(s, name); code != 0) { \
    return static_cast<cublasStatus_t>(code);                \
  }

// Gives null for a null pointer or a foreign tag, so a layout passed as a descriptor is refused.
// The pointer must still refer to readable memory, since the tag is read through it.
FakeDesc* desc_of(cublasLtMatmulDesc_t d) {
  auto* desc = reinterpret_cast<FakeDesc*>(d);
  return desc != nullptr && desc->magic == kDescMagic ? desc : nullptr;
}

FakeLayout* layout_of(cublasLtMatrixLayout_t l) {
  auto* layout = reinterpret_cast<FakeLayout*>(l);
  return layout != nullptr && layout->magic == kLayoutMagic ? layout : nullptr;
}

// Copies an attribute value only when its size is exactly that of T, and leaves `out` untouched
// otherwise. memcpy is used because the caller's buffer need not be aligned for T.
template <typename T>
bool take(const void* buf, size_t size, T& out) {
  if (buf == nullptr || size != sizeof(T)) return false;
  std::memcpy(&out, buf, sizeof(T));
  return true;
}

// A host scalar of the descriptor's scale type.
double scalar(const void* p, int32_t scale_type) {
  if (scale_type == CUDA_R_16F) {
    // Wrapping the pointer in a 1 by 1 matrix lets read_element do the half-precision conversion.
    // The const_cast is needed only because Matrix holds a non-const pointer. Every other scale
    // type is read as a float.
    zkfake::Matrix one{CUDA_R_16F, 1, 1, 1, 0, const_cast<void*>(p)};
    return zkfake::read_element(one, 0, 0);
  }
  return *static_cast<const float*>(p);
}

// A device float that a scale pointer names; false when it is not in device memory.
bool device_scale(const State& s, uint64_t address, double& out) {
  if (address == 0) {
    out = 1;
    return true;
  }
  // The range is checked before the address is dereferenced, so a bad scale pointer becomes an
  // error status instead of a crash. The direct read works because the test library's device
  // memory is reachable from the CPU.
  if (!zkfake::in_device_memory(s, address, 4)) return false;
  out = *reinterpret_cast<const float*>(address);
  return true;
}

bool matrix_in_memory(const State& s, const zkfake::Matrix& m, const void* data) {
  // The extent counts elements and is turned into bytes for the range check: 12 elements of two
  // bytes need 24 bytes. An extent of 0 counts as not in memory.
  const uint64_t extent = zkfake::layout_extent(m);
  return extent != 0 && zkfake::in_device_memory(s, reinterpret_cast<uintptr_t>(data),
                                                 extent * zkfake::element_size(m.type));
}

}  // namespace

extern "C" {

cublasStatus_t cublasLtCreate(cublasLtHandle_t* handle) {
  ZKFAKE_ENTER("cublasLtCreate");
  *handle = new cublasLtContext{++s.counts.lt_handles};
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtDestroy(cublasLtHandle_t handle) {
  ZKFAKE_ENTER("cublasLtDestroy");
  // Handles carry no tag, so null is the only bad handle detected here.
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  --s.counts.lt_handles;
  return CUBLAS_STATUS_SUCCESS;
}

// Takes no lock and cannot be made to fail through the configuration. Callers must expect null for
// a status not listed.
const char* cublasLtGetStatusString(cublasStatus_t status) {
  switch (status) {
    case CUBLAS_STATUS_SUCCESS:
      return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED:
      return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED:
      return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE:
      return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_EXECUTION_FAILED:
      return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_NOT_SUPPORTED:
      return "CUBLAS_STATUS_NOT_SUPPORTED";
    default:
      return nullptr;
  }
}

// Locks by hand instead of using ZKFAKE_ENTER, because the return value is a version and has no
// room for an injected status.
size_t cublasLtGetVersion(void) {
  State& s = zkfake::state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.cublaslt_version;
}

cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* desc, cublasComputeType_t compute,
                                        cudaDataType_t scale_type) {
  ZKFAKE_ENTER("cublasLtMatmulDescCreate");
  auto* d = new FakeDesc;
  d->compute = compute;
  d->scale_type = scale_type;
  *desc = reinterpret_cast<cublasLtMatmulDesc_t>(d);
  // The count rises here and falls in cublasLtMatmulDescDestroy, so a value above zero at the end
  // means that a descriptor is still alive.
  ++s.counts.descs;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t desc) {
  ZKFAKE_ENTER("cublasLtMatmulDescDestroy");
  FakeDesc* d = desc_of(desc);
  if (d == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  d->magic = 0;
  delete d;
  --s.counts.descs;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t desc,
                                              cublasLtMatmulDescAttributes_t attr, const void* buf,
                                              size_t size) {
  ZKFAKE_ENTER("cublasLtMatmulDescSetAttribute");
  FakeDesc* d = desc_of(desc);
  if (d == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // Starts as false so that an attribute without a case below is answered with
  // CUBLAS_STATUS_INVALID_VALUE.
  bool ok = false;
  switch (attr) {
    case CUBLASLT_MATMUL_DESC_TRANSA:
      ok = take(buf, size, d->transa);
      break;
    case CUBLASLT_MATMUL_DESC_TRANSB:
      ok = take(buf, size, d->transb);
      break;
    case CUBLASLT_MATMUL_DESC_EPILOGUE:
      ok = take(buf, size, d->epilogue) &&
           (d->epilogue == CUBLASLT_EPILOGUE_DEFAULT || d->epilogue == CUBLASLT_EPILOGUE_RELU);
      break;
    case CUBLASLT_MATMUL_DESC_A_SCALE_POINTER:
      // The buffer holds the device address of the scale, so its size must be 8. The address is
      // not checked until cublasLtMatmul reads the scale through device_scale.
      ok = take(buf, size, d->a_scale);
      break;
    case CUBLASLT_MATMUL_DESC_B_SCALE_POINTER:
      ok = take(buf, size, d->b_scale);
      break;
    case CUBLASLT_MATMUL_DESC_D_SCALE_POINTER:
      ok = take(buf, size, d->d_scale);
      break;
    default:
      break;
  }
  return ok ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE;
}

cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* layout, cudaDataType type,
                                          uint64_t rows, uint64_t cols, int64_t ld) {
  ZKFAKE_ENTER("cublasLtMatrixLayoutCreate");
  // Refused before the allocation, so a type of unknown size leaves no layout behind and the count
  // unchanged.
  if (zkfake::element_size(type) == 0) return CUBLAS_STATUS_NOT_SUPPORTED;
  auto* l = new FakeLayout;
  // The order starts as 0, which is CUBLASLT_ORDER_COL; row order has to be set through the
  // attribute. The data pointer stays null in the layout.
  l->matrix = zkfake::Matrix{type, rows, cols, ld, 0, nullptr};
  *layout = reinterpret_cast<cublasLtMatrixLayout_t>(l);
  ++s.counts.layouts;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t layout) {
  ZKFAKE_ENTER("cublasLtMatrixLayoutDestroy");
  FakeLayout* l = layout_of(layout);
  if (l == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  l->magic = 0;
  delete l;
  --s.counts.layouts;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t layout,
                                                cublasLtMatrixLayoutAttribute_t attr,
                                                const void* buf, size_t size) {
  ZKFAKE_ENTER("cublasLtMatrixLayoutSetAttribute");
  FakeLayout* l = layout_of(layout);
  if (l == nullptr || attr != CUBLASLT_MATRIX_LAYOUT_ORDER) return CUBLAS_STATUS_INVALID_VALUE;
  // Read into a local first, so that a rejected value does not alter the layout's order.
  int32_t order = 0;
  if (!take(buf, size, order) || (order != CUBLASLT_ORDER_COL && order != CUBLASLT_ORDER_ROW))
    return CUBLAS_STATUS_INVALID_VALUE;
  l->matrix.order = order;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  ZKFAKE_ENTER("cublasLtMatmulPreferenceCreate");
  *pref = reinterpret_cast<cublasLtMatmulPreference_t>(new FakePreference);
  ++s.counts.preferences;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  ZKFAKE_ENTER("cublasLtMatmulPreferenceDestroy");
  if (pref == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  delete reinterpret_cast<FakePreference*>(pref);
  --s.counts.preferences;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr,
                                                    const void* buf, size_t size) {
  ZKFAKE_ENTER("cublasLtMatmulPreferenceSetAttribute");
  auto* p = reinterpret_cast<FakePreference*>(pref);
  // Evaluated left to right: take writes the limit only after the pointer and the attribute have
  // passed.
  if (p == nullptr || attr != CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES ||
      !take(buf, size, p->max_workspace))
    return CUBLAS_STATUS_INVALID_VALUE;
  return CUBLAS_STATUS_SUCCESS;
}

// The configured algorithms whose workspace fits the preference, in their order.
cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc,
                                              cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                                              cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d,
                                              cublasLtMatmulPreference_t pref, int requested,
                                              cublasLtMatmulHeuristicResult_t results[],
                                              int* returned) {
  ZKFAKE_ENTER("cublasLtMatmulAlgoGetHeuristic");
  // On a bad argument neither `results` nor `returned` is written.
  if (handle == nullptr || desc_of(desc) == nullptr || layout_of(a) == nullptr ||
      layout_of(b) == nullptr || layout_of(c) == nullptr || layout_of(d) == nullptr ||
      pref == nullptr || requested <= 0 || results == nullptr || returned == nullptr)
    return CUBLAS_STATUS_INVALID_VALUE;
  // The configured status comes after the argument checks, so a malformed call still gets
  // CUBLAS_STATUS_INVALID_VALUE.
  if (s.heuristic_status != 0) return static_cast<cublasStatus_t>(s.heuristic_status);
  const uint64_t limit = reinterpret_cast<FakePreference*>(pref)->max_workspace;
  int count = 0;
  for (const zkfake::Algo& algo : s.algos) {
    // The request limits the results, not the algorithms looked at. With a limit of 100, two
    // requested and workspaces 0, 200, 50 and 10, the results are those with 0 and 50.
    if (count == requested) break;
    if (algo.workspace > limit) continue;
    cublasLtMatmulHeuristicResult_t& r = results[count++];
    std::memset(&r, 0, sizeof r);
    // The cast to uint32_t keeps a negative id from spreading its sign into the mark. Id 7 gives
    // 0x5a4b000000000007.
    r.algo.data[0] = kAlgoMark | static_cast<uint32_t>(algo.id);
    // Fills the other words with values that depend only on the id, so the same algorithm has the
    // same bytes at every call. For id 7, word 1 is 0x0707070707070708.
    for (int i = 1; i < 8; ++i)
      r.algo.data[i] = static_cast<uint64_t>(algo.id) * 0x0101010101010101ull + i;
    r.workspaceSize = algo.workspace;
    r.state = static_cast<cublasStatus_t>(algo.state);
    r.wavesCount = 1.0f;
  }
  *returned = count;
  // When nothing fits, `returned` has been set to 0 as well, so a caller can rely on either sign.
  return count == 0 ? CUBLAS_STATUS_NOT_SUPPORTED : CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulAlgoConfigGetAttribute(const cublasLtMatmulAlgo_t* algo,
                                                    cublasLtMatmulAlgoConfigAttributes_t attr,
                                                    void* buf, size_t size, size_t* written) {
  ZKFAKE_ENTER("cublasLtMatmulAlgoConfigGetAttribute");
  // The mark shows that the algorithm came from the heuristic above. A buffer larger than 4 bytes
  // is accepted, and only its first 4 are written.
  if (algo == nullptr || attr != CUBLASLT_ALGO_CONFIG_ID || buf == nullptr || size < 4 ||
      (algo->data[0] & 0xffff000000000000ull) != kAlgoMark)
    return CUBLAS_STATUS_INVALID_VALUE;
  const auto id = static_cast<int32_t>(algo->data[0] & 0xffffffffu);
  std::memcpy(buf, &id, 4);
  if (written != nullptr) *written = 4;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha,
                              const void* A, cublasLtMatrixLayout_t a_layout, const void* B,
                              cublasLtMatrixLayout_t b_layout, const void* beta, const void* C,
                              cublasLtMatrixLayout_t c_layout, void* D,
                              cublasLtMatrixLayout_t d_layout, const cublasLtMatmulAlgo_t* algo,
                              void* workspace, size_t workspace_bytes, cudaStream_t stream) {
  // Checks the arguments, picks an algorithm, checks that the matrices lie in device memory, and
  // multiplies on the CPU before returning. Malformed arguments give CUBLAS_STATUS_INVALID_VALUE;
  // matrices or scales outside device memory give CUBLAS_STATUS_EXECUTION_FAILED.
  ZKFAKE_ENTER("cublasLtMatmul");
  const FakeDesc* d = desc_of(desc);
  const FakeLayout* la = layout_of(a_layout);
  const FakeLayout* lb = layout_of(b_layout);
  const FakeLayout* lc = layout_of(c_layout);
  const FakeLayout* ld = layout_of(d_layout);
  // `lc` is left out of this check because C is optional.
  if (handle == nullptr || d == nullptr || la == nullptr || lb == nullptr || ld == nullptr ||
      alpha == nullptr || beta == nullptr || stream == nullptr)
    return CUBLAS_STATUS_INVALID_VALUE;
  // Without an algorithm argument the first configured one is used. If none is configured,
  // `chosen` stays null, and the call runs with no workspace, no delay and a gain of 1.
  const zkfake::Algo* chosen = s.algos.empty() ? nullptr : &s.algos.front();
  if (algo != nullptr) {
    if ((algo->data[0] & 0xffff000000000000ull) != kAlgoMark) return CUBLAS_STATUS_INVALID_VALUE;
    // Cleared first, so that an id no longer configured is refused instead of falling back to the
    // first algorithm. Should an id occur twice, the last entry wins.
    chosen = nullptr;
    for (const zkfake::Algo& candidate : s.algos)
      if (static_cast<uint32_t>(candidate.id) == (algo->data[0] & 0xffffffffu)) chosen = &candidate;
    if (chosen == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  }
  // The stated size and the actual memory are both checked, the latter for the bytes the algorithm
  // needs rather than for all that the caller claims.
  if (chosen != nullptr && chosen->workspace > 0 &&
      (workspace_bytes < chosen->workspace ||
       !zkfake::in_device_memory(s, reinterpret_cast<uintptr_t>(workspace), chosen->workspace)))
    return CUBLAS_STATUS_INVALID_VALUE;

  zkfake::Matrix ma = la->matrix, mb = lb->matrix, md = ld->matrix;
  ma.data = const_cast<void*>(A);
  mb.data = const_cast<void*>(B);
  md.data = D;
  zkfake::Matrix mc;
  const zkfake::Matrix* c_matrix = nullptr;
  // C takes part only when it has both a pointer and a valid layout; otherwise run_gemm receives a
  // null matrix.
  if (C != nullptr && lc != nullptr) {
    mc = lc->matrix;
    mc.data = const_cast<void*>(C);
    c_matrix = &mc;
    if (!matrix_in_memory(s, mc, C)) return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  if (!matrix_in_memory(s, ma, A) || !matrix_in_memory(s, mb, B) || !matrix_in_memory(s, md, D))
    return CUBLAS_STATUS_EXECUTION_FAILED;

  zkfake::GemmCall call;
  call.compute = d->compute;
  call.transa = d->transa != CUBLAS_OP_N;
  call.transb = d->transb != CUBLAS_OP_N;
  call.relu = d->epilogue == CUBLASLT_EPILOGUE_RELU;
  call.alpha = scalar(alpha, d->scale_type);
  call.beta = scalar(beta, d->scale_type);
  // The shape holds the transpose of A, the epilogue and the order of D. The algorithm's is_wrong
  // and is_slow decide from it whether this call gets a wrong result or a delay.
  const zkfake::CallShape shape{d->transa != CUBLAS_OP_N ? 1 : 0,
                                d->epilogue == CUBLASLT_EPILOGUE_RELU, ld->matrix.order};
  call.wrong = chosen != nullptr && chosen->is_wrong(shape);
  call.gain = chosen != nullptr ? chosen->gain : 1;
  if (!device_scale(s, d->a_scale, call.scale_a) || !device_scale(s, d->b_scale, call.scale_b) ||
      !device_scale(s, d->d_scale, call.scale_d))
    return CUBLAS_STATUS_EXECUTION_FAILED;
  if (!zkfake::run_gemm(call, ma, mb, c_matrix, md)) return CUBLAS_STATUS_INVALID_VALUE;
  // Reached only after run_gemm succeeds, so refused calls are not counted.
  ++s.counts.matmuls;
  // Worked out while the lock is held, because `chosen` points into the shared list of algorithms.
  const int64_t delay = chosen != nullptr && chosen->is_slow(shape) ? chosen->delay_us : 0;
  // Released before the sleep, so that a slow call does not hold up other threads entering the
  // library.
  guard.unlock();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  return CUBLAS_STATUS_SUCCESS;
}

}  // extern "C"
#endif
