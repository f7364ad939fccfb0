// The inference exports called directly in the test process, on sessions of the small pack's
// GEMM files over the test library: predict against a NumPy float64 chain, the timed loop's
// cases, the size checks on inputs, the unsupported calls, placement and the frees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>

#include "cublaslt_test_support.h"
#include "session_fixture.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

using nlohmann::json;

// The precision string is part of the file name and is also what the Python oracle branches on, so
// it has to be spelled exactly as the pack spells it, for example fp16 or a8w8.
std::string pack_file(const std::string& precision) {
  return std::string(ZK_SMALL_PACK) + "/peak_2048x2048x4/peak_2048x2048x4_" + precision + ".gemm";
}

// Inputs on a 1/128 grid in (-1, 1), exact in every format.
std::vector<float> grid_input(size_t n, uint32_t seed) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) {
    // The unsigned multiply and add wrap modulo 2^32, so a seed gives the same input on every run
    // and machine.
    seed = seed * 1664525u + 1013904223u;
    // Only the top byte is used, as the low bits of such a generator repeat after few steps. The
    // cast to signed comes before the subtraction, which would otherwise wrap for bytes below 127.
    // A top byte of 191 gives 64 / 128 = 0.5.
    values[i] = static_cast<float>(static_cast<int32_t>(seed >> 24) - 127) / 128.0f;
  }
  return values;
}

// Owns one session handle for a scope. The settings of the test library are shared by the whole
// process, so each construction replaces them before opening, and a test that needs other settings
// for a later call must configure them after its last Session is built. Copying a Session would
// close the same handle twice.
struct Session {
  void* handle = nullptr;
  explicit Session(const std::string& precision, const std::string& fake = "{}",
                   const std::string& file = "") {
    testing::configure_fake(fake);
    std::string error;
    handle = testing::open_export(
        testing::variant_json(precision, file.empty() ? pack_file(precision) : file), "{}", &error);
    // A fatal gtest assertion cannot be used in a constructor, so a failed open is only recorded
    // here and the handle stays null. Tests that go on to use the handle assert on it themselves.
    EXPECT_NE(handle, nullptr) << error;
  }
  ~Session() { zk_session_close(handle); }
};

// The tensor borrows both the values and the shape: nothing is copied, so both must outlive it,
// and shape must have two elements. The const_casts are there only because the C struct has
// non-const pointers. Tensors made here are never passed to zk_tensors_free.
zk_tensor input_tensor(const std::vector<float>& values, int64_t* shape) {
  zk_tensor t{};
  t.name = const_cast<char*>("x");
  t.dtype = ZK_DTYPE_FLOAT32;
  t.ndim = 2;
  t.shape = shape;
  t.data = const_cast<float*>(values.data());
  t.nbytes = static_cast<int64_t>(values.size() * 4);
  return t;
}

// Reads five lines from stdin and prints the signal-to-noise ratio in dB and the count of nonzero
// expected values. The GEMM file is a JSON line followed by weights at data_offset, k·k·e bytes
// per layer. Activations are carried in float64 and rounded to the session's format once after
// each layer, except that tf32 leaves its last layer in float32. xs[0] scales the input and xs[i +
// 1] the output of layer i, so there is one more x scale than layers. An exact match prints inf,
// which avoids dividing by zero.
constexpr const char* kChainOracle = R"PY(
import sys
import numpy as np
src, precision, gemm, x_path, y_path = sys.stdin.read().split("\n")[:5]
sys.path.insert(0, src + "/tools/pack")
import json
from zkpack.numfmt import float_to_fp8_e4m3, fp8_e4m3_to_float, round_bf16, bf16_to_float, round_tf32
data = open(gemm, "rb").read()
head = json.loads(data[:data.index(b"\n")])
m, k, layers = head["shape"]
off = head["data_offset"]
e = {"fp16": 2, "bf16": 2, "tf32": 4, "fp8": 1, "a8w8": 1}[precision]
xs = [np.float32(v) for v in head.get("x_scales", [])]
ws = [np.float32(v) for v in head.get("w_scales", [])]
def weights(i):
    raw = data[off + i * k * k * e: off + (i + 1) * k * k * e]
    if precision == "fp16": w = np.frombuffer(raw, "<f2").astype(np.float64)
    elif precision == "bf16": w = bf16_to_float(np.frombuffer(raw, "<u2")).astype(np.float64)
    elif precision == "tf32": w = round_tf32(np.frombuffer(raw, "<f4")).astype(np.float64)
    elif precision == "fp8": w = fp8_e4m3_to_float(np.frombuffer(raw, np.uint8)) * float(ws[i])
    else: w = np.frombuffer(raw, np.int8).astype(np.float64) * float(ws[i])
    return w.reshape(k, k)
x = np.fromfile(x_path, np.float32).reshape(m, k)
if precision == "fp16": cur = x.astype(np.float16).astype(np.float64)
elif precision == "bf16": cur = bf16_to_float(round_bf16(x)).astype(np.float64)
elif precision == "tf32": cur = round_tf32(x).astype(np.float64)
elif precision == "fp8": cur = fp8_e4m3_to_float(float_to_fp8_e4m3(x * (np.float32(1) / xs[0]))) * float(xs[0])
else: cur = np.clip(np.rint(x * (np.float32(1) / xs[0])), -127, 127) * float(xs[0])
for i in range(layers):
    v = np.maximum(cur @ weights(i), 0.0)
    if precision == "fp16": cur = v.astype(np.float32).astype(np.float16).astype(np.float64)
    elif precision == "bf16": cur = bf16_to_float(round_bf16(v.astype(np.float32))).astype(np.float64)
    elif precision == "tf32":
        v32 = v.astype(np.float32)
        cur = (v32 if i == layers - 1 else round_tf32(v32)).astype(np.float64)
    elif precision == "fp8":
        s = float(xs[i + 1]); cur = fp8_e4m3_to_float(float_to_fp8_e4m3((v / s).astype(np.float32))) * s
    else:
        s = float(xs[i + 1]); cur = np.clip(np.rint(v / s), -128, 127) * s
y = np.fromfile(y_path, np.float16 if precision == "fp16" else np.float32).astype(np.float64).reshape(m, k)
err = np.sum((y - cur) ** 2)
print("inf" if err == 0 else 10 * np.log10(np.sum(cur ** 2) / err), int(np.count_nonzero(cur)))
)PY";

TEST(Inference, PredictMatchesAFloat64ChainRoundedPerLayer) {
  ZK_REQUIRE_PYTHON();
  // The test library sums in double and rounds once per layer, as the oracle does; fp8 and a8w8
  // scale by a reciprocal and alpha where the oracle divides, which can move a rare element.
  const std::vector<std::pair<std::string, double>> cases = {
      {"fp16", 80}, {"bf16", 80}, {"tf32", 100}, {"fp8", 30}, {"a8w8", 30}};
  zentrik::testing::TempDir dir;
  // The second number is the lowest accepted ratio in dB. 80 dB lets the error energy be 1e-8 of
  // the signal's, and 30 dB lets it be 1e-3, about 3 % in amplitude, which leaves room for a few
  // elements landing one quantization step away.
  for (const auto& [precision, min_db] : cases) {
    Session s(precision);
    ASSERT_NE(s.handle, nullptr);
    const std::vector<float> x = grid_input(64 * 64, 11);
    int64_t shape[2] = {64, 64};
    zk_tensor tensor = input_tensor(x, shape);
    zk_tensors inputs{&tensor, 1};
    zk_tensors outputs{nullptr, 0};
    char* err = nullptr;
    ASSERT_EQ(zk_session_predict(s.handle, &inputs, &outputs, &err), ZK_STATUS_OK)
        << (err != nullptr ? err : "");
    ASSERT_EQ(outputs.count, 1);
    const zk_tensor& y = outputs.items[0];
    EXPECT_STREQ(y.name, "y");
    // Only fp16 hands back its own format. The other four precisions return float32, which is why
    // the size below is 8192 bytes for fp16 and 16384 otherwise, and why the oracle reads y.out
    // with a matching type.
    EXPECT_EQ(y.dtype, precision == "fp16" ? ZK_DTYPE_FLOAT16 : ZK_DTYPE_FLOAT32);
    ASSERT_EQ(y.ndim, 2);
    EXPECT_EQ(y.shape[0], 64);
    EXPECT_EQ(y.shape[1], 64);
    EXPECT_EQ(y.nbytes, precision == "fp16" ? 64 * 64 * 2 : 64 * 64 * 4);
    zentrik::testing::writeBytes(
        dir.file("x.f32"), std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4));
    // y points into outputs, so its bytes have to be on disk before the list is freed. Both files
    // are overwritten for each precision.
    zentrik::testing::writeBytes(dir.file("y.out"),
                                 std::string(static_cast<const char*>(y.data), y.nbytes));
    zk_tensors_free(&outputs, 0);
    const std::string result = zentrik::testing::runPython(
        kChainOracle, std::string(ZENTRIK_SOURCE_DIR) + "\n" + precision + "\n" +
                          pack_file(precision) + "\n" + dir.file("x.f32") + "\n" +
                          dir.file("y.out") + "\n");
    std::istringstream in(result);
    std::string db;
    int nonzero = 0;
    in >> db >> nonzero;
    // Two all-zero outputs would agree perfectly and print inf, so without this check a chain
    // whose ReLU kills everything would pass. More than 512 of the 4096 values must be nonzero.
    EXPECT_GT(nonzero, 64 * 64 / 8) << precision << ": the chain's output is not all zero";
    EXPECT_TRUE(db == "inf" || std::stod(db) >= min_db) << precision << " " << result;
  }
}

// Each bad tensor goes through both predict and the timed loop. The two report the same text, but
// the loop puts the set's index in front and returns ZK_STATUS_BAD_ARGUMENTS where predict returns
// ZK_STATUS_FAILED.
TEST(Inference, InputsAreCheckedBeforeTheyAreRead) {
  Session s("bf16");
  ASSERT_NE(s.handle, nullptr);
  const std::vector<float> x = grid_input(64 * 64, 3);
  int64_t shape[2] = {64, 64};
  struct Case {
    const char* what;
    int32_t dtype;
    int64_t nbytes;
    bool null_data;
    const char* predict_error;
  };
  // The session takes 64 · 64 · 4 = 16384 bytes, and one float more or less is refused. Null data
  // counts as 0 bytes whatever nbytes says. The two dtype rows carry the size that is right for
  // their own type, 8192 and 4096, and the message expected is the one about the type, not the
  // size.
  const std::vector<Case> cases = {
      {"short", ZK_DTYPE_FLOAT32, 64 * 64 * 4 - 4, false,
       "cublaslt: input holds 16380 bytes, the session takes 16384"},
      {"long", ZK_DTYPE_FLOAT32, 64 * 64 * 4 + 4, false,
       "cublaslt: input holds 16388 bytes, the session takes 16384"},
      {"null data", ZK_DTYPE_FLOAT32, 64 * 64 * 4, true,
       "cublaslt: input holds 0 bytes, the session takes 16384"},
      {"float16 on bf16", ZK_DTYPE_FLOAT16, 64 * 64 * 2, false, "cublaslt: input must be float32"},
      {"int8", ZK_DTYPE_INT8, 64 * 64, false, "cublaslt: input must be float32"},
  };
  for (const Case& c : cases) {
    zk_tensor t = input_tensor(x, shape);
    t.dtype = c.dtype;
    t.nbytes = c.nbytes;
    if (c.null_data) t.data = nullptr;
    zk_tensors inputs{&t, 1};
    // The list starts with a pointer that must not be followed and a count of 5, so the checks
    // below show that a failed predict clears both. A caller may then free the list without
    // looking at the status.
    zk_tensors outputs{reinterpret_cast<zk_tensor*>(8), 5};
    char* err = nullptr;
    EXPECT_EQ(zk_session_predict(s.handle, &inputs, &outputs, &err), ZK_STATUS_FAILED) << c.what;
    EXPECT_EQ(outputs.items, nullptr);
    EXPECT_EQ(outputs.count, 0);
    EXPECT_STREQ(err, c.predict_error) << c.what;
    zk_free(err);
    double* latencies = nullptr;
    int32_t count = 0;
    char* kept_json = nullptr;
    zk_tensors* kept = nullptr;
    err = nullptr;
    EXPECT_EQ(zk_session_timed_loop(s.handle, &inputs, 1, "{}", nullptr, 0, nullptr, nullptr,
                                    nullptr, &latencies, &count, &kept_json, &kept, &err),
              ZK_STATUS_BAD_ARGUMENTS)
        << c.what;
    EXPECT_EQ(std::string(err), std::string("timed loop: set 0: ") + c.predict_error);
    EXPECT_EQ(latencies, nullptr);
    zk_free(err);
  }
  // Two inputs, none, a null list or null items: refused, never followed.
  zk_tensor two[2] = {input_tensor(x, shape), input_tensor(x, shape)};
  // All three shapes of a wrong list give one message. The last has a count of 1, so a check on
  // the count alone would let it through to the null items.
  for (const zk_tensors& inputs :
       {zk_tensors{two, 2}, zk_tensors{two, 0}, zk_tensors{nullptr, 1}}) {
    zk_tensors outputs{nullptr, 0};
    char* err = nullptr;
    EXPECT_EQ(zk_session_predict(s.handle, &inputs, &outputs, &err), ZK_STATUS_FAILED);
    EXPECT_STREQ(err, "cublaslt: one input expected");
    zk_free(err);
  }
  zk_tensors outputs{nullptr, 0};
  char* err = nullptr;
  EXPECT_EQ(zk_session_predict(s.handle, nullptr, &outputs, &err), ZK_STATUS_FAILED);
  zk_free(err);
  err = nullptr;
  zk_tensor one = input_tensor(x, shape);
  zk_tensors inputs{&one, 1};
  EXPECT_EQ(zk_session_predict(nullptr, &inputs, &outputs, &err), ZK_STATUS_FAILED);
  EXPECT_NE(err, nullptr);
  zk_free(err);
  // A null error pointer is accepted. This call also shows that the refusals above left the
  // session usable.
  EXPECT_EQ(zk_session_predict(s.handle, &inputs, &outputs, nullptr), ZK_STATUS_OK);
  // The second argument is 0 here, where the list struct is a local of the test. For the kept
  // list, which the library hands out by pointer, timed_loop passes 1.
  zk_tensors_free(&outputs, 0);
  // An fp16 session takes float16 as it is.
  Session fp16("fp16");
  // 0x3800 is 0.5 in float16. The helper below describes float32 data, so type, pointer and size
  // are all replaced before the call.
  std::vector<uint16_t> halves(64 * 64, 0x3800);
  zk_tensor h = input_tensor(x, shape);
  h.dtype = ZK_DTYPE_FLOAT16;
  h.data = halves.data();
  h.nbytes = 64 * 64 * 2;
  zk_tensors half_inputs{&h, 1};
  EXPECT_EQ(zk_session_predict(fp16.handle, &half_inputs, &outputs, nullptr), ZK_STATUS_OK);
  zk_tensors_free(&outputs, 0);
}

// What one timed loop gave, copied out of the library's memory. The same object is the user
// pointer of the progress callbacks, so progress fills up while the loop is still running. The
// latencies field is their count, not their values, and stays -1 unless the loop succeeds.
struct LoopRun {
  ZkStatus status = -1;
  std::string error;
  int32_t latencies = -1;
  std::string kept_json;
  std::vector<std::string> kept_names;
  // Whole passes through the layers, warm-up included, so it can exceed the number of latencies.
  int64_t chain_runs = 0;
  std::vector<double> progress;
};

// Returning 0 lets the loop go on; stop_at_once returns 1 to end it.
int32_t record_progress(void* user, double fraction) {
  auto* run = static_cast<LoopRun*>(user);
  run->progress.push_back(fraction);
  return 0;
}

int32_t stop_at_once(void* user, double fraction) {
  static_cast<LoopRun*>(user)->progress.push_back(fraction);
  return 1;
}

// Runs one loop and collects its results. The number of tensors and the number of sets are
// separate so that a mismatch can be tested. After a failure it checks that the library left all
// result pointers null.
LoopRun timed_loop(void* session, int32_t tensors, int32_t set_count, const char* config,
                   const std::vector<int32_t>& keep, const int32_t* stop = nullptr,
                   zk_progress_fn progress = nullptr) {
  const std::vector<float> x = grid_input(64 * 64, 5);
  int64_t shape[2] = {64, 64};
  // Every item is a copy of one tensor struct and points at the same x and shape.
  std::vector<zk_tensor> items(static_cast<size_t>(tensors), input_tensor(x, shape));
  zk_tensors sets{items.data(), tensors};
  LoopRun run;
  double* latencies = nullptr;
  int32_t count = -1;
  char* kept_json = nullptr;
  zk_tensors* kept = nullptr;
  char* err = nullptr;
  const int64_t before = testing::fake_counts().at("matmuls");
  run.status = zk_session_timed_loop(session, &sets, set_count, config, keep.data(),
                                     static_cast<int32_t>(keep.size()), stop, progress, &run,
                                     &latencies, &count, &kept_json, &kept, &err);
  // The counter belongs to the process and only its growth during the call matters. Each pass does
  // one matmul per layer, and the division by 4 fits the small pack's four layers: 32 passes add
  // 128. A session with another layer count would need another divisor.
  run.chain_runs = (testing::fake_counts().at("matmuls").get<int64_t>() - before) / 4;
  if (err != nullptr) run.error = err;
  if (run.status == ZK_STATUS_OK) {
    run.latencies = count;
    for (int32_t i = 0; i < count; ++i) EXPECT_GT(latencies[i], 0.0);
    run.kept_json = kept_json;
    // The names are copied into strings because the kept list is freed before returning.
    for (int32_t i = 0; i < kept->count; ++i) run.kept_names.push_back(kept->items[i].name);
  } else {
    EXPECT_EQ(latencies, nullptr);
    EXPECT_EQ(kept_json, nullptr);
    EXPECT_EQ(kept, nullptr);
  }
  // These run after a failure too, when the first three pointers are null; the frees accept that.
  zk_free(latencies);
  zk_free(kept_json);
  zk_tensors_free(kept, 1);
  zk_free(err);
  return run;
}

TEST(Inference, TimedLoopCases) {
  Session s("fp16");
  ASSERT_NE(s.handle, nullptr);
  struct Case {
    const char* what;
    int32_t tensors, set_count;
    const char* config;
    std::vector<int32_t> keep;
    ZkStatus status;
    int32_t latencies;
    int64_t chain_runs;
    const char* error;
  };
  // Warm-up passes show up in chain_runs but not in latencies: 2 + 30 gives 32, and the default
  // warm-up of 10 plus 3 gives 13. With two sets, min_iters still counts single passes, so 4
  // iterations are 4 passes and not 8.
  const std::vector<Case> cases = {
      {"max_iters 0 measures one", 1, 1, R"({"max_iters":0,"warmup_iters":0})", {}, 0, 1, 1, ""},
      {"min_seconds 0 ends at min_iters",
       1,
       1,
       R"({"min_seconds":0,"min_iters":30,"warmup_iters":2})",
       {},
       0,
       30,
       32,
       ""},
      {"a warm-up count that is not a number is 10",
       1,
       1,
       R"({"warmup_iters":"5","min_seconds":0,"min_iters":3})",
       {},
       0,
       3,
       13,
       ""},
      {"two sets", 2, 2, R"({"min_seconds":0,"min_iters":4,"warmup_iters":0})", {}, 0, 4, 4, ""},
      {"two tensors for one set",
       2,
       1,
       "{}",
       {},
       4,
       0,
       0,
       "timed loop: one input per set expected"},
      {"no sets", 1, 0, "{}", {}, 4, 0, 0, "timed loop: one input per set expected"},
      {"a malformed configuration", 1, 1, "{", {}, 4, 0, 0, "timed loop: malformed config JSON"},
  };
  for (const Case& c : cases) {
    const LoopRun run = timed_loop(s.handle, c.tensors, c.set_count, c.config, c.keep);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.error, c.error) << c.what;
    // For refused rows the last counts are not compared; timed_loop has already checked that no
    // results came back.
    if (c.status == ZK_STATUS_OK) {
      EXPECT_EQ(run.latencies, c.latencies) << c.what;
      EXPECT_EQ(run.chain_runs, c.chain_runs) << c.what;
      EXPECT_EQ(run.kept_json, "[]") << c.what;
    }
  }

  // Iterations count from 0, so the last of 40 is 39 and the request for 40 keeps nothing. In the
  // JSON, first is the position in the kept list and count the number of tensors belonging to that
  // iteration.
  const LoopRun kept = timed_loop(
      s.handle, 1, 1, R"({"min_seconds":0,"min_iters":40,"max_iters":40,"warmup_iters":0})",
      {8, 17, 26, 29, 40});
  EXPECT_EQ(kept.status, ZK_STATUS_OK);
  EXPECT_EQ(kept.kept_json, R"([{"iter":8,"first":0,"count":1},{"iter":17,"first":1,"count":1},)"
                            R"({"iter":26,"first":2,"count":1},{"iter":29,"first":3,"count":1}])");
  EXPECT_EQ(kept.kept_names, (std::vector<std::string>{"y", "y", "y", "y"}));

  // The flag is already set when the loop starts, so not even a warm-up pass may run.
  const int32_t stop = 1;
  const LoopRun stopped = timed_loop(s.handle, 1, 1, "{}", {}, &stop);
  EXPECT_EQ(stopped.status, ZK_STATUS_STOPPED);
  EXPECT_EQ(stopped.chain_runs, 0);

  // A nonzero return from the callback must end the loop at once: a second entry in progress would
  // mean it was called again after refusing.
  const LoopRun refused =
      timed_loop(s.handle, 1, 1, R"({"warmup_iters":0})", {}, nullptr, stop_at_once);
  EXPECT_EQ(refused.status, ZK_STATUS_STOPPED);
  EXPECT_EQ(refused.progress.size(), 1u);

  const LoopRun progress =
      timed_loop(s.handle, 1, 1, R"({"min_seconds":0,"min_iters":100,"warmup_iters":0})", {},
                 nullptr, record_progress);
  ASSERT_FALSE(progress.progress.empty());
  EXPECT_EQ(progress.progress.back(), 1.0);
  // Reports are at least 0.02 apart, which keeps the callback from being called on each of the 100
  // iterations. The final step to exactly 1.0 may be shorter, so the loop leaves it out. The 1e-12
  // absorbs rounding in the subtraction.
  for (size_t i = 1; i + 1 < progress.progress.size(); ++i)
    EXPECT_GE(progress.progress[i] - progress.progress[i - 1], 0.02 - 1e-12);
}

// A null configuration means the defaults. How many passes fit depends on the machine, so the test
// checks the minimum of 30 and that exactly 10 warm-up passes came on top.
TEST(Inference, TheDefaultsMeasureForFourSeconds) {
  Session s("tf32");
  ASSERT_NE(s.handle, nullptr);
  const LoopRun run = timed_loop(s.handle, 1, 1, nullptr, {});
  EXPECT_EQ(run.status, ZK_STATUS_OK);
  EXPECT_GE(run.latencies, 30);
  EXPECT_EQ(run.chain_runs, 10 + run.latencies);
}

TEST(Inference, UnsupportedCallsAndNullArguments) {
  Session s("fp16");
  char* err = nullptr;
  // The other arguments are null on purpose: the call is refused without looking at them.
  EXPECT_EQ(zk_session_predict_batch(s.handle, nullptr, 2, nullptr, &err), ZK_STATUS_UNSUPPORTED);
  EXPECT_STREQ(err, "cuBLASLt sessions have no batched path");
  zk_free(err);
  err = nullptr;
  double ips = 0;
  EXPECT_EQ(zk_session_concurrency_probe(s.handle, nullptr, 2, 2, nullptr, &ips, &err),
            ZK_STATUS_UNSUPPORTED);
  EXPECT_STREQ(err, "cuBLASLt: no concurrency probe");
  zk_free(err);
  err = nullptr;
  EXPECT_EQ(zk_session_contention_probe(s.handle, s.handle, nullptr, nullptr, 2, nullptr, &ips,
                                        &ips, &err),
            ZK_STATUS_UNSUPPORTED);
  EXPECT_STREQ(err, "cuBLASLt: no contention probe");
  zk_free(err);
  EXPECT_EQ(zk_session_predict_batch(s.handle, nullptr, 2, nullptr, nullptr),
            ZK_STATUS_UNSUPPORTED);
  // A timed loop with null result pointers or without a session is refused.
  const std::vector<float> x = grid_input(64 * 64, 1);
  int64_t shape[2] = {64, 64};
  zk_tensor t = input_tensor(x, shape);
  zk_tensors sets{&t, 1};
  err = nullptr;
  // The session and set are valid here, so the null result pointers alone cause the refusal.
  EXPECT_EQ(zk_session_timed_loop(s.handle, &sets, 1, "{}", nullptr, 0, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, &err),
            ZK_STATUS_BAD_ARGUMENTS);
  EXPECT_STREQ(err, "timed loop: a result pointer is null");
  zk_free(err);
  double* latencies = nullptr;
  int32_t count = 0;
  char* kept_json = nullptr;
  zk_tensors* kept = nullptr;
  EXPECT_EQ(zk_session_timed_loop(nullptr, &sets, 1, "{}", nullptr, 0, nullptr, nullptr, nullptr,
                                  &latencies, &count, &kept_json, &kept, nullptr),
            ZK_STATUS_BAD_ARGUMENTS);
  EXPECT_EQ(zk_session_placement(nullptr), nullptr);
  char* document = nullptr;
  EXPECT_EQ(zk_session_io_spec(nullptr, &document), ZK_STATUS_FAILED);
  zk_free(nullptr);
  zk_tensors_free(nullptr, 1);
  zk_session_close(nullptr);
}

// Parses the text before freeing it. Without a placement it returns a JSON null, on which at()
// throws, so the calling test fails rather than crashing.
json placement_of(void* session) {
  char* text = zk_session_placement(session);
  if (text == nullptr) return nullptr;
  const json doc = json::parse(text);
  zk_free(text);
  return doc;
}

TEST(Placement, EpilogueGpuReluAndHostReluPaths) {
  {
    Session s("fp16");
    const json p = placement_of(s.handle);
    EXPECT_EQ(p.at("source"), "cublaslt");
    EXPECT_EQ(p.at("accel_pct"), 100.0);
    EXPECT_EQ(p.at("op_counts"), json::parse(R"({"NPU":0,"GPU":4,"CPU":0})"));
    EXPECT_EQ(p.at("fallback_top"), json::array());
    EXPECT_EQ(p.at("sync_count"), 1);
    EXPECT_EQ(p.at("precision"), "fp16");
    // Either path may win the selection, so the test accepts both. What matters is that neither
    // needs a separate ReLU: four layers give four GPU operations and none on the CPU.
    EXPECT_TRUE(p.at("path") == "tn-swap-relu" || p.at("path") == "nn-row-relu") << p.dump();
    EXPECT_TRUE(p.at("candidates").is_array());
    EXPECT_FALSE(p.at("candidates").empty());
    EXPECT_EQ(p.at("compute_capability"), "8.9");
    EXPECT_EQ(p.at("pinned"), true);
    EXPECT_EQ(p.at("gpu_relu"), false);
  }
  {
    // tn-mixed's row-major D computes wrongly, so tn-swap-gpu-relu wins.
    Session s("a8w8", R"({"algos":[{"id":0,"wrong_when":[{"d_order":1}]}]})");
    const json p = placement_of(s.handle);
    EXPECT_EQ(p.at("path"), "tn-swap-gpu-relu");
    EXPECT_EQ(p.at("gpu_relu"), true);
    EXPECT_EQ(p.at("op_counts").at("CPU"), 0);
    EXPECT_EQ(p.at("sync_count"), 1);
    EXPECT_EQ(p.at("accel_pct"), 100.0);
  }
  {
    // Three layers, the kernel unavailable: the ReLU runs on the host.
    zentrik::testing::TempDir dir;
    const std::string file = dir.file("three.gemm");
    zentrik::testing::writeBytes(file, testing::valid_gemm("a8w8", 32, 16, 3));
    // Failing the module load takes away the GPU ReLU kernel. The failure has to be set before the
    // open, where the path is chosen.
    Session s("a8w8", R"({"fail":[{"call":"cuModuleLoadData","code":200}]})", file);
    const json p = placement_of(s.handle);
    const std::string text = p.dump();
    EXPECT_EQ(p.at("path"), "tn-mixed-host-relu") << text;
    EXPECT_EQ(p.at("op_counts"), json::parse(R"({"NPU":0,"GPU":3,"CPU":3})"));
    EXPECT_EQ(p.at("fallback_top"), json::parse(R"([{"op":"Relu","count":3}])"));
    // With ReLU on the host, results have to come back from the device between layers, so three
    // layers wait seven times where the GPU paths above wait once.
    EXPECT_EQ(p.at("sync_count"), 7);
    EXPECT_EQ(p.at("gpu_relu"), false);
    // The percentage comes from measured times and varies between runs, so only its range is
    // checked.
    EXPECT_LE(p.at("accel_pct").get<double>(), 100.0);
    EXPECT_GE(p.at("accel_pct").get<double>(), 0.0);
    // One inference waits on the stream seven times.
    const int64_t before = testing::fake_counts().at("stream_syncs");
    const std::vector<float> x = grid_input(32 * 16, 2);
    int64_t shape[2] = {32, 16};
    zk_tensor t = input_tensor(x, shape);
    zk_tensors inputs{&t, 1};
    zk_tensors outputs{nullptr, 0};
    ASSERT_EQ(zk_session_predict(s.handle, &inputs, &outputs, nullptr), ZK_STATUS_OK);
    zk_tensors_free(&outputs, 0);
    EXPECT_EQ(testing::fake_counts().at("stream_syncs").get<int64_t>() - before, 7);
    // A stream that fails during the measuring runs gives no placement.
    testing::configure_fake(R"({"fail":[{"call":"cuStreamSynchronize","code":999}]})");
    // The earlier call succeeded on this same session, so a null here also shows that placement
    // measures again instead of returning a stored result.
    EXPECT_EQ(zk_session_placement(s.handle), nullptr);
  }
  // By now each Session above has left its block and closed. Nothing may still be allocated,
  // neither on the device nor as host buffers, including after the failed kernel load and the
  // failed stream.
  testing::configure_fake();
  const json counts = testing::fake_counts();
  EXPECT_EQ(counts.at("allocations"), 0);
  EXPECT_EQ(counts.at("host_buffers"), 0);
}

}  // namespace
}  // namespace zk
