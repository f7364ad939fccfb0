// SHA-256 of files and HMAC-SHA256 of texts, as lowercase hexadecimal, through OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// 64 lowercase hex digits of the file's SHA-256, read 4 MiB at a time; "" when the file cannot
// be opened or a read fails, and at once when a link, pipe, device or folder is at the path.
std::string file_sha256_hex(const std::string& path);

// The bytes that a hexadecimal key text stands for: pairs of digits from the start (either
// case); a last unpaired digit is ignored; any pair with another character gives no bytes at all.
std::string hex_to_bytes(std::string_view hex);

// 64 lowercase hex digits of HMAC-SHA256 of `message` under the key hex_to_bytes(key_hex).
std::string hmac_sha256_hex(std::string_view key_hex, std::string_view message);

}  // namespace zk
