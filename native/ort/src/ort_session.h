// The record behind a session handle of this library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "ep_target.h"

namespace zk {

// One open session. Created by session opening, read by every session export, destroyed only by
// zk_session_close: the lists and texts go first, the ONNX Runtime session last.
struct OrtBackendSession {
  Ort::Session session{nullptr};     // owned; declared first so that it is released last
  std::string ep;                    // execution provider name, copied from the target
  std::string role;                  // role, copied from the target
  const EpTarget* target = nullptr;  // not owned: the process-wide target list outlives sessions
  std::string model_path;            // UTF-8 path of the file the session was created from
  std::string variant_json;          // the variant document as given to zk_session_open
  std::string options_json;          // the options document as given ("{}" when none)
  bool prebuilt = false;             // created from a verified optimised-model cache
  std::vector<std::string> input_names;             // model order
  std::vector<std::string> output_names;            // model order
  std::vector<int32_t> input_types;                 // ONNX tensor element type of each input
  std::vector<int32_t> output_types;                // ONNX tensor element type of each output
  std::vector<std::vector<int64_t>> input_shapes;   // -1 where a dimension is open
  std::vector<std::vector<int64_t>> output_shapes;  // -1 where a dimension is open
};

}  // namespace zk
