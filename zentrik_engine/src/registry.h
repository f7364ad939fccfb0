// Backends made by name. Every thread has its own registry of factories: a thread that makes
// backends (the UI thread of the application, the worker's measuring thread) registers the
// adapters it needs on its own registry first, and the backends it makes belong to it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "suite/backend.h"
#include "base/build_config.h"
#include "suite/slim_policy.h"

namespace zentrik {

// Makes one backend, or throws.
using BackendFactory = std::function<std::unique_ptr<Backend>()>;

// The verified NVIDIA folder for a build and data folder, or none. The adapters ask it once per
// backend they make; an empty function means there is none.
using NvidiaDirLookup = std::function<std::optional<std::string>(const BuildConfig& config,
                                                                 const std::string& dataDir)>;

// The lookup of the verified NVIDIA folder in the component store (verifiedNvidiaDirFor) for the
// NVIDIA files pinned by `pins`.
NvidiaDirLookup verifiedNvidiaDirLookup(NvidiaPins pins);

// The backends that createBackends made, in the order asked for, and one note per requested
// name that gave none.
struct CreatedBackends {
  std::vector<std::unique_ptr<Backend>> backends;
  std::vector<std::string> notes;
};

// "onnxruntime", "cublaslt": the backends made when no names are given.
const std::vector<std::string>& defaultBackendNames();

// The registry name a requested name stands for: "ort" is "onnxruntime"; every other name
// stands for itself.
std::string canonicalBackendName(const std::string& name);

// The factories of one thread, in registration order. There is no other way to reach a registry
// than forThisThread(), so factories and the backends they make never cross threads.
class BackendRegistry {
 public:
  // The calling thread's registry, empty when the thread starts.
  static BackendRegistry& forThisThread();

  BackendRegistry(const BackendRegistry&) = delete;
  BackendRegistry& operator=(const BackendRegistry&) = delete;

  // Puts `factory` under `name`; a name registered before keeps its place and takes the new
  // factory. Returns the factory.
  BackendFactory registerBackend(const std::string& name, BackendFactory factory);

  // Runs the factory of `name` (or of the name it stands for) and returns its backend; its
  // failures pass through. ArgumentError "unknown backend '<name>' (choose from <names>)" when
  // nothing is registered under it.
  std::unique_ptr<Backend> createBackend(const std::string& name) const;

  // One backend per requested name (the defaults when none are given). A name that fails gives
  // the note of its argument error's message, or "<name>: <text form of the failure>"; a backend
  // whose engine is not the one asked for, or is already among the backends, is dropped with
  // the note "<name>: its library is the <engine> engine's".
  CreatedBackends createBackends(const std::optional<std::vector<std::string>>& names) const;

  // The registered names in registration order.
  std::vector<std::string> names() const;

 private:
  BackendRegistry() = default;

  std::vector<std::pair<std::string, BackendFactory>> factories_;
};

}  // namespace zentrik
