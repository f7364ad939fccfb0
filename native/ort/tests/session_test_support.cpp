/*
 * Prepares what the session tests pass to the C interface and takes ownership of what comes back.
 * A model name becomes a path, then a quoted member of a variant document, which open_cpu passes
 * to zk_session_open before wrapping the raw session for automatic closing. Tensors stores names,
 * shapes and data in its own containers and exposes them as borrowed records. Child sends the
 * driver's output to a file in its temporary directory, which finish() reads only after waiting
 * for the process.
 */
#include "session_test_support.h"

#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "discovery.h"
#include "json_writer.h"

namespace zk::session_testing {

std::string model(const std::string& name) {
  return std::string(ZK_ORT_TEST_MODELS) + "/" + name;
}

const EpTarget& cpu_target() {
  const EpTarget* target = find_target("cpu");
  if (target == nullptr) throw std::runtime_error("this machine has no cpu target");
  return *target;
}

JsonValue json(const std::string& text) {
  bool ok = false;
  JsonValue value = parse_json(text.c_str(), &ok);
  EXPECT_TRUE(ok) << text;
  return value;
}

std::string quoted(const std::string& text) {
  JsonWriter w;
  w.begin_array();
  w.string(text);
  w.end_array();
  const std::string array = w.take();
  // The writer emits a whole one-element array, so cutting the first and last character leaves
  // just the escaped literal.
  return array.substr(1, array.size() - 2);
}

std::string variant_text(const std::string& model_path, const std::string& extra_members) {
  return "{\"path\":" + quoted(model_path) + (extra_members.empty() ? "" : "," + extra_members) +
         "}";
}

Tensors& Tensors::add_bytes(const std::string& name, int32_t dtype,
                            const std::vector<int64_t>& shape, const std::string& bytes) {
  names_.push_back(name);
  // Empty shapes and data get a one-element placeholder to point at, while ndim and nbytes below
  // still come from the arguments, so a scalar keeps ndim 0.
  shapes_.push_back(shape.empty() ? std::vector<int64_t>{0} : shape);
  data_.push_back(bytes.empty() ? std::string(1, '\0') : bytes);
  zk_tensor tensor{};
  // Growing a deque at the end never relocates its elements, so pointers in earlier records
  // survive later adds.
  tensor.name = names_.back().data();
  tensor.dtype = dtype;
  tensor.ndim = static_cast<int32_t>(shape.size());
  tensor.shape = shapes_.back().data();
  tensor.data = data_.back().data();
  tensor.nbytes = static_cast<int64_t>(bytes.size());
  items_.push_back(tensor);
  return *this;
}

zk_tensors* Tensors::list() {
  list_.items = items_.data();
  list_.count = static_cast<int32_t>(items_.size());
  return &list_;
}

std::vector<float> floats_of(const zk_tensor& tensor) {
  std::vector<float> values(static_cast<size_t>(tensor.nbytes) / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), tensor.data, values.size() * sizeof(float));
  return values;
}

Child::Child(const std::vector<std::string>& argv)
    : process_(argv, {-1, -1, dir_.file("stdout"), ""}) {}

std::string Child::finish() {
  // Without a status, exit_code_ keeps its initial -1.
  if (const std::optional<int> status = process_.wait())
    exit_code_ = zentrik::testing::exitCodeOf(*status);
  std::ifstream in(dir_.file("stdout"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> driver_command(const std::string& key, const std::string& variant,
                                        const std::string& options) {
  return {ZK_ORT_SESSION_DRIVER, ZK_ORT_LIBRARY, key, variant, options};
}

void SessionCloser::operator()(void* session) const { zk_session_close(session); }

SessionPtr open_cpu(const std::string& model_name) {
  char* err = nullptr;
  void* session = zk_session_open("cpu", variant_text(model(model_name)).c_str(), "{}", &err);
  EXPECT_NE(session, nullptr) << (err != nullptr ? err : "");
  zk_free(err);
  return SessionPtr(session);
}

}  // namespace zk::session_testing
