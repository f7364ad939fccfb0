/*
 * Builds cache file names from outside values and creates the folders they live in. The optimised
 * path is derived from the compiled one, so both share the same checks, stem and tag.
 */
#include "cache_paths.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "native_files.h"
#include "path_stamp.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// The explicit length 3 keeps the NUL in the searched set; a view made from the bare literal would
// end before it.
bool holds_separator(std::string_view text) {
  return text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

[[noreturn]] void refuse(const char* what, const std::string& text) {
  throw std::runtime_error(std::string("refused cache path: the ") + what + " \"" + text +
                           "\" would leave the cache folder");
}

}  // namespace

std::string model_stem(const std::string& model_path) {
  return fs::path(model_path).stem().string();
}

std::optional<std::string> cache_tag(const JsonValue& variant) {
  const std::string sha256 = member_text(variant, "sha256", "");
  if (!sha256.empty()) return sha256.substr(0, 16);
  const std::optional<int64_t> time = last_write_file_time(member_text(variant, "path", ""));
  if (!time) return std::nullopt;
  return std::to_string(*time);
}

// For model "m.onnx" and a sha256 starting "0123456789abcdef", the file name is
// "m_0123456789abcdef_ctx.onnx". Without a data folder or a tag the result is empty before any
// name is checked, so a refusal can only follow once both exist.
std::string context_cache_path(const EpTarget& target, const JsonValue& variant,
                               const JsonValue& options) {
  const std::string data_dir = member_text(options, "data_dir", "");
  if (data_dir.empty()) return "";
  const std::optional<std::string> tag = cache_tag(variant);
  if (!tag) return "";
  const std::string stem = model_stem(member_text(variant, "path", ""));
  // The key becomes a whole path component, so the dot names matter here. Stem and tag are only
  // parts of a longer file name, where a separator or NUL is what counts.
  if (target.key.empty() || target.key == "." || target.key == ".." ||
      holds_separator(target.key)) {
    refuse("target key", target.key);
  }
  if (holds_separator(stem)) refuse("model name", stem);
  if (holds_separator(*tag)) refuse("model tag", *tag);
  // Both cache folders must be real ones: through a link at either, the runtime would write the
  // compiled and optimised models outside the data folder.
  const fs::path folder = fs::path(data_dir) / "ep_cache" / target.key;
  // The parent comes first, and a failure there skips the target folder.
  if (!make_real_folder(folder.parent_path().string(), 0755) ||
      !make_real_folder(folder.string(), 0755))
    return "";
  return (folder / (stem + "_" + *tag + "_ctx.onnx")).string();
}

std::string optimized_cache_path(const EpTarget& target, const JsonValue& variant,
                                 const JsonValue& options) {
  std::string path = context_cache_path(target, variant, options);
  // Both endings are 9 characters long, so only the tail changes and the length stays the same.
  if (!path.empty()) path.replace(path.size() - 9, 9, "_opt.onnx");
  return path;
}

// The suffix keeps the partial file in the cache file's own folder, so the later rename stays
// within one directory.
std::string partial_path(const std::string& cache_path) {
  return cache_path + ".partial.onnx";
}

}  // namespace zk
