// Finding and opening this system's native libraries (the helper library and the backend
// libraries) at run time, and looking up their exports.
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"

namespace zentrik {

// An export that a library lacks. Text form "Failed to lookup symbol '<name>': <loader text>".
class SymbolLookupError : public ZentrikError {
 public:
  using ZentrikError::ZentrikError;
  const char* className() const noexcept override { return "SymbolLookupError"; }
};

// A loaded native library. Libraries are never unloaded: a value only names one.
class NativeLibrary {
 public:
  // Loads the file (a path, or a bare name for the system's library search) with RTLD_NOW and
  // RTLD_LOCAL; none when the loader refuses it.
  static std::optional<NativeLibrary> load(const std::string& file);

  // The address of export `symbol`, or nullptr. Dependencies of the library are searched too.
  void* find(const char* symbol) const;
  // The address of export `symbol`; throws SymbolLookupError when there is none.
  void* lookup(const char* symbol) const;
  // True when the library itself (not one of its dependencies) defines `symbol`.
  bool defines(const char* symbol) const;
  // The file the library was loaded from (the program's own path for the program's image).
  const std::string& path() const { return path_; }

 private:
  NativeLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  friend std::optional<NativeLibrary> openNativeLibrary(const std::string&, const std::string&,
                                                        const std::optional<std::string>&);

  void* handle_;
  std::string path_;
};

// Finds the library `name` ("zentrik_native", "zentrik_ort", …) and accepts it only when it
// exports `versionSymbol`. The order: the module of the running process that already exports
// `linkedSymbol` (or `versionSymbol` when no linked symbol is given; the generic backend symbol
// zk_abi_version never counts, since every backend library has it); then the file beside the
// executable; then the system's library search for the bare file name. A candidate without the
// version symbol is closed again and passed over.
std::optional<NativeLibrary> openNativeLibrary(
    const std::string& name, const std::string& versionSymbol,
    const std::optional<std::string>& linkedSymbol = std::nullopt);

// The path of the running program, the anchor of the library search. For a helper application
// inside an application bundle, the bundle's main executable.
std::string bundleExecutable();

// bundleExecutable() for a given resolved executable path.
std::string bundleExecutableFor(const std::string& executable);

// The file name of library `name`: "lib<name>.so".
std::string libraryFileName(const std::string& name);

}  // namespace zentrik
