/*
 * Turns a model file into an open runtime session whose inputs and outputs are recorded beside it.
 * Session options are built first, the session is opened with them, the target's identity is
 * copied into the record, and read_io_metadata runs last because it queries the open session. An
 * exception at any step destroys the half-filled record on the way out.
 */
#include "backend_session.h"

#include <stdexcept>

#include "ort_env.h"
#include "session_options.h"

namespace zk {
namespace {

// References to the three vectors of one side of a record, so read_one can serve inputs and
// outputs alike. Index i in each vector describes the same input or output.
struct IoSide {
  std::vector<std::string>& names;
  std::vector<int32_t>& types;
  std::vector<std::vector<int64_t>>& shapes;
};

void read_one(const Ort::TypeInfo& info, const std::string& name, const char* side, IoSide out) {
  // Checked before the first push, so a rejected entry adds nothing to the three vectors.
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    throw std::runtime_error(std::string(side) + " " + name + " is not a tensor");
  }
  // This is a view into info and owns nothing, so info must stay alive while it is read.
  const Ort::ConstTensorTypeAndShapeInfo tensor = info.GetTensorTypeAndShapeInfo();
  out.names.push_back(name);
  out.types.push_back(static_cast<int32_t>(tensor.GetElementType()));
  // The runtime reports an open or symbolic dimension as -1.
  out.shapes.push_back(tensor.GetShape());
}

}  // namespace

// Appends without clearing, so the record's six vectors must be empty on entry.
void read_io_metadata(OrtBackendSession& record) {
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::Session& session = record.session;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    // The returned smart pointer frees the name at the end of this statement; the string has
    // copied it by then.
    const std::string name = session.GetInputNameAllocated(i, allocator).get();
    read_one(session.GetInputTypeInfo(i), name, "input",
             {record.input_names, record.input_types, record.input_shapes});
  }
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    const std::string name = session.GetOutputNameAllocated(i, allocator).get();
    read_one(session.GetOutputTypeInfo(i), name, "output",
             {record.output_names, record.output_types, record.output_shapes});
  }
}

std::unique_ptr<OrtBackendSession> create_backend_session(const EpTarget& target,
                                                          const std::string& model_path,
                                                          const JsonValue& variant,
                                                          const JsonValue& options, bool prebuilt,
                                                          const std::string& optimized_output) {
  Ort::SessionOptions session_options = make_session_options(target, variant, options, prebuilt);
  // Must be set before the session is constructed, since the runtime writes the file during
  // construction.
  if (!optimized_output.empty())
    session_options.SetOptimizedModelFilePath(optimized_output.c_str());
  auto record = std::make_unique<OrtBackendSession>();
  record->session = Ort::Session(ort_env(), model_path.c_str(), session_options);
  record->ep = target.ep;
  record->role = target.role;
  // Only the address is kept, so the target must outlive the record and must not move.
  record->target = &target;
  record->model_path = model_path;
  record->prebuilt = prebuilt;
  read_io_metadata(*record);
  return record;
}

}  // namespace zk
