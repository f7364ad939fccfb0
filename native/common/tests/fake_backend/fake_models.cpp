/*
 * Builds sessions from the variant and options documents and runs the three small models on the
 * caller's tensors. make_session settles every setting once; run_model then picks and checks the
 * input, waits if a delay was asked for, counts the run and returns outputs that own their bytes.
 * hand_out turns such outputs into the C tensor list that the caller gets. The run counter is the
 * state that changes between runs, and it is atomic because several threads may run one session.
 * Problems are thrown as FakeError, which the export bodies turn into a status and a text.
 */
#include "fake_models.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "fake_state.h"
#include "json_writer.h"
#include "tensor_list.h"

namespace fake {
namespace {

// One accepted spelling and its element type. Several spellings may share a type, and the
// comparison is exact, so "FP32" is unknown.
struct ElementName {
  const char* name;
  int32_t dtype;
};

// The variant's "act" in the pack's words or as an element-type name.
constexpr ElementName activation_names[] = {
    {"fp32", ZK_DTYPE_FLOAT32},      {"float32", ZK_DTYPE_FLOAT32}, {"float", ZK_DTYPE_FLOAT32},
    {"fp16", ZK_DTYPE_FLOAT16},      {"float16", ZK_DTYPE_FLOAT16}, {"bf16", ZK_DTYPE_BFLOAT16},
    {"bfloat16", ZK_DTYPE_BFLOAT16}, {"int8", ZK_DTYPE_INT8},       {"uint8", ZK_DTYPE_UINT8},
    {"int16", ZK_DTYPE_INT16},       {"int32", ZK_DTYPE_INT32},     {"int64", ZK_DTYPE_INT64},
    {"bool", ZK_DTYPE_BOOL},
};

// The io_spec names; bfloat16 is one the application cannot name, as in the real libraries.
const char* spec_dtype_name(int32_t dtype) {
  switch (dtype) {
    case ZK_DTYPE_FLOAT32:
      return "float32";
    case ZK_DTYPE_FLOAT16:
      return "float16";
    case ZK_DTYPE_INT8:
      return "int8";
    case ZK_DTYPE_UINT8:
      return "uint8";
    case ZK_DTYPE_INT16:
      return "int16";
    case ZK_DTYPE_INT32:
      return "int32";
    case ZK_DTYPE_INT64:
      return "int64";
    case ZK_DTYPE_BOOL:
      return "bool";
    default:
      return "unsupported";
  }
}

// Takes the text after the last slash or backslash, up to its first dot, so extra suffixes do not
// matter: "models/affine.int8.bin" becomes "affine.int8.bin" and then "affine".
std::string model_stem(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = stem.find('.');
  if (dot != std::string::npos) stem.resize(dot);
  return stem;
}

// Searches just the window of count items from first, which is how one set is picked out of a
// longer list. With duplicate names the last one wins. The result refers to the caller's item and
// is not a copy.
const zk_tensor& find_input(const zk_tensor* items, int32_t first, int32_t count,
                            std::string_view name) {
  const zk_tensor* found = nullptr;
  if (items != nullptr) {
    for (int32_t i = first; i < first + count; ++i)
      if (items[i].name != nullptr && name == items[i].name) found = &items[i];
  }
  if (found == nullptr) throw FakeError("missing input " + std::string(name));
  int64_t expected = 0;
  // The models trust nbytes after this check. A float32 tensor of shape [2, 4] must state 32
  // bytes; null data passes when the tensor has no bytes.
  if (!zk::tensor_byte_count(found->dtype, found->ndim, found->shape, &expected) ||
      expected != found->nbytes || (found->nbytes > 0 && found->data == nullptr))
    throw FakeError("input " + std::string(name) + ": " + std::to_string(found->nbytes) +
                    " bytes do not match its element type and shape");
  return *found;
}

// Copies shape and bytes, so the output does not depend on the caller's buffer. The dtype is just
// a label here: nothing is converted. The input must have passed find_input.
OwnedTensor copy_as(const zk_tensor& input, const char* name, int32_t dtype) {
  OwnedTensor out;
  out.name = name;
  out.dtype = dtype;
  out.shape.assign(input.shape, input.shape + input.ndim);
  out.bytes.assign(static_cast<const char*>(input.data), static_cast<size_t>(input.nbytes));
  return out;
}

std::vector<OwnedTensor> run_identity(const Session& session, const zk_tensor& x) {
  if (session.dtype == ZK_DTYPE_BFLOAT16) {
    // Declared "unsupported": any 2-byte input passes and comes back as bfloat16.
    if (zk_dtype_width(x.dtype) != 2)
      throw FakeError("input x: element type " + std::to_string(x.dtype) +
                      " given, a 2-byte type expected");
  } else if (x.dtype != session.dtype) {
    throw FakeError("input x: element type " + std::to_string(x.dtype) + " given, " +
                    std::to_string(session.dtype) + " expected");
  }
  std::vector<OwnedTensor> outputs;
  outputs.push_back(copy_as(x, "y", session.dtype));
  return outputs;
}

// Computes y = a*x + b element by element and adds up the rounded results. With a = 2 and b = 1,
// the input [1, 2, 3] gives y = [3, 5, 7] and sum = 15.
std::vector<OwnedTensor> run_affine(const Session& session, const zk_tensor& x) {
  if (x.dtype != ZK_DTYPE_FLOAT32)
    throw FakeError("input x: element type " + std::to_string(x.dtype) + " given, 0 expected");
  std::vector<OwnedTensor> outputs(2);
  OwnedTensor& y = outputs[0];
  y = copy_as(x, "y", ZK_DTYPE_FLOAT32);
  const size_t n = y.bytes.size() / sizeof(float);
  float sum = 0;
  for (size_t i = 0; i < n; ++i) {
    float value;
    // The values live in a byte buffer, so they are moved in and out with memcpy rather than
    // through a float pointer, which would break the aliasing rules.
    std::memcpy(&value, y.bytes.data() + i * sizeof value, sizeof value);
    value = static_cast<float>(session.a * value + session.b);
    sum += value;
    std::memcpy(y.bytes.data() + i * sizeof value, &value, sizeof value);
  }
  OwnedTensor& total = outputs[1];
  // The shape stays empty, which makes this a scalar of rank 0. It holds one float even for an
  // empty input, where the sum is 0.
  total.name = "sum";
  total.dtype = ZK_DTYPE_FLOAT32;
  total.bytes.assign(reinterpret_cast<const char*>(&sum), sizeof sum);
  return outputs;
}

// Rank 2 gives the shape [-1, 4] and rank 0 gives []. The models do not hold inputs to this shape;
// they accept other sizes as well.
void write_io_entry(zk::JsonWriter& w, const char* name, int32_t dtype, int32_t rank) {
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("dtype");
  w.string(spec_dtype_name(dtype));
  w.key("shape");
  w.begin_array();
  for (int32_t i = 0; i < rank; ++i) w.integer(i == 0 ? -1 : 4);
  w.end_array();
  w.end_object();
}

}  // namespace

// Throws FakeError for an unknown model stem or element type, so no session exists with either
// left undecided.
std::unique_ptr<Session> make_session(std::string_view key, std::string_view role,
                                      const zk::JsonValue& variant, const zk::JsonValue& options) {
  auto session = std::make_unique<Session>();
  session->key = key;
  session->role = role;
  session->ep = zk::member_text(options, "ep", "");
  session->precision = zk::member_text(variant, "precision", "");
  const std::string stem = model_stem(zk::member_text(variant, "path", ""));
  if (stem == "identity") {
    session->model = Model::identity;
  } else if (stem == "affine") {
    session->model = Model::affine;
  } else if (stem == "failing") {
    session->model = Model::failing;
  } else {
    throw FakeError("fake: unknown model '" + stem + "'");
  }
  const std::string act = zk::member_text(variant, "act", "fp32");
  bool known = false;
  for (const ElementName& entry : activation_names) {
    if (act == entry.name) {
      session->dtype = entry.dtype;
      known = true;
    }
  }
  if (!known) throw FakeError("fake: unknown element type '" + act + "'");
  session->a = zk::member_number(options, "affine_a", 2);
  session->b = zk::member_number(options, "affine_b", 1);
  session->fail_operation = zk::member_text(options, "fail", "");
  session->fail_status = zk::member_int32(options, "fail_status", ZK_STATUS_FAILED);
  // An empty string leaves fail_text unset, so the failure comes without a text. A missing or
  // non-string member gets the default text, which is built even when no failure was requested and
  // is then not read.
  const zk::JsonValue* text = zk::find_member(options, "fail_text");
  if (text != nullptr && text->kind == zk::JsonKind::string) {
    if (!text->text.empty()) session->fail_text = text->text;
  } else {
    session->fail_text = "fake: " + session->fail_operation + " failed on request";
  }
  session->fail_after = zk::member_int32(options, "fail_after", 0);
  session->run_delay_us = std::max(0, zk::member_int32(options, "run_delay_us", 0));
  session->supports_batch = zk::member_is_true(options, "batch");
  const zk::JsonValue* placement = zk::find_member(options, "placement");
  // Placement is on unless the option is literally false; a missing member or one of another kind
  // leaves it on.
  session->has_placement =
      !(placement != nullptr && placement->kind == zk::JsonKind::boolean && !placement->boolean);
  return session;
}

std::vector<OwnedTensor> run_model(Session& session, const zk_tensor* items, int32_t first,
                                   int32_t count) {
  const zk_tensor& x = find_input(items, first, count, "x");
  if (session.run_delay_us > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(session.run_delay_us));
  // The input is checked before this, so a missing or misshapen one does not use up a run, while a
  // wrong element type is found later and does. With "fail_after" 2, runs 1 and 2 succeed and run
  // 3 fails, as do those after it.
  const int64_t run = session.runs.fetch_add(1) + 1;
  switch (session.model) {
    case Model::identity:
      return run_identity(session, x);
    case Model::affine:
      return run_affine(session, x);
    case Model::failing:
      if (run > session.fail_after)
        throw FakeError("failing model: run " + std::to_string(run) + " failed");
      return run_identity(session, x);
  }
  throw FakeError("fake: no such model");
}

// Fills a local list first and assigns it to the caller's at the end, so a failure halfway frees
// the parts and leaves the caller's list unchanged. Tracking also waits until the list is
// complete.
void hand_out(zk_tensors& list, const std::vector<OwnedTensor>& tensors) {
  zk_tensors built{};
  zk::alloc_tensor_items(built, static_cast<int32_t>(tensors.size()));
  try {
    for (size_t i = 0; i < tensors.size(); ++i) {
      const OwnedTensor& t = tensors[i];
      zk::fill_tensor(built.items[i], t.name, t.dtype, static_cast<int32_t>(t.shape.size()),
                      t.shape.data(), t.bytes.data(), static_cast<int64_t>(t.bytes.size()));
    }
  } catch (...) {
    zk::free_tensor_list(&built, 0);
    throw;
  }
  track_tensor_list(built);
  list = built;
}

std::string io_spec_json(const Session& session) {
  zk::JsonWriter w;
  w.begin_object();
  w.key("inputs");
  w.begin_array();
  // Affine works in float32 whatever the variant's "act" says, so its description must not repeat
  // session.dtype.
  const int32_t dtype = session.model == Model::affine ? ZK_DTYPE_FLOAT32 : session.dtype;
  write_io_entry(w, "x", dtype, 2);
  w.end_array();
  w.key("outputs");
  w.begin_array();
  write_io_entry(w, "y", dtype, 2);
  if (session.model == Model::affine) write_io_entry(w, "sum", ZK_DTYPE_FLOAT32, 0);
  w.end_array();
  w.key("supports_batch");
  w.boolean(session.supports_batch);
  w.key("supports_concurrency");
  w.boolean(true);
  w.key("timer");
  w.string("fake");
  w.key("ep");
  w.string(session.ep);
  w.end_object();
  return w.take();
}

// Describes one segment that holds all nodes on the role's device. An affine model in the "gpu"
// role gives NPU 0, GPU 2, CPU 0 and 100 percent accelerated. A role other than "npu" or "gpu"
// counts as CPU.
std::string placement_json(const Session& session) {
  const char* device = session.role == "npu" ? "NPU" : session.role == "gpu" ? "GPU" : "CPU";
  const int64_t nodes = session.model == Model::affine ? 2 : 1;
  zk::JsonWriter w;
  w.begin_object();
  w.key("source");
  w.string("fake");
  w.key("op_counts");
  w.begin_object();
  for (const char* cls : {"NPU", "GPU", "CPU"}) {
    w.key(cls);
    // The string_view makes this a comparison of text; two plain pointers would be compared by
    // address.
    w.integer(std::string_view(cls) == device ? nodes : 0);
  }
  w.end_object();
  w.key("accel_pct");
  if (std::string_view(device) == "CPU") {
    w.null();
  } else {
    w.real(100.0);
  }
  w.key("device_verified");
  w.boolean(true);
  w.key("fallback_top");
  w.begin_array();
  w.end_array();
  w.key("segments");
  w.begin_array();
  w.begin_object();
  w.key("dev");
  w.string(device);
  w.key("count");
  w.integer(nodes);
  w.key("share");
  w.real(1.0);
  w.end_object();
  w.end_array();
  w.key("sync_count");
  w.integer(0);
  w.key("precision");
  w.string(session.precision);
  w.key("profiled_runs");
  w.integer(5);
  w.end_object();
  return w.take();
}

// An empty result means that the caller should carry on. Without a "fail" option the stored
// operation is empty and matches none of the named operations.
std::optional<ZkStatus> requested_failure(const Session& session, std::string_view operation,
                                          char** err) {
  if (session.fail_operation != operation) return std::nullopt;
  if (session.fail_text) store_error(err, *session.fail_text);
  return session.fail_status;
}

// Swallows its own failures because contained calls it from inside its catch blocks, where a new
// exception would escape through the C interface.
void store_error(char** err, const std::string& text) {
  if (err == nullptr) return;
  try {
    *err = handed_text(text);
  } catch (...) {
    // Out of memory: the status still tells the caller what happened.
  }
}

}  // namespace fake
