// The measuring worker's side of the worker line protocol, independent of how lines travel: a
// line loop that reads protocol lines and emits answers, and the measuring thread it starts,
// which loads the workload pack, registers the backends and runs one job, box attempt or
// description at a time. The two threads share only the stop word and exchange plain messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "suite/backend.h"
#include "json/json.h"
#include "suite/suite.h"
#include "protocol/worker_messages.h"

namespace zentrik {

// Registers the backend adapters on the calling thread's registry: (data folder, loaded pack,
// extra map).
using RegisterBackends =
    std::function<void(const std::string& dataDir, const Suite& suite, const Json& extra)>;

struct WorkerConfig {
  std::string workloads;  // folder of the installed pack, the one holding manifest.json
  std::string data;       // the application's data folder; exchange files live in <data>/worker
  // Called once on the measuring thread after the pack has loaded.
  RegisterBackends registerBackends;
  Json extra = Json::object();  // handed to registerBackends unchanged
};

// The next input line (without its line feed), waiting for it; none at the end of the input.
using WorkerInput = std::function<std::optional<std::string>()>;
// Receives one protocol line at a time, without a line feed.
using WorkerOutput = std::function<void(const std::string& line)>;

// How a conversation ended.
enum class WorkerEnd {
  quit,        // the input said "quit"
  endOfInput,  // the input ended without "quit"
  fatal,       // the one "fatal" line was emitted; the process must exit with code 70
};

// Serves one conversation. Sweeps old exchange files, starts the measuring thread and waits for
// it to load the pack and register the backends (a failure there emits one "fatal" line and no
// "ready"), emits "ready", then handles input lines until "quit" or the end of the input:
// "job" and "box" clear the stop word and go to the measuring thread, "describe" and "go" go to
// it unchanged, "stop" sets the stop word, anything else is ignored. The measuring thread's
// messages are emitted in the order it sends them. Every line is emitted from the calling
// thread; `input` is read on a thread of its own, which ends once `input` answers after the
// conversation is over.
//
// When it returns, the stop word is set and the measuring thread takes no more messages; an
// attempt still running is given up to about two seconds to notice the stop, and is then left
// to end on its own, touching nothing of the caller's. Nothing more is emitted.
WorkerEnd serveWorker(const WorkerConfig& config, WorkerInput input, WorkerOutput output);

// Deletes the regular files of <data>/worker (not in subfolders, not through links) whose
// extension is exactly ".npz", or that are temporary files "raw_*.npz.tmp" or "ref_*.npz.tmp",
// and that were last modified more than 3600 s ago; a file that cannot be read or deleted is
// skipped. Returns how many it deleted; 0 when the folder does not exist or is a link.
int64_t sweepWorkerFiles(const std::string& dataDir);

// The description of `backend` in the answer to "describe": its targets and versions when its
// availability test passes; otherwise the reason, which is the text of what the test threw, the
// backend's own reason, or "no targets".
BackendDescription describeBackend(Backend& backend);

}  // namespace zentrik
