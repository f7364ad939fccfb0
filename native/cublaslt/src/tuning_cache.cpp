#include "tuning_cache.h"

#include <exception>

#include "gemm_chain.h"
#include "json_writer.h"
#include "native_files.h"
#include "reference.h"

namespace zk {
namespace {

// Only a SHA-256 digest names a cache file: the text comes from the pack, and anything else
// (separators, "..") would steer the file name.
bool is_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A cache file is well under a kilobyte; a longer one is not read and counts as none.
constexpr size_t kMaxCacheBytes = 1 << 20;

// The text of the cache file, "" when there is none. Only a regular file of the data folder is
// read: a link there (which would lead elsewhere) reads as no file, and so does a pipe, device
// or socket, on which the open does not wait.
std::string read_text(const std::string& file) {
  std::string text;
  return read_regular_file(file, FileLinks::refuse, kMaxCacheBytes, text) ? text : "";
}

// The recorded candidates, taken only when they are one JSON array (they are inserted verbatim
// into the placement document).
std::string recorded_candidates(const JsonValue& document) {
  const JsonValue* candidates = find_member(document, "candidates");
  if (candidates == nullptr || candidates->kind != JsonKind::string ||
      candidates->text.find('\0') != std::string::npos)
    return "[]";
  bool ok = false;
  const JsonValue parsed = parse_json(candidates->text.c_str(), &ok);
  return ok && parsed.kind == JsonKind::array ? candidates->text : "[]";
}

}  // namespace

std::string tuning_cache_path(const CublasLtSession& s, const JsonValue& variant,
                              const JsonValue& options) {
  const std::string folder = member_text(options, "data_dir", "");
  const std::string digest = member_text(variant, "sha256", "");
  if (folder.empty() || !is_digest(digest)) return "";
  int driver_version = 0;
  if (s.driver->cuDriverGetVersion(&driver_version) != CUDA_SUCCESS) driver_version = 0;
  return folder + "/cublaslt-" + digest + "." + s.target->uuid_hex + "." +
         std::to_string(load_cublaslt().cublasLtGetVersion()) + "." +
         std::to_string(driver_version) + ".json";
}

bool take_cached_choice(CublasLtSession& s, const std::string& file,
                        const MatmulPreference& preference, AccuracyCheck& check) {
  bool ok = false;
  const JsonValue document = parse_json(read_text(file).c_str(), &ok);
  const std::string algo_text = ok ? member_text(document, "algo", "") : "";
  if (algo_text.empty()) return false;
  const std::string recorded_path = member_text(document, "path", "");
  const GemmPath* path = nullptr;
  for (const GemmPath& candidate : path_table(s.precision)) {
    if (recorded_path == candidate.name) {
      path = &candidate;
      break;
    }
  }
  if (path == nullptr) return false;
  try {
    if (path->relu == kReluGpu && s.relu_function == nullptr) return false;
    build_matmul_plan(s, *path);
    const HeuristicAlgo* match = nullptr;
    const std::vector<HeuristicAlgo> algos = heuristic_algos(s, preference.get());
    for (const HeuristicAlgo& algo : algos) {
      if (algo_hex(algo.algo) == algo_text) {
        match = &algo;
        break;
      }
    }
    if (match == nullptr) return false;
    upload_weights(s, *path);
    ensure_workspace(s, match->workspace_bytes);
    s.path = *path;
    run_gemm_chain(s, match->algo, check.input.data(), check.output.data());
    if (measure_ref_db(s, check.output.data(), check.rows, check.reference) < kAccuracyGateDb)
      return false;
    s.algo = match->algo;
    s.algo_id = algo_id_of(match->algo);
    s.candidates_json = recorded_candidates(document);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void write_tuning_cache(const CublasLtSession& s, const std::string& file) {
  try {
    JsonWriter w;
    w.begin_object();
    w.key("path");
    w.string(s.path.name);
    w.key("algo_id");
    w.integer(s.algo_id);
    w.key("algo");
    w.string(algo_hex(s.algo));
    w.key("candidates");
    w.string(s.candidates_json);
    w.end_object();
    // Made new and renamed into place (write_file_atomically): nothing planted at the file's
    // name or its temporary file's is opened or followed, so the text lands in a file of our own.
    write_file_atomically(file, w.take(), 0644);
  } catch (...) {
    // Memory ran out: the cache is an optimisation, nothing is reported.
  }
}

}  // namespace zk
