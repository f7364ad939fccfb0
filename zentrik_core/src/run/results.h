// Result records and their files: cleaning, which makes any in-memory record encodable (worker
// lines, result files, the run history), the random identifiers of runs, records and backend
// objects, building a finished run's record, and saving and reading results files
// (<data>/results/<YYYYMMDD-HHMMSS>_<first 8 characters of the id>.json).
#pragma once

#include <string>
#include <vector>

#include "arrays/ndarray.h"
#include "json/json.h"
#include "run/time_stamps.h"
#include "suite/suite.h"
#include "suite/target.h"

namespace zentrik {

// The JSON-safe copy of a record, at every depth: map entries whose key begins with "_" are
// dropped (the others keep their order), NaN and the infinities become null, a binary value
// becomes the list of its bytes as integers, a discarded value becomes null; everything else is
// kept. Never fails.
Json clean(const Json& value);

// An array as the flat list of its elements in storage order (the shape is not kept): reals for
// float16, float32 and float64 arrays, with non-finite elements as null; integers for every
// other element type, bool included (0 and 1).
Json clean(const NDArray& array);

// A random version-4 UUID in its 36-character text form, lowercase hexadecimal grouped 8-4-4-4-12,
// from 16 bytes of OpenSSL's cryptographically secure generator. Throws StateError only when
// that generator cannot give bytes.
std::string uuid4();

// True for the 36-character form uuid4 gives: lower-case hexadecimal digits grouped 8-4-4-4-12
// with "-".
bool isUuidText(const std::string& text);

// The first fifteen keys of a run's result record, in their order: "schema", a new "id",
// "app_version", "score_version", "machine_id", "suite" ({"id", "version"}), "created" (the
// local time stamp of `finished`), "duration_s" (finished − started, to 2 decimals), "stopped",
// "system", "runtimes", "config", "targets" (per target "id", "backend", "role", "name",
// "vendor", "device", and "threads" when the target's options hold that map), "entries" and
// "scores". Values are stored as given.
Json buildRecord(const Json& config, const Json& entries, WallTime finished, WallTime started,
                 const std::string& machineId, const Json& runtimes, const Json& scores,
                 bool stopped, const Suite& suite, const Json& system,
                 const std::vector<Target>& targets);

// The saved text of a record: its clean() copy as Python's json.dumps writes it at indent 1, with
// no final line feed.
std::string toJson(const Json& record);

// Writes the record atomically to <data>/results/<fileStamp of now>_<id8>.json (creating the
// folders) and, with `addToHistory`, appends its summary to the history; returns the file's
// path. A record whose "id" is not uuid4's form is refused with ArgumentError before anything
// is written, so the id can never steer the file elsewhere. Folder and results-file failures
// reach the caller (and nothing is appended); so does a failure of the history write, after the
// results file is written. A link in the place of the results folder is refused, never written
// through.
std::string saveRecord(const Json& record, const std::string& dataDir, bool addToHistory);

// The record in a results file. Throws FileSystemError when the file cannot be read and
// FormatException when it is not JSON or holds no JSON object.
Json loadRecord(const std::string& path);

}  // namespace zentrik
