// The analysis behind the placement document, as pure functions: node executions read from an
// ONNX Runtime profiling trace, and the document that says on which device class they ran.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"

namespace zk {

// How many times the profiled session runs.
constexpr int kPlacementRuns = 5;

// One node execution of a trace, times in the trace's own unit.
struct NodeEvent {
  std::string node;      // node name
  std::string provider;  // execution provider, "" when the trace names none
  std::string op_type;   // operator type, "?" when the trace names none
  double start = 0;
  double duration = 0;
};

// The node executions of a trace text, in trace order: the elements of its top-level array whose
// "cat" is "Node" and whose "name" ends in "_kernel_time". None when the text does not parse or
// is not an array.
std::vector<NodeEvent> trace_node_events(std::string_view trace_text);

// "NPU" for role "npu", "GPU" for "gpu", "CPU" for every other role.
std::string role_device_class(std::string_view role);

// The device class of a node: the session's own class on the session's provider, "CPU" on the
// CPU provider, "GPU" on any other (also when the trace names no provider).
std::string event_device_class(std::string_view provider, std::string_view session_ep,
                               std::string_view own_class);

// Whether the trace of a provider shows only the provider, not the device (CoreML, NNAPI).
bool is_provider_level_ep(std::string_view ep);

// What the document is about: the session's role, provider and variant document.
struct PlacementSubject {
  std::string role;
  std::string ep;
  JsonValue variant;
};

// The placement document for the events of the profiled runs, or nothing when they hold no node
// of one run or no node time.
std::optional<std::string> placement_document(std::vector<NodeEvent> events,
                                              const PlacementSubject& subject);

}  // namespace zk
