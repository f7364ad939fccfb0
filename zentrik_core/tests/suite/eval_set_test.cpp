/*
 * Checks how evaluation data becomes model input: image preprocessing against NumPy, cutting one
 * sample out of an evaluation array, and a workload's loading of its arrays on first use. The
 * evaluation set combines the other steps, since its samples are preprocessed images shaped like
 * the workload's main inputs. The workload tests write a fixture pack into a temporary folder,
 * then move, remove or overwrite its files to show which results are kept and which are tried
 * again.
 */
#include "suite/eval_set.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "array_bytes.h"
#include "base/errors.h"
#include "arrays/npz.h"
#include "pack_fixture.h"
#include "suite/suite.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::TempDir;

// The results are compared as bytes, not within a tolerance, so the precision and the order of the
// operations matter: working in double or merging the scale into the std could change the last
// bits.
TEST(PreprocessImages, MatchesNumpyFloat32ArithmeticBitForBit) {
  ZK_REQUIRE_PYTHON();
  // The C++ standard fixes the sequence of mt19937, so a given seed yields the same pixels on
  // every platform. Both ends of the uint8 range are then set by hand.
  std::mt19937 rng(7);
  NDArray images = NDArray::zeros(DType::uint8, {2, 5, 3, 3});
  for (size_t i = 0; i < images.size(); ++i) images.setInt(i, static_cast<int64_t>(rng() % 256));
  images.setInt(0, 255);
  images.setInt(1, 0);

  // The "defaults" case shows what an empty object means: scale 1/255, no mean or std, and NCHW
  // output.
  struct Case {
    const char* name;
    const char* preprocess;
    const char* numpy;  // computes v from x (uint8, NHWC) in float32
  } cases[] = {
      {"imagenet nchw",
       R"({"scale": 0.00392156862745098, "mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225]})",
       "v = x.astype(np.float32) * np.float32(0.00392156862745098)\n"
       "v = (v - np.array([0.485, 0.456, 0.406], np.float32)) / np.array([0.229, 0.224, 0.225], "
       "np.float32)\n"
       "v = v.transpose(0, 3, 1, 2)\n"},
      {"scale only, nhwc", R"({"scale": 0.0078125, "layout": "nhwc"})",
       "v = x.astype(np.float32) * np.float32(0.0078125)\n"},
      {"defaults", R"({})",
       "v = (x.astype(np.float32) * np.float32(1 / 255)).transpose(0, 3, 1, 2)\n"},
      {"centred",
       R"({"scale": 1, "mean": [127.5, 127.5, 127.5], "std": [127.5, 127.5, 127.5], "layout": "nchw"})",
       "v = x.astype(np.float32) * np.float32(1)\n"
       "v = ((v - np.float32(127.5)) / np.float32(127.5)).transpose(0, 3, 1, 2)\n"},
  };
  for (const Case& c : cases) {
    NDArray out = preprocessImages(images, Json::parse(c.preprocess));
    std::string script = std::string("import sys, numpy as np\n") +
                         "x = np.frombuffer(bytes.fromhex(sys.stdin.read().strip()), "
                         "np.uint8).reshape(2, 5, 3, 3)\n" +
                         c.numpy +
                         "v = np.ascontiguousarray(v)\n"
                         "assert v.dtype == np.float32\n"
                         "print(list(v.shape), v.tobytes().hex())\n";
    const std::string expected = testing::runPython(script, testing::toHex(images.bytes()));
    // The shape is written the way Python prints a list, for example "[2, 3, 5, 3]" for NCHW, so a
    // single string comparison covers shape and bytes.
    std::string shape = "[";
    for (size_t k = 0; k < out.ndim(); ++k)
      shape += (k ? ", " : "") + std::to_string(out.shape()[k]);
    shape += "]";
    EXPECT_EQ(shape + " " + testing::toHex(out.bytes()) + "\n", expected) << c.name;
    EXPECT_EQ(out.dtype(), DType::float32);
  }
  // Pixel 255 at the default scale is 1.0 to float32 precision.
  EXPECT_NEAR(preprocessImages(images, Json::object()).getDouble(0), 1.0, 1e-7);
}

// The images have three channels, so mean and std must come together with three numbers each. The
// cases are a missing std, a short mean, a short std and a value that is not a number.
TEST(PreprocessImages, RefusesMeanWithoutMatchingStd) {
  NDArray images = NDArray::zeros(DType::uint8, {1, 2, 2, 3});
  for (const char* bad :
       {R"({"mean": [0.5, 0.5, 0.5]})", R"({"mean": [0.5, 0.5], "std": [0.5, 0.5, 0.5]})",
        R"({"mean": [0.5, 0.5, 0.5], "std": [0.5]})",
        R"({"mean": [0.5, "a", 0.5], "std": [1, 1, 1]})"})
    EXPECT_THROW(preprocessImages(images, Json::parse(bad)), ArgumentError) << bad;
}

TEST(EvalSample, ShapesEachSampleLikeTheModelInput) {
  NDArray evalImages = NDArray::zeros(DType::float32, {4, 3, 2, 2});
  // Each element holds its own flat index. A sample has 3 * 2 * 2 = 12 elements, so sample 2 must
  // start at 24.
  for (size_t i = 0; i < evalImages.size(); ++i) evalImages.setDouble(i, static_cast<double>(i));
  NDArray modelInput = NDArray::zeros(DType::float32, {1, 3, 2, 2});

  NDArray s = evalSample(evalImages, &modelInput, 2);  // one-row slice, same rank
  EXPECT_EQ(s.shape(), (Shape{1, 3, 2, 2}));
  EXPECT_EQ(s.getDouble(0), 24.0);

  // Row 1 of the int32 array starts at 12. The sample takes the dtype of the model input as well
  // as its shape, so the value is converted to float16, which holds 12 exactly.
  NDArray flat = NDArray::zeros(DType::float16, {12});  // one dimension less: element i, reshaped
  NDArray rows = NDArray::zeros(DType::int32, {4, 12});
  for (size_t i = 0; i < rows.size(); ++i) rows.setInt(i, static_cast<int64_t>(i));
  NDArray r = evalSample(rows, &flat, 1);
  EXPECT_EQ(r.shape(), (Shape{12}));
  EXPECT_EQ(r.dtype(), DType::float16);
  EXPECT_EQ(r.getDouble(0), 12.0);

  // A row has 8 elements and the model input 16, so the sample keeps the shape of its slice
  // instead of failing.
  NDArray tokens = NDArray::zeros(DType::int64, {4, 8});  // counts differ: no reshape
  NDArray wide = NDArray::zeros(DType::int64, {1, 16});
  EXPECT_EQ(evalSample(tokens, &wide, 3).shape(), (Shape{1, 8}));

  NDArray labels = NDArray::zeros(DType::int64, {4});  // not a model input
  labels.setInt(3, 9);
  NDArray l = evalSample(labels, nullptr, 3);
  EXPECT_EQ(l.shape(), (Shape{1}));
  EXPECT_EQ(l.getInt(0), 9);

  // Samples are copies: changing one leaves the evaluation array alone.
  s.setDouble(0, -1.0);
  EXPECT_EQ(evalImages.getDouble(24), 24.0);
}

TEST(WorkloadArrays, LoadOnceAndBuildTheEvaluationSet) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  const Suite suite = loadSuite(tmp.path());
  const Workload& net = *suite.get("net");

  const ArrayMap& inputs = net.inputs();
  // Equal addresses show that the second call returns the kept map rather than a new read. The
  // same check is made for the evaluation set below.
  EXPECT_EQ(&inputs, &net.inputs());
  EXPECT_EQ(inputs.at("input").shape(), (Shape{1, 3, 4, 4}));
  ASSERT_NE(net.reference(), nullptr);
  EXPECT_EQ(net.reference()->at("logits").shape(), (Shape{1, 5}));

  const EvalSet* set = net.evalSet();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set, net.evalSet());
  EXPECT_EQ(set->inputs.at("input").dtype(), DType::uint8);  // kept as read
  EXPECT_EQ(set->references.at("logits").shape(), (Shape{3, 5}));
  ASSERT_EQ(set->samples.size(), 3u);
  const NDArray& sample = set->samples[1].at("input");
  EXPECT_EQ(sample.shape(), (Shape{1, 3, 4, 4}));
  EXPECT_EQ(sample.dtype(), DType::float32);
  // Preprocessing the whole batch and then taking row 1 must give the same bytes as the stored
  // sample.
  NDArray expected = preprocessImages(set->inputs.at("input"), *net.eval->preprocess).slice(1, 2);
  EXPECT_EQ(testing::toHex(sample.bytes()), testing::toHex(expected.copy().bytes()));
  EXPECT_EQ(set->samples[2].at("labels").shape(), (Shape{1}));
  EXPECT_EQ(set->samples[2].at("labels").getInt(0), 3);

  // Files removed after the first read are not read again.
  std::filesystem::remove(pack.path("net/inputs.npz"));
  EXPECT_NO_THROW(net.inputs());
  // A workload without these parts reports null, which is not an error.
  EXPECT_EQ(suite.get("legacy")->evalSet(), nullptr);
  EXPECT_EQ(suite.get("legacy")->reference(), nullptr);
}

TEST(WorkloadArrays, FailuresAreNotKept) {
  TempDir tmp;
  testing::FixturePack pack = testing::writeFixturePack(tmp.path());
  const std::string ref = pack.path("net/reference.npz");
  const std::string inputs = pack.path("net/inputs.npz");
  // With both files moved away, missing inputs raise an error while a missing reference only gives
  // null.
  std::filesystem::rename(ref, ref + ".away");
  std::filesystem::rename(inputs, inputs + ".away");
  // A mean without a std makes building the evaluation set fail. The manifest has to be written
  // before loadSuite reads it.
  pack.manifest["workloads"][0]["eval"]["preprocess"] = Json::parse(R"({"mean": [0.5]})");
  pack.writeManifest();
  const Suite suite = loadSuite(tmp.path());
  const Workload& net = *suite.get("net");

  EXPECT_THROW(net.inputs(), FileSystemError);
  EXPECT_EQ(net.reference(), nullptr);
  EXPECT_THROW(net.evalSet(), ArgumentError);
  std::filesystem::rename(ref + ".away", ref);
  std::filesystem::rename(inputs + ".away", inputs);
  // The same workload object now succeeds, so neither the earlier exception nor the null was
  // remembered.
  EXPECT_EQ(net.inputs().size(), 1u);
  ASSERT_NE(net.reference(), nullptr);
  EXPECT_THROW(net.evalSet(), ArgumentError);  // still refused, still not kept

  testing::writeBytes(inputs, "not a zip");
  // A fresh suite is needed because the first one already holds the inputs it read and would not
  // open the damaged file.
  const Suite again = loadSuite(tmp.path());
  EXPECT_ANY_THROW(again.get("net")->inputs());
}

}  // namespace
}  // namespace zentrik
