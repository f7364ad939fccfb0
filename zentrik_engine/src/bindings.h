// The typed view of one backend library's zk_* interface: sixteen calls, bound either through the
// library's function table (when it exports zk_get_api_<backend>) or export by export. Nothing is
// converted, checked or freed here; the backend and session objects do that.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "native_library.h"
#include "zk_api.h"

namespace zentrik {

// The sixteen functions of the interface, in table order.
enum class ZkExport : uint8_t {
  abi,
  backend_name,
  backend_available,
  backend_targets,
  backend_versions,
  session_open,
  session_io_spec,
  session_predict,
  session_predict_batch,
  session_timed_loop,
  session_concurrency_probe,
  session_contention_probe,
  session_placement,
  session_close,
  free,
  tensors_free,
};
inline constexpr size_t kZkExportCount = 16;

// The export symbol of a function ("zk_abi_version", …, "zk_tensors_free").
const char* exportSymbol(ZkExport function);

// The table slot name of an export symbol ("zk_abi_version" -> "abi"); ArgumentError
// "no table entry for <symbol>" for any other symbol.
std::string_view tableSlotFor(std::string_view symbol);

// The byte position of a slot in the function table ("abi" 8 … "tensors_free" 128); ArgumentError
// whose message is the slot name for any other name.
size_t tableOffsetOf(std::string_view slot);

// One bound library. A view belongs to the thread that made it; each function is resolved on its
// first call and kept. In symbol mode a missing export fails that call with SymbolLookupError,
// again at every later call; in table mode the table's slot is called as the table gives it (a
// null slot fails like a missing export).
class ZentrikEngineBindings {
 public:
  // Gives the address of an export symbol, or throws.
  using Lookup = std::function<void*(const char* symbol)>;

  // How the view was bound.
  bool tableMode() const { return tableMode_; }

  int32_t zk_abi_version();
  const char* zk_backend_name();
  int32_t zk_backend_available(char** reason);
  char* zk_backend_targets();
  char* zk_backend_versions();
  void* zk_session_open(const char* targetKey, const char* variantJson, const char* optionsJson,
                        char** err);
  ZkStatus zk_session_io_spec(void* session, char** ioSpec);
  ZkStatus zk_session_predict(void* session, const zk_tensors* inputs, zk_tensors* outputs,
                              char** err);
  ZkStatus zk_session_predict_batch(void* session, const zk_tensors* inputs, int32_t batch,
                                    zk_tensors* outputs, char** err);
  ZkStatus zk_session_timed_loop(void* session, const zk_tensors* sets, int32_t setCount,
                                 const char* configJson, const int32_t* keep, int32_t keepCount,
                                 const int32_t* stop, zk_progress_fn progress, void* user,
                                 double** latencies, int32_t* latencyCount, char** keptJson,
                                 zk_tensors** kept, char** err);
  ZkStatus zk_session_concurrency_probe(void* session, const zk_tensors* inputs, int32_t streams,
                                        int32_t runs, const int32_t* stop, double* ips, char** err);
  ZkStatus zk_session_contention_probe(void* session, void* rival, const zk_tensors* inputs,
                                       const zk_tensors* rivalInputs, int32_t runs,
                                       const int32_t* stop, double* ips, double* rivalIps,
                                       char** err);
  char* zk_session_placement(void* session);
  void zk_session_close(void* session);
  void zk_free(void* memory);
  void zk_tensors_free(zk_tensors* list, int32_t freeList);

  // The address behind `function`, resolving it when needed (SymbolLookupError when it cannot
  // be had). Two views over one library give the same addresses.
  void* address(ZkExport function);

 private:
  friend ZentrikEngineBindings bindingsFor(const NativeLibrary& library,
                                           const std::string& backend);
  ZentrikEngineBindings(Lookup lookup, bool tableMode)
      : lookup_(std::move(lookup)), tableMode_(tableMode) {}

  template <class Fn>
  Fn resolve(ZkExport function) {
    return reinterpret_cast<Fn>(address(function));
  }

  Lookup lookup_;
  bool tableMode_;
  std::array<void*, kZkExportCount> resolved_{};
};

// The view of `library` for the backend registered as `backend` ("onnxruntime", "cublaslt",
// "litert"): through the table of zk_get_api_<backend> when the library exports that getter
// (called once here; its version word is never read), export by export otherwise. A getter
// that returns no table fails with NativeBackendError.
ZentrikEngineBindings bindingsFor(const NativeLibrary& library, const std::string& backend);

}  // namespace zentrik
