// The machine ID: which machine a result comes from, without giving away the operating system's
// own machine identifier. It is a keyed hash of the OS machine id where one can be read, else a
// random ID kept in the data folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zentrik {

inline constexpr std::string_view kOsIdScheme = "hmac-sha256/os-machine-id/v1";
inline constexpr std::string_view kRandomIdScheme = "random/v1";

// {"machine_id": 32 lowercase hex digits, "scheme": kOsIdScheme or kRandomIdScheme} of the data
// folder, worked out once per process, data folder and root and then kept (callers get copies).
// `root` is the folder the system files are read below ("/" on a live system; tests pass a fake
// tree). Safe to call from any thread; never fails.
Json machineIdentity(const std::string& dataDir, const std::string& root = "/");

// The OS machine id below `root`: <root>/etc/machine-id, else <root>/var/lib/dbus/machine-id,
// trimmed of surrounding white space and in upper case. A file whose content is not 32
// hexadecimal digits (systemd's "uninitialized" at first boot, an empty file) counts as missing,
// so machines never share the hash of a placeholder. None when neither file gives an id.
std::optional<std::string> osMachineId(const std::string& root = "/");

// The first 32 hex digits of HMAC-SHA256 over `text` under the identity key.
std::string hashMachineId(std::string_view text);

// The random ID kept in <data>/machine_id.json: the file's "machine_id" when it is 32 lowercase
// hex digits, else a new one from the secure random source, written back compactly as
// {"machine_id":…,"scheme":"random/v1"} (a failure to write is ignored). Throws StateError only
// when the random source gives no bytes.
std::string randomId(const std::string& dataDir);

}  // namespace zentrik
