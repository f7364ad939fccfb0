/*
 * Builds the shared state from a JSON text and answers the questions the entry points ask of it:
 * which code to inject, whether a range is device memory, and whether an algorithm misbehaves for
 * a call. The first use of state() creates the object and configures it from the environment;
 * later configurations overwrite it in place. configure lays down defaults first and then replaces
 * what the text provides. Apart from that first setup, callers hold the state's lock around these
 * functions.
 */
#include "fake_state.h"

#include <cstdlib>
#include <cstring>

#include "json_value.h"

namespace zkfake {
namespace {

bool parse_uuid(const std::string& hex, uint8_t* out) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char* end = nullptr;
    out[i] = static_cast<uint8_t>(std::strtoul(pair, &end, 16));
    // Both characters have to be hex digits. On failure `out` may be partly filled, which is
    // harmless because device_from then overwrites all 16 bytes.
    if (end != pair + 2) return false;
  }
  return true;
}

Device device_from(const zk::JsonValue& v, size_t ordinal) {
  Device d;
  d.model = zk::member_text(v, "model", d.model);
  // Falls back to the model, so the model has to be read first.
  d.name = zk::member_text(v, "name", d.model);
  d.pci_id = zk::member_int32(v, "pci_id", d.pci_id);
  d.adapter_key = zk::member_text(v, "adapter_key", "a" + std::to_string(ordinal));
  const zk::JsonValue* identified = zk::find_member(v, "identified");
  d.identified =
      identified == nullptr || identified->kind != zk::JsonKind::boolean || identified->boolean;
  char bus[32];
  // The bus number is ordinal + 1 in hexadecimal: device 0 gets 0000:01:00.0 and device 15 gets
  // 0000:10:00.0.
  std::snprintf(bus, sizeof bus, "0000:%02zx:00.0", ordinal + 1);
  d.bus_id = zk::member_text(v, "bus_id", bus);
  if (const zk::JsonValue* cc = zk::find_member(v, "cc");
      cc != nullptr && cc->kind == zk::JsonKind::array && cc->elements.size() == 2) {
    d.cc_major = static_cast<int32_t>(cc->elements[0].number);
    d.cc_minor = static_cast<int32_t>(cc->elements[1].number);
  }
  d.integrated = zk::member_is_true(v, "integrated");
  const zk::JsonValue* uuid = zk::find_member(v, "uuid");
  // An explicit null means the device has no UUID. A missing or malformed one is replaced by bytes
  // counting up from ordinal · 16, so device 1 gets 16 to 31.
  if (uuid != nullptr && uuid->kind == zk::JsonKind::null) {
    d.has_uuid = false;
  } else if (uuid == nullptr || !parse_uuid(uuid->text, d.uuid)) {
    for (size_t i = 0; i < 16; ++i) d.uuid[i] = static_cast<uint8_t>(ordinal * 16 + i);
  }
  d.memory = static_cast<uint64_t>(zk::member_number(v, "memory", static_cast<double>(d.memory)));
  d.attributes_fail = zk::member_is_true(v, "attributes_fail");
  return d;
}

// Members left out stay at -1 and match anything, so an empty object matches every call.
std::vector<Condition> conditions(const zk::JsonValue& v, const char* key) {
  std::vector<Condition> out;
  const zk::JsonValue* list = zk::find_member(v, key);
  if (list == nullptr || list->kind != zk::JsonKind::array) return out;
  for (const zk::JsonValue& c : list->elements) {
    Condition condition;
    condition.transa = zk::member_int32(c, "transa", -1);
    if (const zk::JsonValue* e = zk::find_member(c, "epilogue");
        e != nullptr && e->kind == zk::JsonKind::boolean)
      condition.epilogue = e->boolean ? 1 : 0;
    condition.d_order = zk::member_int32(c, "d_order", -1);
    out.push_back(condition);
  }
  return out;
}

}  // namespace

bool Algo::is_wrong(const CallShape& call) const {
  if (wrong) return true;
  for (const Condition& c : wrong_when)
    if (c.matches(call)) return true;
  return false;
}

bool Algo::is_slow(const CallShape& call) const {
  if (delay_us <= 0) return false;
  // An empty list means slow for every call, the reverse of wrong_when, where an empty list
  // matches none.
  if (slow_when.empty()) return true;
  for (const Condition& c : slow_when)
    if (c.matches(call)) return true;
  return false;
}

// The live buffers and the current device are deliberately outside the reset: cuMemFree_v2 must
// still find memory allocated under the previous configuration.
void configure(State& s, const char* json) {
  s.configured = true;
  s.cuda_version = 13000;
  s.version_fails = false;
  s.cublaslt_version = 130100;
  s.devices.assign(1, Device{});
  s.devices[0].bus_id = "0000:01:00.0";
  s.injections.clear();
  s.algos.clear();
  for (int32_t id = 0; id < 4; ++id) s.algos.push_back(Algo{id, 0, 0, false, 0, {}, {}, 1});
  s.heuristic_status = 0;
  s.calls.clear();
  s.counts = Counts{};
  bool ok = false;
  const zk::JsonValue config = zk::parse_json(json, &ok);
  if (!ok) return;
  s.cuda_version = zk::member_int32(config, "cuda_version", s.cuda_version);
  s.version_fails = zk::member_is_true(config, "version_fails");
  s.cublaslt_version = static_cast<uint64_t>(zk::member_number(config, "cublaslt_version", 130100));
  if (const zk::JsonValue* devices = zk::find_member(config, "devices");
      devices != nullptr && devices->kind == zk::JsonKind::array) {
    // A given list replaces the default device entirely, and an empty array leaves no devices.
    // Each entry's ordinal is the list size before it is added.
    s.devices.clear();
    for (const zk::JsonValue& v : devices->elements)
      s.devices.push_back(device_from(v, s.devices.size()));
  }
  if (const zk::JsonValue* fail = zk::find_member(config, "fail");
      fail != nullptr && fail->kind == zk::JsonKind::array) {
    for (const zk::JsonValue& v : fail->elements)
      s.injections.push_back({zk::member_text(v, "call", ""), zk::member_int32(v, "code", 999),
                              static_cast<int64_t>(zk::member_number(v, "after", 0))});
  }
  if (const zk::JsonValue* algos = zk::find_member(config, "algos");
      algos != nullptr && algos->kind == zk::JsonKind::array) {
    s.algos.clear();
    for (const zk::JsonValue& v : algos->elements)
      s.algos.push_back({zk::member_int32(v, "id", 0),
                         static_cast<uint64_t>(zk::member_number(v, "workspace", 0)),
                         zk::member_int32(v, "state", 0), zk::member_is_true(v, "wrong"),
                         static_cast<int64_t>(zk::member_number(v, "delay_us", 0)),
                         conditions(v, "wrong_when"), conditions(v, "slow_when"),
                         zk::member_number(v, "gain", 1)});
  }
  s.heuristic_status = zk::member_int32(config, "heuristic_status", 0);
}

State& state() {
  // The object is never deleted, so it stays usable during program exit. Initialization of a local
  // static runs once even with several threads, and no lock is needed inside because nobody else
  // has the pointer yet.
  static State* s = [] {
    auto* fresh = new State;
    configure(*fresh, std::getenv("ZKFAKE_CUDA_CONFIG"));
    return fresh;
  }();
  return *s;
}

int32_t injected(State& s, const char* name) {
  // The number is taken before the increment, so it starts at 0: with "after" 2, calls 0 and 1
  // pass and the third and later ones fail. The first matching entry in the list wins.
  const int64_t call = s.calls[name]++;
  for (const Injection& i : s.injections)
    if (i.call == name && call >= i.after) return i.code;
  return 0;
}

bool in_device_memory(const State& s, uintptr_t address, uint64_t bytes) {
  // Finds the first base above the address, so the entry before it is the only buffer that can
  // contain it.
  auto it = s.buffers.upper_bound(address);
  if (it == s.buffers.begin()) return false;
  --it;
  const uint64_t offset = address - it->first;
  // Subtracting avoids overflow for huge sizes. In a 100-byte buffer, offset 90 allows 10 bytes
  // but not 11, and offset 100 allows just an empty range.
  return offset <= it->second.first && bytes <= it->second.first - offset;
}

}  // namespace zkfake
