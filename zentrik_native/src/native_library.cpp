#include "native_library.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zentrik {
namespace {

constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

std::string loaderError() {
  const char* text = dlerror();
  return text ? text : "unknown loader error";
}

link_map* linkMapOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  return map;
}

// A path for the module behind `map`: its file name, or the program's path for the program.
std::string modulePath(const link_map* map) {
  if (map && map->l_name && *map->l_name) return map->l_name;
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> loadedModuleNames() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// A handle of the module of this process that defines `symbol`, found through the global scope
// (the program and the libraries it links) and then through every other loaded library. The
// program's own image answers with the handle of the global scope. Null when none has it.
void* moduleDefining(const std::string& symbol, std::string& path) {
  void* address = dlsym(RTLD_DEFAULT, symbol.c_str());
  if (!address) {
    for (const std::string& module : loadedModuleNames()) {
      void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (!handle) continue;
      address = dlsym(handle, symbol.c_str());
      dlclose(handle);
      if (address) break;
    }
  }
  if (!address) return nullptr;
  Dl_info info;
  link_map* owner = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || !owner)
    return nullptr;
  const bool program = !owner->l_name || !*owner->l_name;
  void* handle =
      program ? dlopen(nullptr, RTLD_NOW) : dlopen(owner->l_name, RTLD_NOW | RTLD_NOLOAD);
  if (handle) path = modulePath(owner);
  return handle;
}

}  // namespace

std::optional<NativeLibrary> NativeLibrary::load(const std::string& file) {
  void* handle = dlopen(file.c_str(), kOpenFlags);
  if (!handle) return std::nullopt;
  return NativeLibrary(handle, modulePath(linkMapOf(handle)));
}

void* NativeLibrary::find(const char* symbol) const {
  return dlsym(handle_, symbol);
}

void* NativeLibrary::lookup(const char* symbol) const {
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (!address)
    throw SymbolLookupError(std::string("Failed to lookup symbol '") + symbol +
                            "': " + loaderError());
  return address;
}

bool NativeLibrary::defines(const char* symbol) const {
  void* address = dlsym(handle_, symbol);
  if (!address) return false;
  Dl_info info;
  link_map* owner = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP)) return false;
  return owner == linkMapOf(handle_);
}

std::optional<NativeLibrary> openNativeLibrary(const std::string& name,
                                               const std::string& versionSymbol,
                                               const std::optional<std::string>& linkedSymbol) {
  // 1. A module of this process that already exports the proof symbol: the program itself, a
  //    library it links, or a library an earlier search loaded.
  const std::string& proof = linkedSymbol ? *linkedSymbol : versionSymbol;
  if (proof != "zk_abi_version") {
    std::string path;
    if (void* handle = moduleDefining(proof, path)) return NativeLibrary(handle, path);
  }

  const std::string fileName = libraryFileName(name);
  auto accept = [&](const std::string& file) -> std::optional<NativeLibrary> {
    std::optional<NativeLibrary> library = NativeLibrary::load(file);
    if (!library) return std::nullopt;
    if (library->defines(versionSymbol.c_str())) return library;
    dlclose(library->handle_);
    return std::nullopt;
  };

  // 2. Beside the executable. Testing for the file may fail (a folder we cannot search); that
  //    failure is the caller's to see.
  const std::filesystem::path beside =
      std::filesystem::path(bundleExecutable()).parent_path() / fileName;
  if (std::filesystem::exists(beside)) {
    if (auto library = accept(beside.string())) return library;
  }

  // 3. The system's library search.
  return accept(fileName);
}

std::string bundleExecutable() {
  return bundleExecutableFor(std::filesystem::read_symlink("/proc/self/exe").string());
}

std::string bundleExecutableFor(const std::string& executable) {
  // "<bundle>.app/Contents/Helpers/<helper>.app/Contents/MacOS/<program>" answers with
  // "<bundle>.app/Contents/MacOS/<program>", matched from the end by hand: the path is as long
  // as the file system lets it be, and a backtracking matcher could run out of stack on it.
  constexpr std::string_view kTail[] = {"MacOS", "Contents", "", "Helpers"};
  std::string_view rest = executable;
  auto lastPart = [&rest]() -> std::optional<std::string_view> {
    const size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    return part;
  };
  const std::optional<std::string_view> program = lastPart();
  if (!program || program->empty()) return executable;
  for (std::string_view expected : kTail) {
    const std::optional<std::string_view> part = lastPart();
    if (!part) return executable;
    // The helper's folder: a name of at least one character before ".app".
    const bool matches =
        expected.empty() ? part->size() > 4 && part->ends_with(".app") : *part == expected;
    if (!matches) return executable;
  }
  // The bundle's own "<…>.app/Contents", on one line: the pattern's "." takes no line break.
  if (!rest.ends_with(".app/Contents") || rest.find_first_of("\r\n") != std::string_view::npos)
    return executable;
  return std::string(rest) + "/MacOS/" + std::string(*program);
}

std::string libraryFileName(const std::string& name) {
  return "lib" + name + ".so";
}

}  // namespace zentrik
