// Session options for every ONNX Runtime session the library creates: optimisation level, log
// level, profiling, the few settings that depend on provider, target and variant, and the
// execution provider with its provider options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <onnxruntime_cxx_api.h>

#include "cpu_threads.h"
#include "ep_target.h"
#include "json_value.h"

namespace zk {

// Where the settings go. The library's sink writes them into ONNX Runtime session options; a
// recording sink lets the choices be checked for providers this runtime does not carry.
class SessionOptionsSink {
 public:
  virtual ~SessionOptionsSink() = default;
  virtual void set_graph_optimization_level(int level) = 0;
  virtual void set_log_severity_level(int level) = 0;
  virtual void enable_profiling(const std::string& file_prefix) = 0;
  virtual void set_intra_op_threads(int threads) = 0;
  virtual void add_config_entry(const std::string& key, const std::string& value) = 0;
  // The provider of `device`, with the options as parallel name and value lists in list order.
  virtual void append_provider_for_device(const OrtEpDevice* device,
                                          const ProviderOptions& options) = 0;
  // The provider named `name`, with the options (one value per name).
  virtual void append_provider_by_name(const std::string& name, const ProviderOptions& options) = 0;
};

// Writes into one ONNX Runtime session options object; every failing call throws with the
// runtime's message.
class OrtSessionOptionsSink final : public SessionOptionsSink {
 public:
  explicit OrtSessionOptionsSink(Ort::SessionOptions& options) : options_(options) {}
  void set_graph_optimization_level(int level) override;
  void set_log_severity_level(int level) override;
  void enable_profiling(const std::string& file_prefix) override;
  void set_intra_op_threads(int threads) override;
  void add_config_entry(const std::string& key, const std::string& value) override;
  void append_provider_for_device(const OrtEpDevice* device,
                                  const ProviderOptions& options) override;
  void append_provider_by_name(const std::string& name, const ProviderOptions& options) override;

 private:
  Ort::SessionOptions& options_;
};

// The graph optimisation level of a session: 0 on a verified optimised model, 2 (extended) on
// the CPU provider, 99 (all) on every other provider.
int graph_optimization_level(std::string_view ep, bool prebuilt);

// The name under which a provider is attached without a device handle, or nothing when it can
// only be attached through its device.
std::optional<std::string> legacy_provider_name(std::string_view ep);

// Sends the settings for `target`, the variant and options documents and the prebuilt flag
// (a session on a verified optimised model) to `sink`, in order; a session on the CPU provider
// also gets the intra-op threads of `cpu_threads`. Throws when the provider cannot be attached
// ("execution provider <ep> needs the device API") or the sink fails.
void build_session_options(const EpTarget& target, const JsonValue& variant,
                           const JsonValue& options, bool prebuilt, const CpuThreads& cpu_threads,
                           SessionOptionsSink& sink);

// New ONNX Runtime session options built by build_session_options, with the CPU threads of the
// process as it is now.
Ort::SessionOptions make_session_options(const EpTarget& target, const JsonValue& variant,
                                         const JsonValue& options, bool prebuilt);

}  // namespace zk
