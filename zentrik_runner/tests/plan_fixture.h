// What the runner's plan tests share: the fake "onnxruntime" and "cublaslt" libraries with their
// discovery overrides, a pack written by the test, the application's run configuration and a
// compact text form of a plan.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "ffi_backend.h"
#include "json/json.h"
#include "native_library.h"
#include "run/run_config.h"
#include "run/step.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik::testing {

// One fake backend build, loaded once per process; its discovery overrides are process-wide.
class FakeBackendLibrary {
 public:
  FakeBackendLibrary(std::string file, std::string engine, std::string format, bool compilesAll)
      : path_(std::string(ZENTRIK_BINARY_DIR) + "/bin/" + file),
        engine_(std::move(engine)),
        format_(std::move(format)),
        compilesAll_(compilesAll),
        handle_(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  // Targets document (null: the fake's default) and availability answer.
  void setTargets(const char* json) { call<void (*)(const char*)>("zk_fake_set_targets")(json); }
  void setAvailable(int32_t answer, const char* reason) {
    call<void (*)(int32_t, const char*)>("zk_fake_set_available")(answer, reason);
  }
  void reset() { call<void (*)()>("zk_fake_reset")(); }

  // A new backend object, which reads the targets afresh.
  std::shared_ptr<Backend> backend() const {
    std::optional<NativeLibrary> library = NativeLibrary::load(path_);
    if (!library) throw std::runtime_error("cannot load " + path_);
    CompilesRule compiles;
    if (compilesAll_) compiles = [](const Target&) { return true; };
    return std::make_shared<FfiBackend>(bindingsFor(*library, engine_), format_, Json::object(),
                                        compiles);
  }

 private:
  template <class Fn>
  Fn call(const char* symbol) const {
    void* address = handle_ != nullptr ? dlsym(handle_, symbol) : nullptr;
    if (address == nullptr) throw std::runtime_error(std::string(symbol) + " missing");
    return reinterpret_cast<Fn>(address);
  }

  std::string path_;
  std::string engine_;
  std::string format_;
  bool compilesAll_;
  void* handle_;
};

inline FakeBackendLibrary& fakeOrt() {
  static FakeBackendLibrary lib("libzentrik_fake_ort.so", "onnxruntime", "onnx", false);
  return lib;
}
inline FakeBackendLibrary& fakeCublaslt() {
  static FakeBackendLibrary lib("libzentrik_fake_cublaslt.so", "cublaslt", "cublaslt", true);
  return lib;
}

// The configuration the application builds from its settings.
inline RunConfig appConfig() {
  RunConfig config;
  config.roles = {"cpu", "gpu", "npu"};
  config.measure.minSeconds = 1.0;
  config.measure.minIters = 20;
  config.measure.maxIters = 1000;
  config.measure.warmupIters = 5;
  config.measure.probes = "standard";
  config.measure.eval = true;
  config.measure.rotateK = 4;
  config.repeats = 5;
  config.repeatSeconds = 2.0;
  config.networkSeconds = 1.0;
  config.peak = true;
  return config;
}

// "<workload> <target id> <variant id> <repeats>/<min repeats>" per step, in plan order.
inline std::vector<std::string> planLines(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps)
    out.push_back(s.workload->id + " " + s.target.id() + " " + s.variant.id + " " +
                  std::to_string(s.repeats) + "/" + std::to_string(s.minRepeats));
  return out;
}

}  // namespace zentrik::testing
