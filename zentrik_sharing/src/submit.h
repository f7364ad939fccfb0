// Result submissions: building the "zentrik.submission/1" body from a kept record, the outbox
// under <data>/outbox/ that queues signed submissions and the install registration, the upload
// pass that posts them to the results service, and what the service answered.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "http.h"
#include "json/json.h"

namespace zentrik {

inline constexpr char kSubmissionSchema[] = "zentrik.submission/1";

// ---- Building ----

// The submission body of a record, without its signature: the whitelisted parts of the record's
// shared view, scrubbed with this machine's scrubbers, then "payload_sha256" as the last key.
// `identity` is {"machine_id", "scheme"}. Throws TypeError for a malformed record (present
// "entries", "targets", box "cards" or "attempts" that is not a list, an entry that is not a map).
Json buildSubmission(const Json& record, const Json& identity);

// Why the run is not submitted: "stopped run", "diagnostics run", "quick run", "terms not
// accepted" or "sharing off"; none when it is.
std::optional<std::string> notQueuedBecause(const Json& record, const std::string& dataDir);

// SHA-256 of the map's canonical JSON (keys sorted, "," and ":"), 64 lowercase hex digits.
std::string payloadDigest(const Json& map);

// A record's "created" (local time with a "+hh:mm" or "+hhmm" offset) as a UTC text
// "YYYY-MM-DDTHH:MM:SSZ"; none for anything else. Out-of-range fields roll over.
std::optional<std::string> utcFromCreated(const Json& created);

// ---- Outbox ----

// <data>/outbox, and the folder of the install registration's files in it.
std::string outboxDir(const std::string& dataDir);
std::string installsDir(const std::string& dataDir);

// Queues make(record) as outbox/<record id>.json unless notQueuedBecause names a reason (none is
// returned then and nothing written), then keeps the newest 200 queued files. Gives the path.
// Throws ArgumentError when the record's id cannot be a file name of the outbox.
using MakeSubmission = std::function<Json(const Json& record)>;
std::optional<std::string> queueSubmission(const Json& record, const std::string& dataDir,
                                           const MakeSubmission& make);

// The queued submission files (outbox/*.json, regular files only), oldest modification first,
// the name breaking ties.
std::vector<std::string> pendingSubmissions(const std::string& dataDir);

// "sent", "rejected" or "queued" after the first of sent/<id>.json, rejected/<id>.json and
// <id>.json that exists in the outbox; none when none does or the id is not a file name.
std::optional<std::string> submissionStatus(const std::string& id, const std::string& dataDir);

// The "receipt" map of outbox/sent/<id>.json; none when the file is missing, unreadable, not
// JSON or holds no such map.
std::optional<Json> sentReceipt(const std::string& id, const std::string& dataDir);

// The verification code of a receipt digest: its first 12 characters in upper case as
// XXXX-XXXX-XXXX. None when there is no digest, it is shorter than 12 characters or it is not
// made of hexadecimal digits only (the code goes into a web address).
std::optional<std::string> verificationCodeOf(const std::optional<std::string>& hash);

// Writes installs/pending.json, replacing an earlier one.
void queueRegistration(const std::string& dataDir, const Json& body);

// The "install_pubkey" of installs/registered.json, else of installs/pending.json; a file that
// is not JSON, or not a regular file (a link is not followed), is passed over. Throws when a file
// exists but cannot be read or is not a map.
std::optional<std::string> registeredOrQueuedKey(const std::string& dataDir);

// The "install_pubkey" of installs/conflict.json (conflict) or installs/rejected.json; none when
// the file is missing, unreadable, not JSON or has no such text.
std::optional<std::string> refusedKey(const std::string& dataDir, bool conflict);

// True when installs/rejected.json is a JSON map without "build_hmac".
bool refusedUnsigned(const std::string& dataDir);

// Deletes the conflict and refusal files of the registration where they exist.
void clearRefusal(const std::string& dataDir);

// The text that keeps the upload pass from posting submissions, or none.
std::optional<std::string> registrationProblem(const std::string& dataDir);

// ---- Upload ----

// Throws ArgumentError "results endpoint must be https: <url>" unless the URL is https, or http
// to localhost, 127.0.0.1 or ::1.
void checkUrl(const std::string& url);

// The registration endpoint of a submissions endpoint: the last path segment dropped when it is
// "submissions", then "installs" appended; everything else of the URL kept.
std::string installsUrl(const std::string& url);

// Whether this build may upload now, and why not.
std::pair<bool, std::optional<std::string>> canSend(const std::string& dataDir,
                                                    const BuildConfig& config);

struct PostResult {
  std::optional<int> status;  // none when no answer came
  std::string text;  // the reply (at most 65,536 bytes, ill-formed UTF-8 as U+FFFD), or the failure
};

// Posts a JSON body with the results service's headers, waiting at most `timeout` to connect,
// for the head and between two pieces of the reply. Never throws.
PostResult httpPost(const std::string& url, const std::string& body,
                    std::chrono::milliseconds timeout, const HttpClientOptions& http = {});

// One upload pass: the pending registration first (when it is a regular file: a link or pipe is
// passed over), then the queued submissions, oldest first, each posted at most once and filed
// by the answer. Gives {"sent", "rejected", "failed",
// "pending", "reason"}. Only one pass runs at a time per process; another one returns at once with
// "upload already in progress". Throws checkUrl's error for a refused endpoint and the
// file-system errors of the pass. `http` sets the client's trust (the system store by default).
Json flush(const std::string& dataDir, const BuildConfig& config,
           const HttpClientOptions& http = {});

}  // namespace zentrik
