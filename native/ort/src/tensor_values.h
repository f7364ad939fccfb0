// Conversions between the interface's tensor records and ONNX Runtime values: caller tensors
// wrapped as input values without copying, and output values copied into records the caller
// owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "ort_session.h"
#include "zk_api.h"

namespace zk {

// The ONNX element type of an interface element-type code; 0 (undefined) for a code outside
// the table, which ONNX Runtime then refuses.
int32_t onnx_type_of_dtype(int32_t dtype);

// The interface code of an ONNX element type, or nothing for a type the interface lacks.
std::optional<int32_t> dtype_of_onnx_type(int32_t onnx_type);

// The process's description of CPU memory (arena allocator, default memory type), created once.
const Ort::MemoryInfo& cpu_memory_info();

// One value per session input, in the session's order, each wrapping the last tensor of that
// name among list items [first, first + count). The tensors must outlive the values. Throws
// "missing input <name>" when an input has no tensor in the range.
std::vector<Ort::Value> make_input_values(const OrtBackendSession& session, const zk_tensors& list,
                                          int32_t first, int32_t count);

// Fills `out` with heap copies of `values`, value j named names[j]. Throws "unsupported output
// type" before allocating anything when a value's element type has no interface code; a later
// failure leaves the items filled so far in `out` for the caller to free.
void collect_outputs(const std::vector<std::string>& names, const std::vector<Ort::Value>& values,
                     zk_tensors& out);

// The names of a list of texts as C strings, for ONNX Runtime calls.
std::vector<const char*> c_names(const std::vector<std::string>& names);

// Runs `session` once, without run options, on `inputs` (in its input order) and returns every
// output in its order. ONNX Runtime allows concurrent runs of one session.
std::vector<Ort::Value> run_session(OrtBackendSession& session,
                                    const std::vector<Ort::Value>& inputs);

}  // namespace zk
