// One inference of an open session, and the answer that there is no batched path.
#pragma once

#include <cstdint>

#include "ort_session.h"
#include "zk_api.h"

namespace zk {

// The work of zk_session_predict and zk_session_predict_batch, with the export's parameters
// (`session` may be null). A failure may also be thrown: the export then answers status 1 with
// the failure's text.
ZkStatus session_predict(OrtBackendSession* session, const zk_tensors* inputs, zk_tensors* outputs,
                         char** err);
ZkStatus session_predict_batch(OrtBackendSession* session, const zk_tensors* inputs, int32_t batch,
                               zk_tensors* outputs, char** err);

}  // namespace zk
