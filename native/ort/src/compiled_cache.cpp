/*
 * Builds a compiled model under a partial name, moves it into place and records its digest in a
 * sidecar and in the memo. Verification later recomputes the same facts, with the digest taken
 * through the memo, and compares them with the sidecar. Both sides must pass the same variant,
 * runtime text and cache key values for a match.
 */
#include "compiled_cache.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <onnxruntime_cxx_api.h>

#include "cache_paths.h"
#include "file_digest.h"
#include "ort_env.h"
#include "session_options.h"
#include "sidecar.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// Compiles the model into `output`; throws with the runtime's message.
void compile_model(const EpTarget& target, const JsonValue& variant, const JsonValue& options,
                   const std::string& output) {
  Ort::SessionOptions session_options = make_session_options(target, variant, options, false);
  Ort::ModelCompilationOptions compilation(ort_env(), session_options);
  const std::string model = member_text(variant, "path", "");
  compilation.SetInputModelPath(model.c_str());
  compilation.SetOutputModelPath(output.c_str());
  // Embedding keeps the result in a single file, so one rename moves it and one digest covers it.
  compilation.SetEpContextEmbedMode(true);
  Ort::ThrowOnError(Ort::CompileModel(ort_env(), compilation));
}

}  // namespace

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Looks at the name itself without following a link, so a dangling link counts as existing.
bool path_exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

void remove_cache_entry(const std::string& path) {
  remove_quietly(path);
  remove_quietly(sidecar_path(path));
}

bool build_context_cache(const EpTarget& target, const JsonValue& variant, const JsonValue& options,
                         const std::string& path, DigestMemo& memo) {
  const std::string partial = partial_path(path);
  // Clears a leftover from an interrupted build, so the existence check after compiling cannot
  // mistake it for new output.
  remove_quietly(partial);
  if (Ort::GetApi().GetCompileApi() == nullptr) return false;
  try {
    compile_model(target, variant, options, partial);
    if (!path_exists(partial)) return false;
    // Hashed before the move, so an unreadable result never replaces the file at path. The rename
    // leaves the content alone, so the digest holds for the final name too.
    const std::string digest = file_sha256_hex(partial);
    if (digest.empty()) return false;
    fs::rename(partial, path);
    write_sidecar(sidecar_path(path), digest, member_text(variant, "sha256", ""),
                  cache_runtime_text(target), member_text(options, "cache_key", ""));
    // Comes after the rename because the memo takes the stamp from the file at its final path.
    memo.remember(member_text(options, "run", ""), path, digest);
    return true;
  } catch (const std::exception&) {
    remove_quietly(partial);
    return false;
  }
}

bool verify_cache_sidecar(const std::string& path, const EpTarget& target, const JsonValue& variant,
                          const JsonValue& options, DigestMemo& memo) {
  // An unreadable file gives an empty digest, which is passed on for the sidecar comparison to
  // judge.
  const std::string digest = memo.file_digest(member_text(options, "run", ""), path);
  return sidecar_matches(sidecar_path(path), digest, member_text(variant, "sha256", ""),
                         cache_runtime_text(target), member_text(options, "cache_key", ""));
}

}  // namespace zk
