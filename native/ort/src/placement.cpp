#include "placement.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <system_error>

#include <sys/stat.h>

#include "json_value.h"
#include "native_files.h"
#include "ort_env.h"
#include "session_options.h"
#include "tensor_values.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// The options document with "profile_prefix" appended.
JsonValue with_profile_prefix(JsonValue options, const std::string& prefix) {
  if (options.kind != JsonKind::object) {
    options = JsonValue();
    options.kind = JsonKind::object;
  }
  JsonValue text;
  text.kind = JsonKind::string;
  text.text = prefix;
  options.members.push_back({"profile_prefix", std::move(text)});
  return options;
}

// A trace holds one short record per node execution; one this long is no trace of ours.
constexpr size_t kMaxTraceBytes = size_t{256} << 20;

// The trace that ONNX Runtime wrote, read only when it is a regular file directly in the
// profiling folder (where the file prefix put it): "" for a name elsewhere, a link, a pipe or a
// folder, none of which is followed or waited on.
std::string read_trace(const fs::path& folder, const std::string& trace) {
  const fs::path path(trace);
  if (path.parent_path() != folder) return "";
  std::string text;
  if (!read_regular_file(trace, FileLinks::refuse, kMaxTraceBytes, text)) return "";
  return text;
}

void report_failure(const char* what) {
  if (std::getenv("ZENTRIK_DEBUG_PLACEMENT") != nullptr) {
    std::fprintf(stderr, "placement profile: %s\n", what);
  }
}

std::vector<NodeEvent> profile_into(const OrtBackendSession& session, const fs::path& folder) {
  const JsonValue variant = parse_json(session.variant_json.c_str());
  const JsonValue options =
      with_profile_prefix(parse_json(session.options_json.c_str()), (folder / "prof").string());
  Ort::SessionOptions session_options =
      make_session_options(*session.target, variant, options, session.prebuilt);
  Ort::Session profiled(ort_env(), session.model_path.c_str(), session_options);
  ZeroInputs inputs = make_zero_inputs(profiled);
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> output_names;
  for (size_t i = 0; i < profiled.GetOutputCount(); ++i) {
    output_names.push_back(profiled.GetOutputNameAllocated(i, allocator).get());
  }
  const std::vector<const char*> input_pointers = c_names(inputs.names);
  const std::vector<const char*> output_pointers = c_names(output_names);
  for (int run = 0; run < kPlacementRuns; ++run) {
    profiled.Run(Ort::RunOptions{nullptr}, input_pointers.data(), inputs.values.data(),
                 inputs.values.size(), output_pointers.data(), output_pointers.size());
  }
  const Ort::AllocatedStringPtr trace = profiled.EndProfilingAllocated(allocator);
  return trace_node_events(read_trace(folder, trace.get()));
}

}  // namespace

fs::path make_profile_folder(const std::string& data_dir) {
  std::error_code error;
  fs::path base;
  if (!data_dir.empty()) {
    // The placement folder of the data folder must be a real one: through a link there, the
    // runtime's profile files would be written outside the data folder.
    base = fs::path(data_dir) / "placement";
    if (!make_real_folder(base.string(), 0755)) {
      report_failure(("cannot use the folder " + base.string()).c_str());
      return {};
    }
  } else {
    base = fs::temp_directory_path(error);
    if (error) return {};
  }
  std::random_device random;
  const uint32_t n = random();
  const fs::path folder = base / ("zentrik_prof_" + std::to_string(n));
  // Made new, never one that is there already (nor anything a link there names).
  if (::mkdir(folder.c_str(), 0700) != 0) return {};
  return folder;
}

ZeroInputs make_zero_inputs(Ort::Session& session) {
  ZeroInputs inputs;
  Ort::AllocatorWithDefaultOptions allocator;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    inputs.names.push_back(session.GetInputNameAllocated(i, allocator).get());
    const Ort::TypeInfo type = session.GetInputTypeInfo(i);
    const Ort::ConstTensorTypeAndShapeInfo info = type.GetTensorTypeAndShapeInfo();
    std::vector<int64_t> shape = info.GetShape();
    for (int64_t& dim : shape) {
      if (dim <= 0) dim = 1;
    }
    Ort::Value value =
        Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), info.GetElementType());
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) {
      size_t bytes = 0;
      Ort::ThrowOnError(Ort::GetApi().GetTensorSizeInBytes(value, &bytes));
      std::memset(value.GetTensorMutableRawData(), 0, bytes);
    }
    inputs.values.push_back(std::move(value));
  }
  return inputs;
}

std::vector<NodeEvent> run_placement_profile(const OrtBackendSession& session) {
  const fs::path folder =
      make_profile_folder(member_text(parse_json(session.options_json.c_str()), "data_dir", ""));
  if (folder.empty()) return {};
  std::vector<NodeEvent> events;
  try {
    events = profile_into(session, folder);
  } catch (const std::exception& e) {
    report_failure(e.what());
    events.clear();
  } catch (...) {
    report_failure("unknown error");
    events.clear();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return events;
}

std::optional<std::string> session_placement(OrtBackendSession* session) {
  if (session == nullptr || session->target == nullptr) return std::nullopt;
  std::vector<NodeEvent> events = run_placement_profile(*session);
  if (events.empty()) return std::nullopt;
  return placement_document(
      std::move(events), {session->role, session->ep, parse_json(session->variant_json.c_str())});
}

}  // namespace zk
