/*
 * Forwards typed calls to functions whose addresses are found at run time. Each zk_* method goes
 * through resolve to address, which asks the view's lookup for a symbol the first time and keeps
 * the answer. bindingsFor chooses that lookup: one asks the library for the export by name, the
 * other reads a pointer out of the library's function table. Both start from the rows of kExports,
 * which tie an enumerator to its symbol, its slot name and its byte offset, so those rows must
 * stay in the order of ZkExport.
 */
#include "bindings.h"

#include <cstring>

#include "base/errors.h"

namespace zentrik {
namespace {

// Slots are 8 bytes wide and the first function sits at byte 8, so row n has offset 8 + 8 * n:
// session_close is row 13, at 8 + 104 = 112. A wrong offset would not be noticed here; another
// function's address would be called through the wrong type.
struct ExportRow {
  const char* symbol;
  const char* slot;
  size_t offset;
};

// Export symbol, table slot name and the slot's byte position, in table order.
constexpr std::array<ExportRow, kZkExportCount> kExports = {{
    {"zk_abi_version", "abi", 8},
    {"zk_backend_name", "backend_name", 16},
    {"zk_backend_available", "backend_available", 24},
    {"zk_backend_targets", "backend_targets", 32},
    {"zk_backend_versions", "backend_versions", 40},
    {"zk_session_open", "session_open", 48},
    {"zk_session_io_spec", "session_io_spec", 56},
    {"zk_session_predict", "session_predict", 64},
    {"zk_session_predict_batch", "session_predict_batch", 72},
    {"zk_session_timed_loop", "session_timed_loop", 80},
    {"zk_session_concurrency_probe", "session_concurrency_probe", 88},
    {"zk_session_contention_probe", "session_contention_probe", 96},
    {"zk_session_placement", "session_placement", 104},
    {"zk_session_close", "session_close", 112},
    {"zk_free", "free", 120},
    {"zk_tensors_free", "tensors_free", 128},
}};

}  // namespace

// The enumerator's value is the row index and is not range-checked, so only the sixteen declared
// values may be passed. The returned text is a string literal and needs no freeing.
const char* exportSymbol(ZkExport function) {
  return kExports[static_cast<size_t>(function)].symbol;
}

// The result views a literal in kExports, so it stays valid after the argument is gone.
std::string_view tableSlotFor(std::string_view symbol) {
  for (const ExportRow& row : kExports)
    if (symbol == row.symbol) return row.slot;
  throw ArgumentError("no table entry for " + std::string(symbol));
}

// Expects the slot name, not the symbol: "session_open" gives 48, while "zk_session_open" throws.
size_t tableOffsetOf(std::string_view slot) {
  for (const ExportRow& row : kExports)
    if (slot == row.slot) return row.offset;
  throw ArgumentError(std::string(slot));
}

// Null marks a function that is not resolved yet. When lookup_ throws, the assignment never
// happens and the entry stays null, which is why a later call tries again. Taking the entry by
// reference is what stores the address for the next call.
void* ZentrikEngineBindings::address(ZkExport function) {
  void*& slot = resolved_[static_cast<size_t>(function)];
  if (slot == nullptr) slot = lookup_(exportSymbol(function));
  return slot;
}

ZentrikEngineBindings bindingsFor(const NativeLibrary& library, const std::string& backend) {
  const std::string getterSymbol = "zk_get_api_" + backend;
  void* getter = library.find(getterSymbol.c_str());
  // The missing getter is no error, it selects symbol mode. For "litert" the name tried is
  // zk_get_api_litert. The lambda keeps its own copy of the NativeLibrary object, so it does not
  // depend on the caller's reference.
  if (getter == nullptr) {
    return ZentrikEngineBindings([library](const char* symbol) { return library.lookup(symbol); },
                                 false);
  }
  const auto* table = reinterpret_cast<zk_get_api_fn>(getter)();
  if (table == nullptr) throw NativeBackendError(getterSymbol + " returned no function table");
  const auto* base = reinterpret_cast<const std::byte*>(table);
  // Only the table's address is captured, not the library, so the table must stay in memory for as
  // long as the view is used.
  return ZentrikEngineBindings(
      [base, getterSymbol](const char* symbol) {
        void* address = nullptr;
        // Copies the pointer's bytes from the computed position: "zk_session_predict" becomes slot
        // "session_predict", offset 64, so bytes 64 to 71 are read.
        std::memcpy(&address, base + tableOffsetOf(tableSlotFor(symbol)), sizeof address);
        // Checked before address can hand the pointer on, so an empty slot ends in an exception
        // instead of a call through null.
        if (address == nullptr)
          throw SymbolLookupError(std::string("Failed to lookup symbol '") + symbol +
                                  "': the table of " + getterSymbol + " has no entry for it");
        return address;
      },
      true);
}

// Here and in the methods below, the function type and the enumerator must name the same function.
// resolve casts without checking, so a mismatched pair would still compile.
int32_t ZentrikEngineBindings::zk_abi_version() {
  return resolve<zk_abi_version_fn>(ZkExport::abi)();
}

const char* ZentrikEngineBindings::zk_backend_name() {
  return resolve<zk_backend_name_fn>(ZkExport::backend_name)();
}

int32_t ZentrikEngineBindings::zk_backend_available(char** reason) {
  return resolve<zk_backend_available_fn>(ZkExport::backend_available)(reason);
}

char* ZentrikEngineBindings::zk_backend_targets() {
  return resolve<zk_backend_targets_fn>(ZkExport::backend_targets)();
}

char* ZentrikEngineBindings::zk_backend_versions() {
  return resolve<zk_backend_versions_fn>(ZkExport::backend_versions)();
}

// Success is not judged here: the returned handle and whatever was put in err go to the caller as
// they are.
void* ZentrikEngineBindings::zk_session_open(const char* targetKey, const char* variantJson,
                                             const char* optionsJson, char** err) {
  return resolve<zk_session_open_fn>(ZkExport::session_open)(targetKey, variantJson, optionsJson,
                                                             err);
}

ZkStatus ZentrikEngineBindings::zk_session_io_spec(void* session, char** ioSpec) {
  return resolve<zk_session_io_spec_fn>(ZkExport::session_io_spec)(session, ioSpec);
}

ZkStatus ZentrikEngineBindings::zk_session_predict(void* session, const zk_tensors* inputs,
                                                   zk_tensors* outputs, char** err) {
  return resolve<zk_session_predict_fn>(ZkExport::session_predict)(session, inputs, outputs, err);
}

ZkStatus ZentrikEngineBindings::zk_session_predict_batch(void* session, const zk_tensors* inputs,
                                                         int32_t batch, zk_tensors* outputs,
                                                         char** err) {
  return resolve<zk_session_predict_batch_fn>(ZkExport::session_predict_batch)(session, inputs,
                                                                               batch, outputs, err);
}

// setCount and keepCount share a type, as do keep and stop, so exchanging them would compile
// without a warning; keep the order of zk_session_timed_loop_fn.
ZkStatus ZentrikEngineBindings::zk_session_timed_loop(void* session, const zk_tensors* sets,
                                                      int32_t setCount, const char* configJson,
                                                      const int32_t* keep, int32_t keepCount,
                                                      const int32_t* stop, zk_progress_fn progress,
                                                      void* user, double** latencies,
                                                      int32_t* latencyCount, char** keptJson,
                                                      zk_tensors** kept, char** err) {
  return resolve<zk_session_timed_loop_fn>(ZkExport::session_timed_loop)(
      session, sets, setCount, configJson, keep, keepCount, stop, progress, user, latencies,
      latencyCount, keptJson, kept, err);
}

ZkStatus ZentrikEngineBindings::zk_session_concurrency_probe(void* session,
                                                             const zk_tensors* inputs,
                                                             int32_t streams, int32_t runs,
                                                             const int32_t* stop, double* ips,
                                                             char** err) {
  return resolve<zk_session_concurrency_probe_fn>(ZkExport::session_concurrency_probe)(
      session, inputs, streams, runs, stop, ips, err);
}

// Both sessions go through this one view's function. The session and rival arguments have matching
// types in pairs, so their order is not checked by the compiler either.
ZkStatus ZentrikEngineBindings::zk_session_contention_probe(
    void* session, void* rival, const zk_tensors* inputs, const zk_tensors* rivalInputs,
    int32_t runs, const int32_t* stop, double* ips, double* rivalIps, char** err) {
  return resolve<zk_session_contention_probe_fn>(ZkExport::session_contention_probe)(
      session, rival, inputs, rivalInputs, runs, stop, ips, rivalIps, err);
}

char* ZentrikEngineBindings::zk_session_placement(void* session) {
  return resolve<zk_session_placement_fn>(ZkExport::session_placement)(session);
}

void ZentrikEngineBindings::zk_session_close(void* session) {
  resolve<zk_session_close_fn>(ZkExport::session_close)(session);
}

// Resolved on first use like the others, so in symbol mode a library lacking this export is
// noticed only when something is first released, not when the view is made.
void ZentrikEngineBindings::zk_free(void* memory) {
  resolve<zk_free_fn>(ZkExport::free)(memory);
}

void ZentrikEngineBindings::zk_tensors_free(zk_tensors* list, int32_t freeList) {
  resolve<zk_tensors_free_fn>(ZkExport::tensors_free)(list, freeList);
}

}  // namespace zentrik
