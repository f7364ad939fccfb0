// The compiled-model cache: an EP-context model written by ONNX Runtime's model compilation,
// with the provider's compiled binary embedded, checked against its sidecar before every reuse.
#pragma once

#include <string>

#include "cache_memo.h"
#include "ep_target.h"
#include "json_value.h"

namespace zk {

// Compiles the variant's model for `target` into "<path>.partial.onnx", moves it to `path` and
// writes its sidecar; the new digest enters `memo` for the options' run. True when a fresh file
// and sidecar are in place; every failure gives false and leaves no partial file.
bool build_context_cache(const EpTarget& target, const JsonValue& variant, const JsonValue& options,
                         const std::string& path, DigestMemo& memo);

// Whether the file at `path` matches its sidecar for this target, variant and options (its
// digest taken through `memo`).
bool verify_cache_sidecar(const std::string& path, const EpTarget& target, const JsonValue& variant,
                          const JsonValue& options, DigestMemo& memo);

// Deletes the file at `path`, ignoring errors.
void remove_quietly(const std::string& path);

// Deletes a cache file and its sidecar, ignoring errors.
void remove_cache_entry(const std::string& path);

// Whether anything exists at `path` (a failed status query counts as nothing).
bool path_exists(const std::string& path);

}  // namespace zk
