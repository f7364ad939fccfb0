// The fake backend's sessions and the three models they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "zk_api.h"

namespace fake {

// A failure inside the fake; its message becomes the export's error text.
struct FakeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An output that the fake owns until it is copied into a caller's tensor list.
struct OwnedTensor {
  std::string name;
  int32_t dtype = ZK_DTYPE_FLOAT32;
  std::vector<int64_t> shape;
  std::string bytes;
};

enum class Model { identity, affine, failing };

struct Session {
  std::string key;
  std::string role;
  std::string ep;
  std::string precision;
  Model model = Model::identity;
  int32_t dtype = ZK_DTYPE_FLOAT32;  // element type of identity and failing
  double a = 2;
  double b = 1;
  std::string fail_operation;  // "" when no failure was asked for
  int32_t fail_status = ZK_STATUS_FAILED;
  std::optional<std::string> fail_text;  // none: the failure stores no text
  int64_t fail_after = 0;                // successful runs of the failing model
  std::atomic<int64_t> runs{0};
  int64_t run_delay_us = 0;
  bool supports_batch = false;
  bool has_placement = true;
  std::string variant_json;  // the texts as given to zk_session_open
  std::string options_json;
};

// Builds a session for a target (key and role) from the parsed variant and options documents.
// Throws FakeError for an unknown model or element type.
std::unique_ptr<Session> make_session(std::string_view key, std::string_view role,
                                      const zk::JsonValue& variant, const zk::JsonValue& options);

// One inference over the tensors items[first .. first + count). The last tensor of an input's
// name counts; other tensors are ignored. Throws FakeError.
std::vector<OwnedTensor> run_model(Session& session, const zk_tensor* items, int32_t first,
                                   int32_t count);

// Copies outputs into the caller's list as tracked heap blocks (items with room for one record).
// On failure nothing stays allocated and the list is left untouched.
void hand_out(zk_tensors& list, const std::vector<OwnedTensor>& tensors);

std::string io_spec_json(const Session& session);
std::string placement_json(const Session& session);

// When the session's options asked `operation` to fail: stores the failure text through `err`
// (when there is one and err is not null) and gives the status to return.
std::optional<ZkStatus> requested_failure(const Session& session, std::string_view operation,
                                          char** err);

// Stores a tracked copy of `text` through `err` when err is not null; never throws.
void store_error(char** err, const std::string& text);

}  // namespace fake
