// Opening a session: the target, the two documents, the precision, the device's primary context,
// the cuBLASLt handle, the GEMM model, for the 8-bit formats the GPU ReLU kernel, and tuning.
#pragma once

#include <memory>

#include "json_value.h"
#include "session.h"

namespace zk {

// zk_session_open: a new session, or null with the failure text stored through `err` when it
// is not null. A null key reads as "", a null document as "{}". A failed open releases what it
// had built (the primary context stays retained).
void* open_session(const char* key, const char* variant_json, const char* options_json, char** err);

// Steps from the context up to the ReLU kernel (tuning comes after), for a session whose
// target, driver, precision and precision_name are set; throws the failure text.
void open_on_device(CublasLtSession& session, const JsonValue& variant);

}  // namespace zk
