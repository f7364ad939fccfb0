/*
 * Keeps a list of named backend factories per thread and makes backends from it. createBackend
 * maps the requested name to its canonical form, runs the matching factory and lets failures
 * through; createBackends calls it for each name and turns exceptions into notes, so one failing
 * name does not stop the rest. Factories have to be registered on the thread that asks for the
 * backends.
 */
#include "registry.h"

#include <stdexcept>

#include "base/errors.h"

namespace zentrik {

NvidiaDirLookup verifiedNvidiaDirLookup(NvidiaPins pins) {
  return [pins = std::move(pins)](const BuildConfig& config, const std::string& dataDir) {
    return verifiedNvidiaDirFor(config, dataDir, pins);
  };
}

const std::vector<std::string>& defaultBackendNames() {
  static const std::vector<std::string> names = {"onnxruntime", "cublaslt"};
  return names;
}

std::string canonicalBackendName(const std::string& name) {
  return name == "ort" ? "onnxruntime" : name;
}

BackendRegistry& BackendRegistry::forThisThread() {
  thread_local BackendRegistry registry;
  return registry;
}

BackendFactory BackendRegistry::registerBackend(const std::string& name, BackendFactory factory) {
  // Names are compared as given, while createBackend looks up the canonical name, so a factory
  // belongs under "onnxruntime" and not under "ort".
  for (auto& [registered, existing] : factories_) {
    if (registered == name) {
      existing = factory;
      return factory;
    }
  }
  factories_.emplace_back(name, factory);
  return factory;
}

std::unique_ptr<Backend> BackendRegistry::createBackend(const std::string& name) const {
  const std::string wanted = canonicalBackendName(name);
  for (const auto& [registered, factory] : factories_)
    if (registered == wanted) return factory();
  std::string choices;
  for (const std::string& registered : names())
    choices += (choices.empty() ? "" : ", ") + registered;
  throw ArgumentError("unknown backend '" + name + "' (choose from " + choices + ")");
}

CreatedBackends BackendRegistry::createBackends(
    const std::optional<std::vector<std::string>>& names) const {
  CreatedBackends created;
  for (const std::string& name : names ? *names : defaultBackendNames()) {
    std::unique_ptr<Backend> backend;
    try {
      backend = createBackend(name);
    } catch (const ArgumentError& error) {
      created.notes.push_back(error.message());
      continue;
    } catch (const std::invalid_argument& error) {
      // This handler must stand before the one for std::exception, which would also catch
      // std::invalid_argument and put the name in front of the text.
      created.notes.push_back(error.what());
      continue;
    } catch (const std::exception& error) {
      created.notes.push_back(name + ": " + error.what());
      continue;
    } catch (...) {
      created.notes.push_back(name + ": unknown exception");
      continue;
    }
    const std::string engine = backend->name();
    bool duplicate = false;
    for (const auto& made : created.backends) duplicate = duplicate || made->name() == engine;
    // Asking for "ort" and then "onnxruntime" keeps the first backend; the second reports the same
    // engine and becomes a note. A dropped backend is destroyed as the loop moves on.
    if (engine != canonicalBackendName(name) || duplicate) {
      created.notes.push_back(name + ": its library is the " + engine + " engine's");
      continue;
    }
    created.backends.push_back(std::move(backend));
  }
  return created;
}

std::vector<std::string> BackendRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, factory] : factories_) out.push_back(name);
  return out;
}

}  // namespace zentrik
