/*
 * Opens sessions on the test library and lets tests steer and observe it. All of it rests on one
 * handle, made on first use, so tests and session code share one set of settings and counters,
 * exchanged as JSON. Sessions open either through the public export or by hand, stopping after the
 * device step.
 */
#include "session_fixture.h"

#include <dlfcn.h>

#include <cmath>

#include <gtest/gtest.h>

#include "cublaslt_test_support.h"
#include "nvidia_api.h"
#include "session_open.h"
#include "zk_api.h"

namespace zk::testing {
namespace {

void* fake_module() {
  static void* module = [] {
    configure_libraries(("{\"fake_lib\":" + quoted(fake_library()) + "}").c_str());
    load_cuda_driver();  // the test library is loaded now, once for the process
    enumerate_gpu_targets();
    // RTLD_NOLOAD only finds the copy loaded just above and never loads a second one with separate
    // settings.
    return dlopen(fake_library().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  }();
  return module;
}

}  // namespace

void configure_fake(const std::string& json) {
  auto configure =
      reinterpret_cast<void (*)(const char*)>(dlsym(fake_module(), "zkfake_configure"));
  ASSERT_NE(configure, nullptr);
  configure(json.c_str());
}

// The gain applies once per layer, so its power over all layers is 1 + 10^(-db/20). For 40 dB and
// two layers that is the root of 1.01, about 1.005.
nlohmann::json algo_agreeing_to(int32_t id, double db, int layers) {
  return {{"id", id}, {"gain", std::pow(1 + std::pow(10.0, -db / 20), 1.0 / layers)}};
}

nlohmann::json fake_counts() {
  auto counts =
      reinterpret_cast<int32_t (*)(char*, int32_t)>(dlsym(fake_module(), "zkfake_counts"));
  char buffer[1024] = {};
  counts(buffer, sizeof buffer);
  return nlohmann::json::parse(buffer);
}

std::unique_ptr<CublasLtSession> open_untuned(const std::string& precision,
                                              const std::string& path) {
  // Must come first, or the driver lookup below would not be directed to the test library.
  fake_module();
  auto session = std::make_unique<CublasLtSession>();
  session->driver = load_cuda_driver();
  session->target = &enumerate_gpu_targets().at(0);
  session->precision_name = precision;
  session->precision = parse_precision(precision);
  const JsonValue variant = parse_json(variant_json(precision, path).c_str());
  open_on_device(*session, variant);
  return session;
}

std::string variant_json(const std::string& precision, const std::string& path,
                         const std::string& sha256) {
  std::string text = "{\"precision\":" + quoted(precision) + ",\"path\":" + quoted(path);
  if (!sha256.empty()) text += ",\"sha256\":" + quoted(sha256);
  return text + "}";
}

void* open_export(const std::string& variant, const std::string& options, std::string* error) {
  fake_module();
  char* err = nullptr;
  void* session = zk_session_open("gpu", variant.c_str(), options.c_str(), &err);
  // On success the caller's string is left untouched.
  if (err != nullptr) {
    if (error != nullptr) *error = err;
    zk_free(err);
  }
  return session;
}

}  // namespace zk::testing
