// Predict on caller tensors of every element type, outputs owned by the caller, the refusals,
// and the answer that there is no batched path.
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_test_support.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

using session_testing::floats_of;
using session_testing::model;
using session_testing::open_cpu;
using session_testing::SessionPtr;
using session_testing::Tensors;
using session_testing::variant_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A predict result: status, error text and the caller's output record.
struct Prediction {
  ZkStatus status = -1;
  // Stays empty when the call gives no error text.
  std::string error;
  zk_tensors outputs{reinterpret_cast<zk_tensor*>(0x1), 99};  // overwritten by the export
  // Frees whatever the record holds, so each Prediction must go through predict() first, or the
  // made-up pointer would be freed. A copy would free the same outputs twice, which is why
  // predict() takes it by reference.
  ~Prediction() { zk_tensors_free(&outputs, 0); }
};

void predict(void* session, zk_tensors* inputs, Prediction& result) {
  char* err = nullptr;
  result.status = zk_session_predict(session, inputs, &result.outputs, &err);
  // Copied first, because the C string is released on the next line.
  if (err != nullptr) result.error = err;
  zk_free(err);
}

TEST(Predict, TheMlpAgreesWithNumPy) {
  ZK_REQUIRE_PYTHON();
  const SessionPtr session = open_cpu("mlp.onnx");
  std::vector<float> x(3 * 16);
  // Seven values from -0.6 to 0.9, so both signs occur. As 16 is no multiple of 7, the three rows
  // differ: they start at steps 0, 2 and 4 of the cycle.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) * 0.25f - 0.6f;
  Tensors inputs;
  inputs.add("x", ZK_DTYPE_FLOAT32, {3, 16}, x);
  Prediction result;
  predict(session.get(), inputs.list(), result);
  ASSERT_EQ(result.status, ZK_STATUS_OK) << result.error;
  // Fatal, since the first item is read next.
  ASSERT_EQ(result.outputs.count, 1);
  const zk_tensor& y = result.outputs.items[0];
  EXPECT_STREQ(y.name, "y");
  EXPECT_EQ(y.dtype, ZK_DTYPE_FLOAT32);
  ASSERT_EQ(y.ndim, 2);
  EXPECT_EQ(y.shape[0], 3);
  EXPECT_EQ(y.shape[1], 4);
  // 3 rows of 4 values of 4 bytes, 48 in all.
  EXPECT_EQ(y.nbytes, 3 * 4 * 4);

  std::ostringstream x_text;
  for (float v : x) x_text << v << " ";
  // The expected values are worked out apart from ONNX Runtime: NumPy reads the weights from the
  // same model file and computes the two layers with the ReLU between them.
  const std::string expected = zentrik::testing::runPython(
      "import sys,numpy as np,onnx\nfrom onnx import numpy_helper as h\n"
      "m=onnx.load('" +
          model("mlp.onnx") +
          "')\n"
          "w={i.name:h.to_array(i) for i in m.graph.initializer}\n"
          "x=np.array(sys.stdin.read().split(),dtype=np.float32).reshape(3,16)\n"
          "y=np.maximum(x@w['w1']+w['b1'],0)@w['w2']+w['b2']\n"
          "print(' '.join(repr(float(v)) for v in y.astype(np.float32).ravel()))\n",
      x_text.str());
  std::istringstream want(expected);
  for (float got : floats_of(y)) {
    double oracle = 0;
    want >> oracle;
    // The bound is absolute near zero and grows with the value: 1e-5 for 0, 4e-5 for 3.
    EXPECT_NEAR(got, oracle, 1e-5 * (1 + std::abs(oracle)));
  }
}

// One model takes an input x_ and gives an output y_ for each type, so a single call covers them
// all.
TEST(Predict, EveryElementTypeGoesInAndComesBackUnchanged) {
  const SessionPtr session = open_cpu("dtypes.onnx");
  struct Type {
    const char* name;
    int32_t dtype;
  };
  const std::vector<Type> types = {
      {"float32", ZK_DTYPE_FLOAT32}, {"float16", ZK_DTYPE_FLOAT16}, {"bfloat16", ZK_DTYPE_BFLOAT16},
      {"int8", ZK_DTYPE_INT8},       {"uint8", ZK_DTYPE_UINT8},     {"int16", ZK_DTYPE_INT16},
      {"int32", ZK_DTYPE_INT32},     {"int64", ZK_DTYPE_INT64},     {"bool", ZK_DTYPE_BOOL}};
  Tensors inputs;
  std::vector<std::string> payloads;
  for (size_t t = 0; t < types.size(); ++t) {
    const int32_t width = zk_dtype_width(types[t].dtype);
    // Six elements for the shape 2 by 3; a type 4 bytes wide gets 24 bytes.
    std::string bytes(static_cast<size_t>(6 * width), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Bools are held to 0 and 1. Other bytes also depend on the index of the type, so that two
      // types of equal width do not share a payload.
      bytes[i] = types[t].dtype == ZK_DTYPE_BOOL ? static_cast<char>(i % 2)
                                                 : static_cast<char>(i * 17 + t + 1);
    }
    // Half floats that are not NaN payloads: keep the high byte small.
    if (width == 2 && types[t].dtype != ZK_DTYPE_INT16) {
      // The odd bytes are the high ones in little-endian order. The mask clears the sign and the
      // top exponent bit, so the exponent is never all ones and neither NaN nor infinity can arise
      // in float16 or bfloat16.
      for (size_t i = 1; i < bytes.size(); i += 2) bytes[i] &= 0x3F;
    }
    payloads.push_back(bytes);
    inputs.add_bytes(std::string("x_") + types[t].name, types[t].dtype, {2, 3}, bytes);
  }
  Prediction result;
  predict(session.get(), inputs.list(), result);
  ASSERT_EQ(result.status, ZK_STATUS_OK) << result.error;
  // The outputs come in the order of `types`, which lets the loop below pair them by index.
  ASSERT_EQ(result.outputs.count, static_cast<int32_t>(types.size()));
  for (size_t t = 0; t < types.size(); ++t) {
    const zk_tensor& out = result.outputs.items[t];
    EXPECT_EQ(std::string(out.name), std::string("y_") + types[t].name);
    EXPECT_EQ(out.dtype, types[t].dtype) << types[t].name;
    EXPECT_EQ(out.ndim, 2);
    // Compared as raw bytes, so no conversion can hide a changed bit.
    EXPECT_EQ(std::string(static_cast<const char*>(out.data), static_cast<size_t>(out.nbytes)),
              payloads[t])
        << types[t].name;
  }
}

TEST(Predict, TwoInputsTwoOutputsTheLaterOfTwoNamesAndExtrasIgnored) {
  const SessionPtr session = open_cpu("two_io.onnx");
  Tensors inputs;
  // The inputs are matched by name, not position: b comes before a here. It is also given twice,
  // and the later ones must win over the nines.
  inputs.add<float>("b", ZK_DTYPE_FLOAT32, {2, 3}, {9, 9, 9, 9, 9, 9})
      .add<float>("a", ZK_DTYPE_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6})
      .add<float>("unused", ZK_DTYPE_FLOAT32, {1}, {0})
      .add<float>("b", ZK_DTYPE_FLOAT32, {2, 3}, {1, 1, 1, 1, 1, 1});
  Prediction result;
  predict(session.get(), inputs.list(), result);
  ASSERT_EQ(result.status, ZK_STATUS_OK) << result.error;
  ASSERT_EQ(result.outputs.count, 2);
  EXPECT_STREQ(result.outputs.items[0].name, "sum");
  // a plus ones; with the first b the sums would start at 10.
  EXPECT_THAT(floats_of(result.outputs.items[0]), ElementsAre(2, 3, 4, 5, 6, 7));
  EXPECT_STREQ(result.outputs.items[1].name, "diff");
  EXPECT_THAT(floats_of(result.outputs.items[1]), ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(Predict, ScalarsEmptyTensorsAndModelsWithoutInputs) {
  {
    const SessionPtr session = open_cpu("odd_shapes.onnx");
    Tensors inputs;
    inputs.add<float>("x", ZK_DTYPE_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
    Prediction result;
    predict(session.get(), inputs.list(), result);
    ASSERT_EQ(result.status, ZK_STATUS_OK) << result.error;
    const zk_tensor& total = result.outputs.items[0];
    EXPECT_EQ(total.ndim, 0);
    EXPECT_NE(total.shape, nullptr);  // room for one dimension all the same
    // The sum of 1 to 6.
    EXPECT_THAT(floats_of(total), ElementsAre(21));
    const zk_tensor& empty = result.outputs.items[1];
    EXPECT_EQ(empty.ndim, 2);
    // One dimension of zero makes the tensor empty, while both dimensions are still reported.
    EXPECT_EQ(empty.shape[0], 0);
    EXPECT_EQ(empty.nbytes, 0);
    EXPECT_NE(empty.data, nullptr);  // one byte all the same
  }
  {
    const SessionPtr session = open_cpu("constant.onnx");
    Prediction result;
    // A null list is accepted when the model has no inputs.
    predict(session.get(), nullptr, result);
    ASSERT_EQ(result.status, ZK_STATUS_OK) << result.error;
    EXPECT_THAT(floats_of(result.outputs.items[0]), ElementsAre(1.5, -2));
  }
}

struct Refusal {
  const char* label;
  const char* model;
  Tensors inputs;
  std::string error;  // the text, or a part of it for the runtime's own texts
  // True where the text must match in full, false where only a part is required.
  bool exact;
};

TEST(Predict, RefusalsLeaveAnEmptyRecordAndSayWhy) {
  std::vector<Refusal> cases;
  cases.push_back({"missing input", "two_io.onnx", {}, "missing input b", true});
  cases.back().inputs.add<float>("a", ZK_DTYPE_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
  // Both inputs are missing here, and the message names a.
  cases.push_back({"no inputs at all", "two_io.onnx", {}, "missing input a", true});
  // Every text contains the empty one, so for this case the check that matters is that the error
  // is not empty.
  cases.push_back({"element type 9", "tiny.onnx", {}, "", false});
  cases.back().inputs.add_bytes("x", 9, {1, 4}, std::string(16, '\0'));
  cases.push_back({"float64 output", "float64_out.onnx", {}, "unsupported output type", true});
  cases.back().inputs.add<float>("x", ZK_DTYPE_FLOAT32, {2}, {1, 2});
  cases.push_back({"a shape the model cannot reshape to", "reshape.onnx", {}, "reshape", false});
  cases.back()
      .inputs.add<float>("x", ZK_DTYPE_FLOAT32, {6}, {1, 2, 3, 4, 5, 6})
      .add<int64_t>("s", ZK_DTYPE_INT64, {2}, {4, 4});
  cases.push_back({"too few bytes for the shape", "tiny.onnx", {}, "", false});
  // Two floats are 8 bytes, while the shape 1 by 4 needs 16.
  cases.back().inputs.add<float>("x", ZK_DTYPE_FLOAT32, {1, 4}, {1, 2});
  cases.push_back({"a negative dimension count",
                   "tiny.onnx",
                   {},
                   "input x has a malformed tensor record",
                   true});
  cases.back().inputs.add<float>("x", ZK_DTYPE_FLOAT32, {1, 4}, {1, 2, 3, 4});
  // Set by hand in the finished record, because a list of dimensions cannot express a negative
  // count.
  cases.back().inputs.list()->items[0].ndim = -1;
  for (Refusal& c : cases) {
    const SessionPtr session = open_cpu(c.model);
    Prediction result;
    predict(session.get(), c.inputs.list(), result);
    EXPECT_EQ(result.status, ZK_STATUS_FAILED) << c.label;
    if (c.exact) {
      EXPECT_EQ(result.error, c.error) << c.label;
    } else {
      EXPECT_THAT(result.error, HasSubstr(c.error)) << c.label;
      EXPECT_FALSE(result.error.empty()) << c.label;
    }
    // The record started with a made-up pointer and a count of 99, so null and 0 show that the
    // call itself cleared it.
    EXPECT_EQ(result.outputs.items, nullptr) << c.label;
    EXPECT_EQ(result.outputs.count, 0) << c.label;
  }
}

TEST(Predict, AFailureWithoutAnErrorPointerWritesNothing) {
  const SessionPtr session = open_cpu("two_io.onnx");
  zk_tensors outputs{nullptr, 0};
  // Two things are wrong at once: the inputs are missing and there is nowhere to put the error
  // text. The status alone must report the failure.
  EXPECT_EQ(zk_session_predict(session.get(), nullptr, &outputs, nullptr), ZK_STATUS_FAILED);
  EXPECT_EQ(outputs.items, nullptr);
}

TEST(PredictBatch, AlwaysAnswersThatThereIsNoBatchedPath) {
  const SessionPtr session = open_cpu("tiny.onnx");
  // An open session and a null one get the same answer, so the handle plays no part in it.
  for (void* handle : {session.get(), static_cast<void*>(nullptr)}) {
    char* err = nullptr;
    EXPECT_EQ(zk_session_predict_batch(handle, nullptr, 4, nullptr, &err), ZK_STATUS_UNSUPPORTED);
    EXPECT_STREQ(err, "ONNX Runtime sessions have no batched path");
    // The text is allocated for the caller even when the handle is null.
    zk_free(err);
  }
  // The error pointer is optional here too.
  EXPECT_EQ(zk_session_predict_batch(nullptr, nullptr, 0, nullptr, nullptr), ZK_STATUS_UNSUPPORTED);
}

}  // namespace
}  // namespace zk
