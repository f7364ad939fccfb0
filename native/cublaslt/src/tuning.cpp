/*
 * Times the ways cuBLASLt can run a session's layer products and leaves the session set up on the
 * fastest one whose output agrees with the CPU reference. The search goes path by path:
 * build_matmul_plan replaces the session's layouts and descriptors, heuristic_algos asks what can
 * run them, then the weights are uploaded and the chain is timed. The plan lives on the session,
 * so it holds one path at a time and the winner has to be built again after the search. A cached
 * choice passes through the same plan and heuristic calls and, when it holds, replaces the search.
 */
#include "tuning.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "checks.h"
#include "gemm_chain.h"
#include "json_writer.h"
#include "monotonic_clock.h"
#include "reference.h"
#include "tuning_cache.h"

namespace zk {
namespace {

constexpr int kMaxAlgos = 4;
constexpr int kTimedRuns = 3;

struct PrecisionTypes {
  cudaDataType_t ab;
  cudaDataType_t c;
  cublasComputeType_t compute;
  cudaDataType_t scale;
};

// Matrix C gets the type c, while A, B and D get ab. The two differ only for kFp8, where C is
// float16 and the product is scaled into an 8-bit D. The default case serves the int8 precision.
PrecisionTypes types_of(int32_t precision) {
  switch (precision) {
    case kFp16:
      return {CUDA_R_16F, CUDA_R_16F, CUBLAS_COMPUTE_16F, CUDA_R_16F};
    case kBf16:
      return {CUDA_R_16BF, CUDA_R_16BF, CUBLAS_COMPUTE_32F, CUDA_R_32F};
    case kTf32:
      return {CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F_FAST_TF32, CUDA_R_32F};
    case kFp8:
      return {CUDA_R_8F_E4M3, CUDA_R_16F, CUBLAS_COMPUTE_32F, CUDA_R_32F};
    default:
      return {CUDA_R_8I, CUDA_R_8I, CUBLAS_COMPUTE_32I, CUDA_R_32F};
  }
}

// The leading dimension ld counts elements, not bytes: the step between rows in row order, between
// columns in column order.
struct LayoutShape {
  uint64_t rows;
  uint64_t cols;
  int64_t ld;
  int32_t order;
};

cublasLtMatrixLayout_t create_layout(cudaDataType_t type, const LayoutShape& shape) {
  const CublasLtApi& lt = load_cublaslt();
  cublasLtMatrixLayout_t layout = nullptr;
  check_cublaslt(lt.cublasLtMatrixLayoutCreate(&layout, type, shape.rows, shape.cols, shape.ld),
                 "layout");
  const cublasStatus_t status = lt.cublasLtMatrixLayoutSetAttribute(
      layout, CUBLASLT_MATRIX_LAYOUT_ORDER, &shape.order, sizeof shape.order);
  if (status != CUBLAS_STATUS_SUCCESS) {
    // The caller never receives this handle when the check below throws, so it is destroyed first.
    lt.cublasLtMatrixLayoutDestroy(layout);
    check_cublaslt(status, "layout order");
  }
  return layout;
}

void set_desc(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attribute,
              const void* value, size_t size, const char* label) {
  check_cublaslt(load_cublaslt().cublasLtMatmulDescSetAttribute(desc, attribute, value, size),
                 label);
}

// Also copes with a plan that failed halfway, where some layouts are still null and only some
// descriptors exist. Handles are cleared after destruction, so a second call does nothing.
void destroy_plan(CublasLtSession& s) {
  if (s.descs.empty() && s.layout_a == nullptr && s.layout_b == nullptr && s.layout_c == nullptr &&
      s.layout_d == nullptr)
    return;
  const CublasLtApi& lt = load_cublaslt();
  for (cublasLtMatrixLayout_t* layout : {&s.layout_a, &s.layout_b, &s.layout_c, &s.layout_d}) {
    if (*layout != nullptr) lt.cublasLtMatrixLayoutDestroy(*layout);
    *layout = nullptr;
  }
  for (cublasLtMatmulDesc_t desc : s.descs) lt.cublasLtMatmulDescDestroy(desc);
  s.descs.clear();
}

// The leading candidate so far. path is an index into the path table, and the other fields mean
// something only once found is true.
struct Best {
  bool found = false;
  size_t path = 0;
  cublasLtMatmulAlgo_t algo{};
  double seconds = 0;
};

double seconds_since(int64_t t0) {
  return static_cast<double>(monotonic_ns() - t0) / 1e9;
}

}  // namespace

MatmulPreference::MatmulPreference(const CublasLtSession& session) {
  const CublasLtApi& lt = load_cublaslt();
  check_cublaslt(lt.cublasLtMatmulPreferenceCreate(&preference_), "preference");
  // 4 MiB of workspace when cc_major is below 9, otherwise 32 MiB. The heuristic offers only
  // algorithms that fit within it.
  const uint64_t limit = session.target->cc_major < 9 ? 4194304 : 33554432;
  const cublasStatus_t status = lt.cublasLtMatmulPreferenceSetAttribute(
      preference_, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &limit, sizeof limit);
  if (status != CUBLAS_STATUS_SUCCESS) {
    // A destructor does not run for an object whose constructor throws, so the handle is released
    // by hand here.
    lt.cublasLtMatmulPreferenceDestroy(preference_);
    check_cublaslt(status, "workspace preference");
  }
}

MatmulPreference::~MatmulPreference() {
  try {
    load_cublaslt().cublasLtMatmulPreferenceDestroy(preference_);
  } catch (...) {
  }
}

void release_host_weights(CublasLtSession& session) {
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(session.host_weights);
}

int32_t algo_id_of(const cublasLtMatmulAlgo_t& algo) {
  int32_t id = -1;
  size_t written = 0;
  load_cublaslt().cublasLtMatmulAlgoConfigGetAttribute(&algo, CUBLASLT_ALGO_CONFIG_ID, &id,
                                                       sizeof id, &written);
  return id;
}

// Writes the high half of each byte first, so 0x3f becomes "3f". The tuning cache stores this text
// and compares it with freshly offered algorithms, so a change of form makes recorded choices stop
// matching.
std::string algo_hex(const cublasLtMatmulAlgo_t& algo) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&algo);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(128);
  for (size_t i = 0; i < sizeof algo; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

void build_matmul_plan(CublasLtSession& s, const GemmPath& path) {
  destroy_plan(s);
  const PrecisionTypes t = types_of(s.precision);
  const auto m = static_cast<uint64_t>(s.m);
  const auto k = static_cast<uint64_t>(s.k);
  const int64_t ldk = s.k;
  // x_row and x_col describe the same bytes. With m = 2 and k = 3, row 1, column 2 of x_row is
  // element 1*3+2 = 5, and so is row 2, column 1 of x_col. That is why a path using x_col for A
  // also transposes it.
  const LayoutShape x_row{m, k, ldk, CUBLASLT_ORDER_ROW};
  const LayoutShape x_col{k, m, ldk, CUBLASLT_ORDER_COL};
  const LayoutShape w_row{k, k, ldk, CUBLASLT_ORDER_ROW};
  // Unlike the two views of x, this one needs the weights themselves stored in column order to
  // stand for the same matrix, so the upload has to follow the path.
  const LayoutShape w_col{k, k, ldk, CUBLASLT_ORDER_COL};
  LayoutShape a = x_row, b = w_row, cd = x_row;
  switch (path.layout) {
    case kTnMixed:
      a = x_col;
      break;
    case kTnCol:
      a = x_col;
      b = w_col;
      // The output is m × k in column order with a step of m, so its elements do not lie in the
      // order of the input: with m = 2 and k = 3, row 0, column 1 is element 2 here but element 1
      // in x_row.
      cd = LayoutShape{m, k, s.m, CUBLASLT_ORDER_COL};
      break;
    case kTnSwap:
      // Computes the transposed product, W^T times X^T. The k × m result in column order has the
      // same bytes as the m × k product in row order.
      a = w_col;
      b = x_col;
      cd = LayoutShape{k, m, ldk, CUBLASLT_ORDER_COL};
      break;
    default:
      break;
  }
  s.layout_a = create_layout(t.ab, a);
  s.layout_b = create_layout(t.ab, b);
  s.layout_c = create_layout(t.c, cd);
  s.layout_d = create_layout(t.ab, cd);
  const CublasLtApi& lt = load_cublaslt();
  const int32_t transa = path.layout == kNnRow ? CUBLAS_OP_N : CUBLAS_OP_T;
  const int32_t transb = CUBLAS_OP_N;
  s.descs.reserve(static_cast<size_t>(s.layers));
  for (int32_t i = 0; i < s.layers; ++i) {
    cublasLtMatmulDesc_t desc = nullptr;
    check_cublaslt(lt.cublasLtMatmulDescCreate(&desc, t.compute, t.scale), "descriptor");
    // Stored before any attribute is set, so that destroy_plan finds the descriptor if one of the
    // calls below throws.
    s.descs.push_back(desc);
    set_desc(desc, CUBLASLT_MATMUL_DESC_TRANSA, &transa, sizeof transa, "transa");
    set_desc(desc, CUBLASLT_MATMUL_DESC_TRANSB, &transb, sizeof transb, "transb");
    if (path.relu == kReluEpilogue) {
      const uint32_t epilogue = CUBLASLT_EPILOGUE_RELU;
      set_desc(desc, CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, sizeof epilogue, "epilogue");
    }
    if (s.precision == kFp8) {
      // Each layer has a record of three 4-byte scales: input at 0, weights at 4, output at 8.
      // Layer 2 starts at byte 24. The swapped path has the weights as A, so its first two
      // addresses change places.
      const uint64_t record = s.scales_dev + 12 * static_cast<uint64_t>(i);
      const bool swap = path.layout == kTnSwap;
      const uint64_t scale_a = swap ? record + 4 : record;
      const uint64_t scale_b = swap ? record : record + 4;
      const uint64_t scale_d = record + 8;
      set_desc(desc, CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, &scale_a, 8, "scale a");
      set_desc(desc, CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, &scale_b, 8, "scale b");
      set_desc(desc, CUBLASLT_MATMUL_DESC_D_SCALE_POINTER, &scale_d, 8, "scale d");
    }
  }
}

std::vector<HeuristicAlgo> heuristic_algos(const CublasLtSession& s,
                                           cublasLtMatmulPreference_t preference) {
  cublasLtMatmulHeuristicResult_t results[kMaxAlgos] = {};
  int returned = 0;
  // The first descriptor speaks for all of them, since they differ at most in their FP8 scale
  // addresses. The plan must therefore be built and have at least one layer.
  const cublasStatus_t status = load_cublaslt().cublasLtMatmulAlgoGetHeuristic(
      s.lt_handle, s.descs.front(), s.layout_a, s.layout_b, s.layout_c, s.layout_d, preference,
      kMaxAlgos, results, &returned);
  std::vector<HeuristicAlgo> algos;
  if (status != CUBLAS_STATUS_SUCCESS) return algos;
  for (int i = 0; i < std::min(returned, kMaxAlgos); ++i)
    if (results[i].state == CUBLAS_STATUS_SUCCESS)
      algos.push_back({results[i].algo, results[i].workspaceSize});
  return algos;
}

void tune_session(CublasLtSession& s, const JsonValue& variant, const JsonValue& options,
                  double budget_seconds) {
  const MatmulPreference preference(s);
  s.staging[0].allocate(s.driver, s.act_bytes, true);
  s.staging[1].allocate(s.driver, s.act_bytes, true);
  s.pinned = s.staging[0].pinned();
  const std::vector<GemmPath>& table = path_table(s.precision);

  AccuracyCheck check;
  check.input = synthetic_input(s);
  check.reference = reference_forward(s, check.input.data(), check.rows);
  check.output.assign(s.act_bytes, 0);

  const std::string cache_file = tuning_cache_path(s, variant, options);
  // A refused choice may leave another path's plan on the session; the search replaces it. The
  // clock starts afterwards, so this check does not use up the budget.
  if (!cache_file.empty() && take_cached_choice(s, cache_file, preference, check)) {
    release_host_weights(s);
    return;
  }

  const int64_t t0 = monotonic_ns();
  Best best;
  std::string skipped;
  bool any_algorithm = false;
  JsonWriter candidates;
  candidates.begin_array();
  for (size_t p = 0; p < table.size(); ++p) {
    const GemmPath& path = table[p];
    // Host ReLU is a last resort, tried only while no candidate has passed. The break also drops
    // whatever follows in the table, so such paths belong at its end.
    if (path.relu == kReluHost && best.found) break;
    const std::string sep = skipped.empty() ? "" : ", ";
    if (path.relu == kReluGpu && s.relu_function == nullptr) {
      skipped += sep + path.name + " (no ReLU kernel)";
      continue;
    }
    std::vector<HeuristicAlgo> algos;
    try {
      build_matmul_plan(s, path);
      algos = heuristic_algos(s, preference.get());
    } catch (const std::runtime_error&) {
      algos.clear();
    }
    if (algos.empty()) {
      skipped += sep + path.name;
      continue;
    }
    any_algorithm = true;
    // run_gemm_chain and measure_ref_db are not handed the path, so the session has to carry it
    // before they are called.
    s.path = path;
    bool warmed = false;
    for (const HeuristicAlgo& algo : algos) {
      // The budget counts only once something has passed, so a slow machine still searches until
      // it has a correct result.
      if (best.found && seconds_since(t0) > budget_seconds) break;
      candidates.begin_object();
      candidates.key("path");
      candidates.string(path.name);
      candidates.key("id");
      candidates.integer(algo_id_of(algo.algo));
      try {
        upload_weights(s, path);
        ensure_workspace(s, algo.workspace_bytes);
        // The first run on a path is not timed. The flag is set after the run returns, so if it
        // throws, the next algorithm does the warming up.
        if (!warmed) {
          run_gemm_chain(s, algo.algo, check.input.data(), check.output.data());
          warmed = true;
        }
        double seconds = 1e30;
        for (int r = 0; r < kTimedRuns; ++r) {
          // The first run is exempt, so 1e30 never survives as a result. The shortest run counts:
          // 0.012, 0.010 and 0.011 s give 0.010.
          if (r > 0 && seconds_since(t0) > budget_seconds) break;
          const int64_t start = monotonic_ns();
          run_gemm_chain(s, algo.algo, check.input.data(), check.output.data());
          seconds = std::min(seconds, static_cast<double>(monotonic_ns() - start) / 1e9);
        }
        const double measure = measure_ref_db(s, check.output.data(), check.rows, check.reference);
        const bool agrees = measure >= kAccuracyGateDb;
        candidates.key("s");
        candidates.real(seconds);
        candidates.key("ref_db");
        candidates.real(measure);
        candidates.key("agrees");
        candidates.boolean(agrees);
        // A candidate that fails the gate cannot win however fast it is, and on equal times the
        // earlier one stays.
        if (agrees && (!best.found || best.seconds > seconds)) {
          best = Best{true, p, algo.algo, seconds};
        }
      } catch (const std::exception& e) {
        candidates.key("error");
        candidates.string(e.what());
      }
      candidates.end_object();
    }
  }
  candidates.end_array();
  const std::string candidates_text = candidates.take();
  if (!any_algorithm)
    throw std::runtime_error("cuBLASLt offers no algorithm for " + s.precision_name + " (" +
                             skipped + ")");
  if (!best.found)
    throw std::runtime_error("no cuBLASLt path computed " + s.precision_name +
                             " correctly: " + candidates_text);
  const GemmPath& chosen = table[best.path];
  // The session still holds the plan of the last path tried, so the winner's plan and weights are
  // put back.
  build_matmul_plan(s, chosen);
  upload_weights(s, chosen);
  s.path = chosen;
  s.algo = best.algo;
  s.algo_id = algo_id_of(best.algo);
  s.candidates_json = candidates_text;
  release_host_weights(s);
  // Comes last because the cache text is taken from the session's path, algo, algo_id and
  // candidates_json.
  if (!cache_file.empty()) write_tuning_cache(s, cache_file);
}

}  // namespace zk
