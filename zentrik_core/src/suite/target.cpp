/*
 * Reads a target's device from JSON and writes it back, and works out the unit and the automatic
 * flag that targets are grouped and filtered by.
 */
#include "suite/target.h"

namespace zentrik {

bool isDeviceKind(const std::string& kind) {
  return kind == "cpu" || kind == "igpu" || kind == "gpu" || kind == "dgpu" || kind == "npu";
}

std::optional<TargetDevice> TargetDevice::fromJson(const Json& value) {
  const Json* kind = find(value, "kind");
  if (kind == nullptr || !kind->is_string() || !isDeviceKind(kind->get<std::string>()))
    return std::nullopt;
  // A value that is not text reads as empty, just like an absent one, so only a bad "kind" rejects
  // the device.
  auto text = [&](const char* key) {
    const Json* v = find(value, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  return TargetDevice{kind->get<std::string>(), text("model"), text("id")};
}

Json TargetDevice::toJson() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["model"] = model;
  out["id"] = id;
  return out;
}

std::string unitOf(const std::string& role, const std::optional<TargetDevice>& device) {
  // The role is tested before the device: with device id "x0", role "cpu" still gives "cpu" while
  // role "gpu" gives "x0".
  if (role == "cpu") return "cpu";
  if (device && !device->id.empty()) return device->id;
  return role;
}

bool Target::isAuto() const {
  const Json* a = find(options, "auto");
  // Only a JSON boolean counts; the text "true" or the number 1 leaves the target not automatic.
  return a != nullptr && a->is_boolean() && a->get<bool>();
}

std::string Target::toString() const {
  return "Target(" + id() + ")";
}

Json Target::toJson() const {
  Json out = Json::object();
  out["backend"] = backend;
  out["key"] = key;
  out["role"] = role;
  out["name"] = name;
  out["precisions"] = precisions;
  out["vendor"] = vendor;
  out["options"] = options;
  out["device"] = device.toJson();
  return out;
}

}  // namespace zentrik
