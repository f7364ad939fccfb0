/*
 * Turns caller records into ONNX Runtime values, runs a session on them and turns the results back
 * into records. Inputs are looked up by name and point into the caller's memory, while outputs are
 * copied to the heap, so a result outlives the value it came from. The path is make_input_values,
 * then run_session, which relies on the input order set up by the first step, then
 * collect_outputs. The two directions use a pair of type tables that must stay inverse to each
 * other.
 */
#include "tensor_values.h"

#include <stdexcept>

#include "tensor_list.h"

namespace zk {

// Each pair here has its reverse in dtype_of_onnx_type, so a new element type goes into both
// switches; with this one alone it could be fed in but would be refused as an output.
int32_t onnx_type_of_dtype(int32_t dtype) {
  switch (dtype) {
    case ZK_DTYPE_FLOAT32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case ZK_DTYPE_FLOAT16:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case ZK_DTYPE_BFLOAT16:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
    case ZK_DTYPE_INT8:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
    case ZK_DTYPE_UINT8:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
    case ZK_DTYPE_INT16:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16;
    case ZK_DTYPE_INT32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case ZK_DTYPE_INT64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case ZK_DTYPE_BOOL:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    default:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  }
}

std::optional<int32_t> dtype_of_onnx_type(int32_t onnx_type) {
  switch (onnx_type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return ZK_DTYPE_FLOAT32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return ZK_DTYPE_FLOAT16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return ZK_DTYPE_BFLOAT16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return ZK_DTYPE_INT8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return ZK_DTYPE_UINT8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return ZK_DTYPE_INT16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return ZK_DTYPE_INT32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return ZK_DTYPE_INT64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return ZK_DTYPE_BOOL;
    default:
      return std::nullopt;
  }
}

const Ort::MemoryInfo& cpu_memory_info() {
  // A function-local static is initialised once, also when several threads arrive together.
  static const Ort::MemoryInfo* info =
      new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  // The object is never deleted, so the reference stays valid until the process ends, even while
  // other statics are being destroyed.
  return *info;
}

std::vector<Ort::Value> make_input_values(const OrtBackendSession& session, const zk_tensors& list,
                                          int32_t first, int32_t count) {
  std::vector<Ort::Value> values;
  if (session.input_names.empty()) return values;
  values.reserve(session.input_names.size());
  for (const std::string& name : session.input_names) {
    const zk_tensor* found = nullptr;
    // There is no break, so a later duplicate replaces an earlier one. With first 2 and count 2
    // only items 2 and 3 are searched, which keeps equal names in other input sets apart.
    for (int32_t i = first; i < first + count; ++i) {
      const zk_tensor& tensor = list.items[i];
      if (tensor.name != nullptr && name == tensor.name) found = &tensor;
    }
    if (found == nullptr) throw std::runtime_error("missing input " + name);
    // A record whose counts cannot describe memory is refused before ONNX Runtime reads it.
    if (found->ndim < 0 || (found->ndim > 0 && found->shape == nullptr) || found->nbytes < 0) {
      // A negative count would become a huge size_t in the casts below. A null shape is accepted
      // only with ndim 0, a scalar.
      throw std::runtime_error("input " + name + " has a malformed tensor record");
    }
    values.push_back(Ort::Value::CreateTensor(
        cpu_memory_info(), found->data, static_cast<size_t>(found->nbytes), found->shape,
        static_cast<size_t>(found->ndim),
        static_cast<ONNXTensorElementDataType>(onnx_type_of_dtype(found->dtype))));
  }
  return values;
}

void collect_outputs(const std::vector<std::string>& names, const std::vector<Ort::Value>& values,
                     zk_tensors& out) {
  std::vector<int32_t> dtypes;
  dtypes.reserve(values.size());
  for (const Ort::Value& value : values) {
    const std::optional<int32_t> dtype =
        dtype_of_onnx_type(value.GetTensorTypeAndShapeInfo().GetElementType());
    if (!dtype) throw std::runtime_error("unsupported output type");
    dtypes.push_back(*dtype);
  }
  alloc_tensor_items(out, static_cast<int32_t>(values.size()));
  for (size_t j = 0; j < values.size(); ++j) {
    const Ort::TensorTypeAndShapeInfo info = values[j].GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    // A float32 output of shape {2, 3} has 6 elements of 4 bytes, so 24 bytes; a scalar has an
    // empty shape but counts as one element.
    const int64_t nbytes = static_cast<int64_t>(info.GetElementCount()) * zk_dtype_width(dtypes[j]);
    fill_tensor(out.items[j], names[j], dtypes[j], static_cast<int32_t>(shape.size()), shape.data(),
                values[j].GetTensorRawData(), nbytes);
  }
}

// The pointers borrow from the strings in `names`, which must outlive them and stay unchanged.
std::vector<const char*> c_names(const std::vector<std::string>& names) {
  std::vector<const char*> pointers;
  pointers.reserve(names.size());
  for (const std::string& name : names) pointers.push_back(name.c_str());
  return pointers;
}

std::vector<Ort::Value> run_session(OrtBackendSession& session,
                                    const std::vector<Ort::Value>& inputs) {
  const std::vector<const char*> input_names = c_names(session.input_names);
  const std::vector<const char*> output_names = c_names(session.output_names);
  // The input count comes from `inputs`, not from the names, so `inputs` must hold exactly one
  // value per session input.
  return session.session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(),
                             inputs.size(), output_names.data(), output_names.size());
}

}  // namespace zk
