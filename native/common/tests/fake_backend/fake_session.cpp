// Session exports of the fake: open, io_spec, predict, batched predict, placement, close and the
// release of tensor lists.
#include <memory>
#include <string>

#include "fake_exports.h"
#include "json_value.h"

using fake::Session;

namespace {

// The "role" of the target whose "key" is `key` in the current targets document.
bool find_target(const std::string& key, std::string& role) {
  // The targets document is read and parsed afresh on each call, so an override set between two
  // opens takes effect at the second.
  const std::string text = fake::targets_json();
  const zk::JsonValue targets = zk::parse_json(text.c_str());
  for (const zk::JsonValue& target : targets.elements) {
    // The match is exact and case-sensitive, and the first one wins. Entries whose "key" is
    // missing or not a string are passed over.
    const zk::JsonValue* member = zk::find_member(target, "key");
    if (member != nullptr && member->kind == zk::JsonKind::string && member->text == key) {
      role = zk::member_text(target, "role", "");
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

void* zk_session_open(const char* target_key, const char* variant_json, const char* options_json,
                      char** err) {
  fake::log_call("zk_session_open");
  try {
    // Recorded before any check, so a refused open can be inspected too, with null arguments still
    // told apart from empty ones.
    fake::remember_open(target_key, variant_json, options_json);
    const std::string key = target_key != nullptr ? target_key : "";
    std::string role;
    if (!find_target(key, role)) {
      fake::store_error(err, "unknown target " + key);
      return nullptr;
    }
    bool variant_ok = false;
    bool options_ok = false;
    const zk::JsonValue variant = zk::parse_json(variant_json, &variant_ok);
    const zk::JsonValue options =
        zk::parse_json(options_json != nullptr ? options_json : "{}", &options_ok);
    // Both documents are parsed before either is judged, and the variant is reported first when
    // both are malformed.
    if (!variant_ok || !options_ok) {
      fake::store_error(err, !variant_ok ? "malformed variant JSON" : "malformed options JSON");
      return nullptr;
    }
    std::unique_ptr<Session> session = fake::make_session(key, role, variant, options);
    // The session is not registered yet, so returning here destroys it through the unique_ptr and
    // the live count never sees it.
    if (fake::requested_failure(*session, "open", err)) return nullptr;
    session->variant_json = variant_json;
    session->options_json = options_json != nullptr ? options_json : "{}";
    // Registering comes before release(): if the insertion throws, the unique_ptr still owns the
    // session and frees it.
    fake::register_session(session.get());
    return session.release();
  } catch (const std::exception& e) {
    fake::store_error(err, e.what());
  } catch (...) {
    fake::store_error(err, "fake: unknown failure");
  }
  return nullptr;
}

ZkStatus zk_session_io_spec(void* handle, char** io_spec) {
  fake::log_call("zk_session_io_spec");
  Session* session = fake::session_of(handle);
  if (session == nullptr || io_spec == nullptr) return ZK_STATUS_BAD_ARGUMENTS;
  // This export has no error pointer, so a requested failure shows only in its status.
  if (auto status = fake::requested_failure(*session, "io_spec", nullptr)) return *status;
  return fake::contained(nullptr, "", [&] {
    *io_spec = fake::handed_text(fake::io_spec_json(*session));
    return ZK_STATUS_OK;
  });
}

ZkStatus zk_session_predict(void* handle, const zk_tensors* inputs, zk_tensors* outputs,
                            char** err) {
  fake::log_call("zk_session_predict");
  // Cleared before the checks, so every failing path leaves an empty list. Whatever the caller's
  // record held before is overwritten, not freed.
  if (outputs != nullptr) *outputs = zk_tensors{};
  Session* session = fake::session_of(handle);
  if (session == nullptr || inputs == nullptr || outputs == nullptr) {
    fake::store_error(err, "predict: not an open session or no input and output lists");
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  if (auto status = fake::requested_failure(*session, "predict", err)) return *status;
  return fake::contained(err, "", [&] {
    fake::hand_out(*outputs, fake::run_model(*session, inputs->items, 0, inputs->count));
    return ZK_STATUS_OK;
  });
}

ZkStatus zk_session_predict_batch(void* handle, const zk_tensors* inputs, int32_t batch,
                                  zk_tensors* outputs, char** err) {
  fake::log_call("zk_session_predict_batch");
  if (outputs != nullptr) *outputs = zk_tensors{};
  Session* session = fake::session_of(handle);
  if (session == nullptr || inputs == nullptr || outputs == nullptr) {
    fake::store_error(err, "predict_batch: not an open session or no input and output lists");
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  if (auto status = fake::requested_failure(*session, "predict_batch", err)) return *status;
  if (!session->supports_batch) {
    fake::store_error(err, "fake sessions have no batched path");
    return ZK_STATUS_UNSUPPORTED;
  }
  if (batch <= 0) {
    fake::store_error(err, "predict_batch: batch " + std::to_string(batch) + " is not positive");
    return ZK_STATUS_BAD_ARGUMENTS;
  }
  return fake::contained(err, "", [&] {
    // Integer division drops the remainder: 4 tensors in 3 sets give 1 per set and the fourth is
    // ignored, while 1 tensor in 2 sets gives 0, so each run gets an empty range.
    const int32_t per_set = inputs->count / batch;
    std::vector<fake::OwnedTensor> all;
    for (int32_t set = 0; set < batch; ++set) {
      for (fake::OwnedTensor& t : fake::run_model(*session, inputs->items, set * per_set, per_set))
        all.push_back(std::move(t));
    }
    // Nothing is handed out until every set has run, so a failure in a later set leaves the
    // caller's list empty.
    fake::hand_out(*outputs, all);
    return ZK_STATUS_OK;
  });
}

char* zk_session_placement(void* handle) {
  fake::log_call("zk_session_placement");
  Session* session = fake::session_of(handle);
  // With neither status nor error text to return, null stands for a refused handle, a session
  // without placement and a requested failure alike.
  if (session == nullptr || !session->has_placement || session->fail_operation == "placement")
    return nullptr;
  try {
    return fake::handed_text(fake::placement_json(*session));
  } catch (...) {
    return nullptr;
  }
}

void zk_session_close(void* handle) {
  fake::log_call("zk_session_close");
  if (handle == nullptr) return;
  // Unregistering both checks and claims the handle: of two closes only one gets true and deletes,
  // and the other is counted as a bad release.
  if (fake::unregister_session(handle)) delete static_cast<Session*>(handle);
}

void zk_tensors_free(zk_tensors* list, int32_t free_list) {
  fake::log_call("zk_tensors_free");
  fake::release_tensor_list(list, free_list);
}

}  // extern "C"
