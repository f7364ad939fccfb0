// The placement profile of an open session: where its operators ran, from a profiled second
// session of the same model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "ort_session.h"
#include "placement_analysis.h"

namespace zk {

// A new, empty profiling folder "<base>/zentrik_prof_<random>", the base being
// "<data_dir>/placement" (made when missing) or the temporary folder when `data_dir` is empty; an
// empty path when none was created (something was at its name already, creation failed, or a
// link or anything but a folder is at "<data_dir>/placement": the profile files are never
// written through it; printed under ZENTRIK_DEBUG_PLACEMENT).
std::filesystem::path make_profile_folder(const std::string& data_dir);

// The input names of `session` and one zero-filled tensor per input, open dimensions set to 1.
struct ZeroInputs {
  std::vector<std::string> names;
  std::vector<Ort::Value> values;
};
ZeroInputs make_zero_inputs(Ort::Session& session);

// The node executions of a profiled session like `session` run five times on zero inputs; none
// when anything fails (printed to standard error under ZENTRIK_DEBUG_PLACEMENT). The profiling
// folder is gone when it returns.
std::vector<NodeEvent> run_placement_profile(const OrtBackendSession& session);

// The placement document of `session` (which may be null), or nothing when there is none. A
// failure may also be thrown: the export then answers null.
std::optional<std::string> session_placement(OrtBackendSession* session);

}  // namespace zk
