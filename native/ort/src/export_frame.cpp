/*
 * Stands between the C exports and the code that can throw: what discovery, a session opener or
 * the JSON building throws becomes 0, null or a small fallback document. Texts go back as heap
 * copies, and error texts go through a pointer that the caller may leave null. io_spec_document is
 * the exception: it catches nothing, and zk_session_io_spec does that for it.
 */
#include "export_frame.h"

#include <exception>

#include "documents.h"
#include "heap_text.h"
#include "json_writer.h"

namespace zk {
namespace {

constexpr const char* kUnknownFailure = "unknown error";

// The reason document for a discovery that failed with `what`; nothing when memory runs out.
void store_unavailable(char** reason, const char* what) noexcept {
  if (reason == nullptr) return;
  try {
    *reason = heap_copy(reason_document(std::string("onnxruntime unavailable: ") + what));
  } catch (...) {
  }
}

// A type outside the list, such as double or string, gives "unsupported" instead of failing, so
// the io_spec document can still be written for such a model.
const char* io_dtype_name(int32_t onnx_type) {
  switch (onnx_type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    default:
      return "unsupported";
  }
}

void write_io_list(JsonWriter& w, const std::vector<std::string>& names,
                   const std::vector<int32_t>& types,
                   const std::vector<std::vector<int64_t>>& shapes) {
  w.begin_array();
  // The three lists run in parallel and only the length of `names` is looked at, so `types` and
  // `shapes` need at least as many entries. An open dimension stays -1: a shape of {-1, 3, 224,
  // 224} is written as [-1,3,224,224].
  for (size_t i = 0; i < names.size(); ++i) {
    w.begin_object();
    w.key("name");
    w.string(names[i]);
    w.key("dtype");
    w.string(io_dtype_name(types[i]));
    w.key("shape");
    w.begin_array();
    for (int64_t dim : shapes[i]) w.integer(dim);
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

}  // namespace

int32_t report_availability(TargetDiscovery& discovery, char** reason) {
  try {
    // On this path `reason` is left untouched, so a caller may read it only after a 0.
    if (!discovery.targets().empty()) return 1;
    if (reason != nullptr) *reason = heap_copy(reason_document(discovery.reason()));
  } catch (const std::exception& e) {
    store_unavailable(reason, e.what());
  } catch (...) {
    store_unavailable(reason, kUnknownFailure);
  }
  return 0;
}

char* targets_text(TargetDiscovery& discovery) {
  try {
    return heap_copy(targets_document(discovery.targets(), process_cpu_threads()));
  } catch (...) {
    return heap_copy_or_null("[]");
  }
}

char* versions_text() {
  try {
    return heap_copy(versions_json());
  } catch (...) {
    return heap_copy_or_null("{}");
  }
}

void* open_session(TargetDiscovery& discovery, const SessionOpener& opener, const char* target_key,
                   const char* variant_json, const char* options_json, char** err) {
  try {
    const std::string key = target_key != nullptr ? target_key : "";
    // The target is looked up before the JSON is parsed, so an unknown key is reported even when
    // the documents are malformed too. When both documents are malformed, the error names the
    // variant.
    const EpTarget* target = discovery.find(key);
    if (target == nullptr) {
      store_error_text(err, "unknown target " + key);
      return nullptr;
    }
    bool variant_ok = false;
    bool options_ok = false;
    const JsonValue variant = parse_json(variant_json, &variant_ok);
    const JsonValue options =
        parse_json(options_json != nullptr ? options_json : "{}", &options_ok);
    if (!variant_ok || !options_ok) {
      store_error_text(err, !variant_ok ? "malformed variant JSON" : "malformed options JSON");
      return nullptr;
    }
    // The unique_ptr keeps ownership while the two texts are copied below; if a copy throws, the
    // session is destroyed instead of leaked.
    std::unique_ptr<OrtBackendSession> session = opener(*target, variant, options);
    session->variant_json = variant_json != nullptr ? variant_json : "{}";
    session->options_json = options_json != nullptr ? options_json : "{}";
    // Ownership passes to the caller as an untyped handle, which zk_session_close casts back and
    // deletes.
    return session.release();
  } catch (const std::exception& e) {
    // A second exception thrown inside a handler would leave this function, hence the noexcept
    // variant here, while store_error_text is used inside the try block.
    store_error_noexcept(err, e.what());
  } catch (...) {
    store_error_noexcept(err, kUnknownFailure);
  }
  return nullptr;
}

std::string io_spec_document(const OrtBackendSession& session) {
  JsonWriter w;
  w.begin_object();
  w.key("inputs");
  write_io_list(w, session.input_names, session.input_types, session.input_shapes);
  w.key("outputs");
  write_io_list(w, session.output_names, session.output_types, session.output_shapes);
  // From here on only `ep` depends on the session; the other values are the same for every
  // session.
  w.key("supports_batch");
  w.boolean(false);
  w.key("supports_concurrency");
  w.boolean(true);
  w.key("timer");
  w.string("ort-iobinding");
  w.key("ep");
  w.string(session.ep);
  w.end_object();
  return w.take();
}

}  // namespace zk
