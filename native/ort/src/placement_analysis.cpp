/*
 * Turns an ONNX Runtime trace into a JSON summary of where the nodes of a session ran.
 * trace_node_events filters the trace down to node executions, and placement_document sorts them
 * by start time and maps each provider to a device class. Counts, segments and the fallback list
 * come from a single run cut from the front of the sorted events, while the time shares use the
 * events of all runs. Nothing is kept between calls, so the result depends on the arguments alone.
 */
#include "placement_analysis.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "json_writer.h"

namespace zk {
namespace {

constexpr std::string_view kKernelSuffix = "_kernel_time";

// A missing member and one of another kind both read as 0, so an event without a usable "dur"
// still counts as a node but adds no time.
double number_member(const JsonValue& value, std::string_view name) {
  const JsonValue* member = find_member(value, name);
  return member != nullptr && member->kind == JsonKind::number ? member->number : 0;
}

// A stretch of consecutive nodes, in start order, that ran on one device class.
struct Segment {
  std::string device;
  int64_t count = 0;
};

// A non-empty "quant" wins and is returned as written; otherwise "precision" is upper-cased, so
// "fp16" gives "FP16". Both missing gives "".
std::string variant_precision(const JsonValue& variant) {
  const std::string quant = member_text(variant, "quant", "");
  if (!quant.empty()) return quant;
  std::string precision = member_text(variant, "precision", "");
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : precision) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return precision;
}

}  // namespace

std::vector<NodeEvent> trace_node_events(std::string_view trace_text) {
  std::vector<NodeEvent> events;
  bool ok = false;
  const JsonValue trace = parse_json(std::string(trace_text).c_str(), &ok);
  if (!ok || trace.kind != JsonKind::array) return events;
  for (const JsonValue& element : trace.elements) {
    const std::string name = member_text(element, "name", "");
    // The length is tested before the subtraction below, which would wrap around for a name
    // shorter than the suffix.
    if (member_text(element, "cat", "") != "Node" || name.size() < kKernelSuffix.size() ||
        name.compare(name.size() - kKernelSuffix.size(), kKernelSuffix.size(), kKernelSuffix) !=
            0) {
      continue;
    }
    NodeEvent event;
    // The suffix has 12 characters, so the 18 of "Conv_0_kernel_time" leave "Conv_0".
    // placement_document relies on this name to recognise a repeated node.
    event.node = name.substr(0, name.size() - kKernelSuffix.size());
    // Without "args" the lookups below read the null value and give their defaults.
    static const JsonValue no_args;
    const JsonValue* found = find_member(element, "args");
    const JsonValue& args = found != nullptr ? *found : no_args;
    event.provider = member_text(args, "provider", "");
    event.op_type = member_text(args, "op_name", "?");
    event.start = number_member(element, "ts");
    event.duration = number_member(element, "dur");
    events.push_back(std::move(event));
  }
  return events;
}

std::string role_device_class(std::string_view role) {
  if (role == "npu") return "NPU";
  if (role == "gpu") return "GPU";
  return "CPU";
}

std::string event_device_class(std::string_view provider, std::string_view session_ep,
                               std::string_view own_class) {
  // The session's provider is tested first, so a session that itself runs on the CPU provider gets
  // the class of its role.
  if (provider == session_ep) return std::string(own_class);
  if (provider == "CPUExecutionProvider") return "CPU";
  return "GPU";
}

bool is_provider_level_ep(std::string_view ep) {
  return ep == "CoreMLExecutionProvider" || ep == "NnapiExecutionProvider";
}

std::optional<std::string> placement_document(std::vector<NodeEvent> events,
                                              const PlacementSubject& subject) {
  const std::string own_class = role_device_class(subject.role);
  // The cut into runs and the segments both need execution order. The sort is stable, so events
  // with equal start times keep their trace order.
  std::stable_sort(events.begin(), events.end(),
                   [](const NodeEvent& a, const NodeEvent& b) { return a.start < b.start; });

  // One run: the events up to the first node that executes a second time.
  size_t run_length = 0;
  // insert reports false for a name already present, which ends the loop: the nodes A, B, C, A, B,
  // C give a run length of 3.
  std::set<std::string> seen;
  while (run_length < events.size() && seen.insert(events[run_length].node).second) ++run_length;

  std::map<std::string, int64_t> op_counts{{"NPU", 0}, {"GPU", 0}, {"CPU", 0}};
  std::vector<Segment> segments;
  std::map<std::string, int64_t> fallback_counts;  // ascending operator type
  for (size_t i = 0; i < run_length; ++i) {
    const NodeEvent& event = events[i];
    const std::string device = event_device_class(event.provider, subject.ep, own_class);
    ++op_counts[device];
    // Devices NPU, NPU, CPU, NPU make three segments with counts 2, 1 and 1.
    if (!segments.empty() && segments.back().device == device) {
      ++segments.back().count;
    } else {
      segments.push_back({device, 1});
    }
    // On a "cpu" session the CPU is the intended device, so nothing there counts as fallback.
    if (device == "CPU" && subject.role != "cpu") ++fallback_counts[event.op_type];
  }
  const int64_t nodes = op_counts["NPU"] + op_counts["GPU"] + op_counts["CPU"];

  double total = 0;
  double own_time = 0;
  std::map<std::string, double> cpu_time;
  // Times are summed over all runs, not just the first. The shares below divide by the same sum,
  // so they stay comparable.
  for (const NodeEvent& event : events) {
    const std::string device = event_device_class(event.provider, subject.ep, own_class);
    total += event.duration;
    if (device == own_class) own_time += event.duration;
    if (device == "CPU") cpu_time[event.op_type] += event.duration;
  }
  // Guards the divisions below by total and by nodes. With at least one node there is also at
  // least one segment, so sync_count cannot go below 0.
  if (nodes == 0 || total <= 0) return std::nullopt;

  std::vector<std::pair<std::string, int64_t>> fallback(fallback_counts.begin(),
                                                        fallback_counts.end());
  // The map delivered the operators in name order and the sort is stable, so ties stay
  // alphabetical: Add 2, Conv 5, Mul 2 become Conv, Add, Mul.
  std::stable_sort(fallback.begin(), fallback.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (fallback.size() > 4) fallback.resize(4);

  const bool provider_level = is_provider_level_ep(subject.ep);
  const double own_pct = own_time / total * 100;
  JsonWriter w;
  w.begin_object();
  w.key("source");
  w.string(provider_level ? "ort-profile (EP level; device not visible)" : "ort-profile");
  w.key("op_counts");
  w.begin_object();
  for (const char* device : {"NPU", "GPU", "CPU"}) {
    w.key(device);
    w.integer(op_counts[device]);
  }
  w.end_object();
  w.key("accel_pct");
  // For a provider-level trace "accel_pct" is null and the percentage goes under "accel_ep_pct"
  // instead; the w.real call below supplies the value for whichever key was written last.
  if (provider_level) {
    w.null();
    w.key("accel_ep_pct");
  }
  w.real(own_pct);
  w.key("device_verified");
  w.boolean(!provider_level);
  w.key("fallback_top");
  w.begin_array();
  for (const auto& [op, count] : fallback) {
    w.begin_object();
    w.key("op");
    w.string(op);
    w.key("count");
    w.integer(count);
    w.key("cost_pct");
    // The operator's CPU time over all runs as a percentage of all node time, whereas "count"
    // beside it covers one run.
    w.real(cpu_time[op] / total * 100);
    w.end_object();
  }
  w.end_array();
  w.key("segments");
  w.begin_array();
  for (const Segment& segment : segments) {
    w.begin_object();
    w.key("dev");
    w.string(segment.device);
    w.key("count");
    w.integer(segment.count);
    w.key("share");
    w.real(static_cast<double>(segment.count) / static_cast<double>(nodes));
    w.end_object();
  }
  w.end_array();
  w.key("sync_count");
  // The number of device changes within the run: three segments give 2.
  w.integer(static_cast<int64_t>(segments.size()) - 1);
  w.key("precision");
  w.string(variant_precision(subject.variant));
  w.key("profiled_runs");
  w.integer(kPlacementRuns);
  w.end_object();
  return w.take();
}

}  // namespace zk
