/*
 * Runs one inference and hands its results to the caller's output record, turning exceptions into
 * a status and an error text. Inputs become ONNX Runtime values, the session runs, and the results
 * are collected under the session's output names. The batched entry point just reports that it is
 * unsupported.
 */
#include "predict.h"

#include <exception>
#include <string>

#include "heap_text.h"
#include "tensor_list.h"
#include "tensor_values.h"

namespace zk {
namespace {

// Frees what `outputs` holds and leaves it with no items.
void clear_outputs(zk_tensors* outputs) {
  // The list is freed before its pointer and count are reset, since freeing needs both.
  free_tensor_list(outputs, 0);
  outputs->items = nullptr;
  outputs->count = 0;
}

}  // namespace

ZkStatus session_predict(OrtBackendSession* session, const zk_tensors* inputs, zk_tensors* outputs,
                         char** err) {
  if (outputs == nullptr) {
    store_error_text(err, "no output record");
    return ZK_STATUS_FAILED;
  }
  // Emptied before anything can throw, so the cleanup after a failure never reads what the caller
  // left in the record.
  outputs->items = nullptr;
  outputs->count = 0;
  std::string failure;
  try {
    if (session == nullptr) throw std::runtime_error("no session");
    // A null input list is treated as an empty one.
    const zk_tensors none{nullptr, 0};
    const zk_tensors& list = inputs != nullptr ? *inputs : none;
    const std::vector<Ort::Value> values = make_input_values(*session, list, 0, list.count);
    const std::vector<Ort::Value> results = run_session(*session, values);
    collect_outputs(session->output_names, results, *outputs);
    return ZK_STATUS_OK;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // collect_outputs may have failed partway, so a failed call drops whatever it stored and returns
  // an empty record.
  clear_outputs(outputs);
  store_error_text(err, failure);
  return ZK_STATUS_FAILED;
}

ZkStatus session_predict_batch(OrtBackendSession*, const zk_tensors*, int32_t, zk_tensors*,
                               char** err) {
  store_error_text(err, "ONNX Runtime sessions have no batched path");
  return ZK_STATUS_UNSUPPORTED;
}

}  // namespace zk
