// One ONNX Runtime session created from one model file, recorded with its input and output
// names, element types and shapes.
#pragma once

#include <memory>
#include <string>

#include "ep_target.h"
#include "json_value.h"
#include "ort_session.h"

namespace zk {

// A session of `model_path` on `target` with the session options of the variant and options
// documents and `prebuilt`. When `optimized_output` is not empty the runtime writes the
// graph-optimised model there while it creates the session. Throws with the runtime's message;
// no record survives a failure.
std::unique_ptr<OrtBackendSession> create_backend_session(const EpTarget& target,
                                                          const std::string& model_path,
                                                          const JsonValue& variant,
                                                          const JsonValue& options, bool prebuilt,
                                                          const std::string& optimized_output);

// Fills the record's input and output names, element types and shapes from its session, in model
// order (-1 for an open dimension). Throws for an input or output that is not a tensor.
void read_io_metadata(OrtBackendSession& record);

}  // namespace zk
