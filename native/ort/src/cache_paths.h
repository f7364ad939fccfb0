// Where the cache files of a target and model live: "<data_dir>/ep_cache/<target key>/
// <model stem>_<tag>_ctx.onnx" for the compiled model and "..._opt.onnx" for the optimised one.
#pragma once

#include <optional>
#include <string>

#include "ep_target.h"
#include "json_value.h"

namespace zk {

// The file name of `model_path` without its last extension (a name whose only dot leads has
// none; "." and ".." stay whole).
std::string model_stem(const std::string& model_path);

// The tag of the cache file names: the first 16 characters of the variant's "sha256", or, when
// it is absent or empty, the model file's last-write time as a decimal count of 100 ns since
// 1601-01-01; nothing when that time cannot be read.
std::optional<std::string> cache_tag(const JsonValue& variant);

// The compiled-model cache path, or "" when no compiled cache can be used (no "data_dir", no
// tag, or the cache folder cannot be created, or "<data_dir>/ep_cache" or its target folder is a
// link or not a folder: nothing is written through it). Creates the cache folder. The target key,
// the model stem and the tag come from outside; one that would put the file outside the cache
// folder (a path separator, a NUL byte, or a key that is empty, "." or "..") is refused with an
// error rather than used.
std::string context_cache_path(const EpTarget& target, const JsonValue& variant,
                               const JsonValue& options);

// The optimised-model cache path: the compiled-cache path ending in "_opt.onnx" in place of
// "_ctx.onnx"; "" exactly when that one is.
std::string optimized_cache_path(const EpTarget& target, const JsonValue& variant,
                                 const JsonValue& options);

// The file a cache is built in before it is moved into place: the path with ".partial.onnx".
std::string partial_path(const std::string& cache_path);

}  // namespace zk
