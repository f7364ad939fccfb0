// Helpers of the session tests: the generated models, the CPU target of this machine, owned
// tensor lists for the interface, and child processes running the session driver.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ep_target.h"
#include "json_value.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk::session_testing {

// The path of a generated test model ("mlp.onnx", ...).
std::string model(const std::string& name);

// The CPU target of the process's own discovery.
const EpTarget& cpu_target();

// Parses `text`; fails the test when it is not one JSON value.
JsonValue json(const std::string& text);

// `text` as a JSON string literal.
std::string quoted(const std::string& text);

// A variant document {"path": <model_path>, <extra members>}.
std::string variant_text(const std::string& model_path, const std::string& extra_members = "");

// A tensor list that owns its names, shapes and data. list() stays valid until the next add.
// Moving keeps the records valid (the blocks they point to move along); copying is not allowed.
class Tensors {
 public:
  Tensors() = default;
  Tensors(Tensors&&) = default;
  Tensors& operator=(Tensors&&) = default;
  Tensors(const Tensors&) = delete;
  Tensors& operator=(const Tensors&) = delete;

  Tensors& add_bytes(const std::string& name, int32_t dtype, const std::vector<int64_t>& shape,
                     const std::string& bytes);
  template <typename T>
  Tensors& add(const std::string& name, int32_t dtype, const std::vector<int64_t>& shape,
               const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return add_bytes(name, dtype, shape, bytes);
  }
  zk_tensors* list();

 private:
  std::deque<std::string> names_;
  std::deque<std::vector<int64_t>> shapes_;
  std::deque<std::string> data_;
  std::vector<zk_tensor> items_;
  zk_tensors list_{nullptr, 0};
};

// The elements of a float32 tensor record.
std::vector<float> floats_of(const zk_tensor& tensor);

// A child process with its standard output in a file of its own, waited for with a bound.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  // Whether it is still running.
  bool running() { return !process_.poll(); }
  // Waits for the end (killing it after zentrik::testing::kChildWait); its standard output.
  std::string finish();
  int exit_code() const { return exit_code_; }

 private:
  zentrik::testing::TempDir dir_;
  zentrik::testing::ChildProcess process_;
  int exit_code_ = -1;
};

// The session driver on the shared library, opening one session in a fresh process.
std::vector<std::string> driver_command(const std::string& key, const std::string& variant,
                                        const std::string& options);

// A session of the interface, closed with zk_session_close when it goes away.
struct SessionCloser {
  void operator()(void* session) const;
};
using SessionPtr = std::unique_ptr<void, SessionCloser>;

// Opens the generated model `model_name` on the CPU target; a failed open fails the test (with
// the library's text) and gives a null session.
SessionPtr open_cpu(const std::string& model_name);

}  // namespace zk::session_testing
