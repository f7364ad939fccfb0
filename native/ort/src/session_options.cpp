/*
 * Turns a target, a variant and an options document into ONNX Runtime session settings.
 * build_session_options makes the choices and sends them to a sink: first the session-wide
 * settings, then the provider with its options, attached through its device handle when the target
 * has one and by name otherwise. A CPU target returns before the attaching step.
 * OrtSessionOptionsSink forwards each call to ONNX Runtime, and make_session_options joins the two
 * over a fresh options object.
 */
#include "session_options.h"

#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "ort_env.h"

namespace zk {
namespace {

// The C API returns a status instead of throwing. A null status means success; any other becomes
// an Ort::Exception.
void check(OrtStatus* status) {
  Ort::ThrowOnError(status);
}

// Parallel name and value lists over `options`, in list order.
struct OptionLists {
  // Both lists hold pointers into the strings of the ProviderOptions given to the constructor, not
  // copies. That object must outlive the lists and stay unchanged while they are in use; names[i]
  // belongs to values[i].
  std::vector<const char*> names;
  std::vector<const char*> values;
  explicit OptionLists(const ProviderOptions& options) {
    for (const ProviderOption& option : options) {
      names.push_back(option.first.c_str());
      values.push_back(option.second.c_str());
    }
  }
};

// "<data_dir>/ep_cache/coreml-ep" when it exists or could be created, else nothing.
std::optional<std::string> coreml_cache_folder(const std::string& data_dir) {
  const std::filesystem::path folder = std::filesystem::path(data_dir) / "ep_cache" / "coreml-ep";
  std::error_code error;
  // The call returns false for a folder that already exists, so its result says nothing about
  // failure; only the error code does.
  std::filesystem::create_directories(folder, error);
  if (error) return std::nullopt;
  return folder.string();
}

}  // namespace

void OrtSessionOptionsSink::set_graph_optimization_level(int level) {
  options_.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(level));
}

void OrtSessionOptionsSink::set_log_severity_level(int level) {
  options_.SetLogSeverityLevel(level);
}

void OrtSessionOptionsSink::enable_profiling(const std::string& file_prefix) {
  options_.EnableProfiling(file_prefix.c_str());
}

void OrtSessionOptionsSink::set_intra_op_threads(int threads) {
  options_.SetIntraOpNumThreads(threads);
}

void OrtSessionOptionsSink::add_config_entry(const std::string& key, const std::string& value) {
  options_.AddConfigEntry(key.c_str(), value.c_str());
}

void OrtSessionOptionsSink::append_provider_for_device(const OrtEpDevice* device,
                                                       const ProviderOptions& options) {
  const OptionLists lists(options);
  // Exactly one device is passed: the address of the parameter serves as an array of length 1.
  check(Ort::GetApi().SessionOptionsAppendExecutionProvider_V2(
      options_, ort_env(), &device, 1, lists.names.data(), lists.values.data(),
      lists.names.size()));
}

void OrtSessionOptionsSink::append_provider_by_name(const std::string& name,
                                                    const ProviderOptions& options) {
  const OptionLists lists(options);
  check(Ort::GetApi().SessionOptionsAppendExecutionProvider(
      options_, name.c_str(), lists.names.data(), lists.values.data(), lists.names.size()));
}

int graph_optimization_level(std::string_view ep, bool prebuilt) {
  // Tested before the provider, so a prebuilt model on the CPU provider gets 0 and not 2.
  if (prebuilt) return ORT_DISABLE_ALL;
  if (ep == "CPUExecutionProvider") return ORT_ENABLE_EXTENDED;
  return ORT_ENABLE_ALL;
}

std::optional<std::string> legacy_provider_name(std::string_view ep) {
  if (ep == "QNNExecutionProvider") return "QNN";
  if (ep == "OpenVINOExecutionProvider") return "OpenVINO";
  if (ep == "VitisAIExecutionProvider") return "VitisAI";
  if (ep == "CoreMLExecutionProvider") return "CoreML";
  if (ep == "XnnpackExecutionProvider") return "XNNPACK";
  // CUDA and DirectML, for example, end here: without a device handle, build_session_options
  // throws for them.
  return std::nullopt;
}

void build_session_options(const EpTarget& target, const JsonValue& variant,
                           const JsonValue& options, bool prebuilt, const CpuThreads& cpu_threads,
                           SessionOptionsSink& sink) {
  const std::string& ep = target.ep;
  sink.set_graph_optimization_level(graph_optimization_level(ep, prebuilt));
  sink.set_log_severity_level(ORT_LOGGING_LEVEL_ERROR);
  const std::string profile_prefix = member_text(options, "profile_prefix", "");
  if (!profile_prefix.empty()) sink.enable_profiling(profile_prefix);
  // The runtime's built-in CPU provider runs the session; nothing is attached.
  if (ep == "CPUExecutionProvider") {
    // A count of zero or less leaves the runtime's own default in place.
    if (cpu_threads.intra_op_threads > 0) sink.set_intra_op_threads(cpu_threads.intra_op_threads);
    return;
  }

  if (ep == "XnnpackExecutionProvider") {
    // XNNPACK brings its own thread pool. A single intra-op thread that does not spin keeps the
    // runtime's pool from competing with it for cores.
    sink.set_intra_op_threads(1);
    sink.add_config_entry("session.intra_op.allow_spinning", "0");
  }
  // A copy, because the entries added below belong to this session only and the target is const.
  ProviderOptions provider_options = target.provider_options;
  // A variant that does not state "act" counts as fp32 and gets the flag too.
  if (ep == "QNNExecutionProvider" && target.role == "npu" &&
      member_text(variant, "act", "fp32") == "fp32") {
    provider_options.emplace_back("enable_htp_fp16_precision", "1");
  }
  if (ep == "CUDAExecutionProvider") {
    const std::string precision = member_text(variant, "precision", "");
    // tf32 sends "1" and fp32 sends "0", each under two key spellings. Another precision, such as
    // fp16, sends neither entry.
    if (precision == "tf32" || precision == "fp32") {
      const char* flag = precision == "tf32" ? "1" : "0";
      sink.add_config_entry("ep.cuda.use_tf32", flag);
      sink.add_config_entry("ep.cudaexecutionprovider.use_tf32", flag);
    }
  }
  if (ep == "CoreMLExecutionProvider") {
    const std::string data_dir = member_text(options, "data_dir", "");
    if (!data_dir.empty()) {
      // A folder that cannot be created costs only the cache: the provider is still attached,
      // without ModelCacheDirectory.
      if (std::optional<std::string> folder = coreml_cache_folder(data_dir)) {
        provider_options.emplace_back("ModelCacheDirectory", *folder);
      }
    }
  }

  // On this route the option list goes out as it stands, in order and with any repeated names;
  // only the route by name below reduces it.
  if (target.ep_device != nullptr) {
    sink.append_provider_for_device(target.ep_device, provider_options);
    return;
  }
  const std::optional<std::string> name = legacy_provider_name(ep);
  if (!name) {
    throw Ort::Exception("execution provider " + ep + " needs the device API", ORT_NOT_IMPLEMENTED);
  }
  // One value per name, the first one given; the runtime gets them in the map's order.
  std::unordered_map<std::string, std::string> unique;
  // emplace leaves an existing key alone, so an entry of the target wins over one added above. If
  // the target already holds enable_htp_fp16_precision "0", the later "1" is dropped and "0" is
  // sent.
  for (const ProviderOption& option : provider_options) unique.emplace(option);
  sink.append_provider_by_name(*name, ProviderOptions(unique.begin(), unique.end()));
}

Ort::SessionOptions make_session_options(const EpTarget& target, const JsonValue& variant,
                                         const JsonValue& options, bool prebuilt) {
  Ort::SessionOptions session_options;
  // The sink keeps a reference to session_options, so it must not outlive this function; only the
  // options object is returned.
  OrtSessionOptionsSink sink(session_options);
  build_session_options(target, variant, options, prebuilt, process_cpu_threads(), sink);
  return session_options;
}

}  // namespace zk
