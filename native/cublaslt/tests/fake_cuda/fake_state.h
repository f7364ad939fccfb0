// State of the test library that stands in for the NVIDIA driver and cuBLASLt: the devices and
// versions it reports, the results it is told to inject, and what is alive (device memory,
// streams, handles), all behind one lock.
//
// Configuration: a JSON text in the environment variable ZKFAKE_CUDA_CONFIG, read at the first
// call, or given later through zkfake_configure (which also clears every count):
//   {"cuda_version": 13000, "cublaslt_version": 130100,
//    "devices": [{"model": "Model A", "name": "Model A", "pci_id": 4660, "adapter_key": "a0",
//                 "identified": true, "bus_id": "0000:01:00.0", "cc": [8, 9],
//                 "integrated": false, "uuid": "<32 hex digits>" or null, "memory": <bytes>,
//                 "attributes_fail": false}],
//    "fail": [{"call": "<entry point>", "code": <result>, "after": <successful calls first>}],
//    "algos": [{"id": 0, "workspace": 0, "state": 0, "wrong": false, "delay_us": 0,
//               "wrong_when": [<condition>...], "slow_when": [<condition>...], "gain": 1}],
//    "heuristic_status": 0, "version_fails": false}
// An algorithm is wrong when "wrong" is true or any "wrong_when" condition matches the call, and
// slow (sleeps delay_us after its work) when "slow_when" is absent or any of its conditions
// matches. Every result of an algorithm is multiplied by its "gain" before the ReLU: a gain g
// over a chain of L layers makes the output g^L times the right one, an agreement of
// -20 log10(g^L - 1) dB with the reference. A condition is an object of optional members "transa"
// (0 or 1), "epilogue" (true for the ReLU epilogue) and "d_order" (0 column, 1 row); it matches
// when every member it has does. Without "devices" there is one device (Model A, 0x1234,
// capability 8.9, 1 GiB); without "algos" the heuristic offers four algorithms with ids 0 to 3.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zkfake {

struct Device {
  std::string model = "Model A";
  std::string name = "Model A";
  int32_t pci_id = 0x1234;
  std::string adapter_key = "a0";
  bool identified = true;
  std::string bus_id;
  int32_t cc_major = 8;
  int32_t cc_minor = 9;
  bool integrated = false;
  bool has_uuid = true;
  uint8_t uuid[16] = {};
  uint64_t memory = uint64_t{1} << 30;
  bool attributes_fail = false;
  uint64_t used = 0;
};

struct Injection {
  std::string call;
  int32_t code = 0;
  int64_t after = 0;
};

// What a matmul call looks like to an algorithm's conditions.
struct CallShape {
  int32_t transa = 0;
  bool epilogue = false;
  int32_t d_order = 0;
};

struct Condition {
  int32_t transa = -1;  // -1: any
  int32_t epilogue = -1;
  int32_t d_order = -1;
  bool matches(const CallShape& call) const {
    return (transa < 0 || transa == call.transa) &&
           (epilogue < 0 || epilogue == (call.epilogue ? 1 : 0)) &&
           (d_order < 0 || d_order == call.d_order);
  }
};

struct Algo {
  int32_t id = 0;
  uint64_t workspace = 0;
  int32_t state = 0;
  bool wrong = false;
  int64_t delay_us = 0;
  std::vector<Condition> wrong_when;
  std::vector<Condition> slow_when;
  double gain = 1;
  bool is_wrong(const CallShape& call) const;
  bool is_slow(const CallShape& call) const;
};

struct Counts {
  int64_t allocations = 0;  // live device buffers
  int64_t streams = 0;
  int64_t lt_handles = 0;
  int64_t descs = 0;
  int64_t layouts = 0;
  int64_t preferences = 0;
  int64_t modules = 0;
  int64_t host_buffers = 0;
  int64_t context_retains = 0;
  int64_t stream_syncs = 0;
  int64_t matmuls = 0;
  int64_t kernel_launches = 0;
};

struct State {
  std::mutex lock;
  bool configured = false;
  int32_t cuda_version = 13000;
  bool version_fails = false;
  uint64_t cublaslt_version = 130100;
  std::vector<Device> devices;
  std::vector<Injection> injections;
  std::vector<Algo> algos;
  int32_t heuristic_status = 0;
  std::map<std::string, int64_t> calls;
  std::map<uintptr_t, std::pair<uint64_t, int32_t>> buffers;  // base -> (size, device)
  int32_t current_device = -1;
  Counts counts;
};

// The state, configured from the environment at the first use. Lock it for every read/write.
State& state();

// Replaces the configuration from a JSON text and clears every count and call number. A text
// that does not parse leaves the defaults.
void configure(State& s, const char* json);

// Counts the call of `name` and returns the code to inject for it (0 for none). Caller holds the
// lock.
int32_t injected(State& s, const char* name);

// True when [address, address + bytes) lies inside one live device buffer. Caller holds the lock.
bool in_device_memory(const State& s, uintptr_t address, uint64_t bytes);

}  // namespace zkfake
