// The frame shared by the exports: what availability, the targets document and session opening
// answer, with every failure turned into the export's result. Written over a discovery and a
// session opener so that any device table can be put behind them; the exports use the process's
// own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "discovery.h"
#include "json_value.h"
#include "ort_session.h"

namespace zk {

using SessionOpener = std::function<std::unique_ptr<OrtBackendSession>(
    const EpTarget& target, const JsonValue& variant, const JsonValue& options)>;

// zk_backend_available: 1 when the target list holds a target; otherwise 0 and, when `reason`
// is not null, the reason document stored through it.
int32_t report_availability(TargetDiscovery& discovery, char** reason);

// zk_backend_targets: the targets document as a heap text, "[]" when anything fails.
char* targets_text(TargetDiscovery& discovery);

// zk_backend_versions: the versions document as a heap text, "{}" when anything fails.
char* versions_text();

// zk_session_open: a new session record on the target `target_key` (null reads as ""), or null
// with the error text stored through `err` when it is not null.
void* open_session(TargetDiscovery& discovery, const SessionOpener& opener, const char* target_key,
                   const char* variant_json, const char* options_json, char** err);

// The io_spec document of a session: inputs and outputs with names, element types and shapes,
// then what the session supports.
std::string io_spec_document(const OrtBackendSession& session);

}  // namespace zk
