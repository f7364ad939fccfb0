// Targets: one device that one backend can measure on, and the physical device behind it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace zentrik {

// The physical device of a target. `id` stays the same across backends, so targets of several
// backends on one device group into one unit.
struct TargetDevice {
  std::string kind;  // "cpu", "igpu", "gpu", "dgpu" or "npu"
  std::string model;
  std::string id;

  // A device for a map whose "kind" is one of the five kinds ("model" and "id" texts or null,
  // null read as empty); none for anything else, an unknown kind included.
  static std::optional<TargetDevice> fromJson(const Json& value);
  // {"kind", "model", "id"} in this order.
  Json toJson() const;

  bool operator==(const TargetDevice&) const = default;
};

// True for the five device kinds.
bool isDeviceKind(const std::string& kind);

// The unit a target belongs to: "cpu" for the cpu role; else the device id when there is a
// device with a non-empty id; else the role.
std::string unitOf(const std::string& role, const std::optional<TargetDevice>& device);

// One device that one backend can measure on. Identity is "<backend>:<key>": two targets are equal
// exactly when their ids are equal.
struct Target {
  std::string backend;
  std::string key;
  std::string role;  // "npu", "gpu" or "cpu": the score the target competes for
  std::string name;
  std::vector<std::string> precisions;  // in the backend's order of preference
  std::string vendor;
  Json options = Json::object();  // handed back to the backend when a session opens
  TargetDevice device;

  std::string id() const { return backend + ":" + key; }
  std::string unit() const { return unitOf(role, device); }
  // True when the options mark this as an automatic target ("auto" is true).
  bool isAuto() const;
  // "Target(<backend>:<key>)".
  std::string toString() const;
  // "backend", "key", "role", "name", "precisions", "vendor", "options", "device" in this order.
  Json toJson() const;

  bool operator==(const Target& other) const { return id() == other.id(); }
};

}  // namespace zentrik

template <>
struct std::hash<zentrik::Target> {
  size_t operator()(const zentrik::Target& target) const noexcept {
    return std::hash<std::string>()(target.id());
  }
};
