// Process-wide state of the fake backend: what it handed out, what was called, and the
// overrides that tests set. Every function here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zk_api.h"

namespace fake {

// The engine name this build answers with ("fake", "cublaslt" or "onnxruntime").
const char* engine_name();

// Handing out and taking back. track() records a block the caller now owns; release() frees a
// live block and counts anything else as a bad release without freeing it.
void* track(void* block);
char* track_text(char* text);
void track_tensor_list(const zk_tensors& list);
void release(void* block);
void release_tensor_list(zk_tensors* list, int32_t free_list);
char* handed_text(std::string_view text);  // a tracked heap copy

void log_call(std::string_view name);
void count_table_call();
void count_api_fetch();

// Sessions are registered while open, so a stale or foreign handle is refused, not followed.
void register_session(void* session);
bool unregister_session(void* session);  // false (and a bad release) when it was not open
bool is_session(void* session);

std::string targets_json();
std::string versions_json();
int32_t abi_version();
std::optional<std::pair<int32_t, std::optional<std::string>>> available_override();

void remember_open(const char* key, const char* variant, const char* options);
void remember_configure(const char* text);

}  // namespace fake
