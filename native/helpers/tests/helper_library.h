// Loads a built helper library by path for tests that call its exports as a program would.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zentrik::testing {

class HelperLibrary {
 public:
  explicit HelperLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  }
  ~HelperLibrary() { dlclose(handle_); }
  HelperLibrary(const HelperLibrary&) = delete;
  HelperLibrary& operator=(const HelperLibrary&) = delete;

  // The export `name` as a pointer to function type F, or nullptr when the library lacks it.
  template <class F>
  F* symbol(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

}  // namespace zentrik::testing
