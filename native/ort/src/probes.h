// Throughput probes: several concurrent streams on one session, and one session beside a rival.
#pragma once

#include <cstdint>

#include "ort_session.h"
#include "zk_api.h"

namespace zk {

// The work of zk_session_concurrency_probe and zk_session_contention_probe, with the exports'
// parameters (sessions may be null). A failure may also be thrown: the export then answers
// status 1 with "concurrency probe: " or "contention probe: " and the failure's text.
ZkStatus session_concurrency_probe(OrtBackendSession* session, const zk_tensors* inputs,
                                   int32_t streams, int32_t runs, const int32_t* stop, double* ips,
                                   char** err);
ZkStatus session_contention_probe(OrtBackendSession* session, OrtBackendSession* rival,
                                  const zk_tensors* inputs, const zk_tensors* rival_inputs,
                                  int32_t runs, const int32_t* stop, double* ips, double* rival_ips,
                                  char** err);

}  // namespace zk
