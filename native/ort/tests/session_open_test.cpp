// Opening sessions on this machine's CPU target through each road: the compiled-model cache, the
// optimised-model cache and the model file itself, with the cache's checks and fallbacks.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_session.h"
#include "cache_lock.h"
#include "cache_paths.h"
#include "compiled_cache.h"
#include "file_digest.h"
#include "optimised_cache.h"
#include "session_open.h"
#include "session_test_support.h"
#include "sidecar.h"
#include "test_support.h"
#include "zk_api.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using session_testing::json;
using session_testing::model;
using session_testing::quoted;
using session_testing::variant_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Marks a file as old, so that a file written again afterwards shows by its time.
const fs::file_time_type kOld = fs::file_time_type::clock::now() - std::chrono::hours(100);
void make_old(const std::string& path) {
  std::error_code ignored;
  fs::last_write_time(path, kOld, ignored);
}
bool rewritten(const std::string& path) {
  return fs::last_write_time(path) != kOld;
}

// The names in a folder.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One data folder, its own failure sets and memo, and a session creator that counts and can be
// told to fail.
class OpenFixture : public ::testing::Test {
 protected:
  struct Creation {
    std::string path;
    bool prebuilt;
    std::string optimized_output;
  };

  OpeningServices services() {
    return {failures_, memo_,
            [this](const EpTarget& t, const std::string& path, const JsonValue& variant,
                   const JsonValue& options, bool prebuilt, const std::string& optimized) {
              creations_.push_back({path, prebuilt, optimized});
              if (fail_when && fail_when(path, optimized)) throw std::runtime_error("refused here");
              return create_backend_session(t, path, variant, options, prebuilt, optimized);
            }};
  }

  std::string options(const std::string& extra = "") const {
    return "{\"data_dir\":" + quoted(data_.path()) + ",\"run\":\"run-1\"" +
           (extra.empty() ? "" : "," + extra) + "}";
  }

  std::unique_ptr<OrtBackendSession> open(const std::string& variant, const std::string& opts,
                                          const EpTarget* t = nullptr) {
    return open_session_with(services(), t != nullptr ? *t : session_testing::cpu_target(),
                             json(variant), json(opts));
  }

  std::string cache_folder() const { return data_.path() + "/ep_cache/cpu"; }
  std::string ctx_path(const std::string& stem = "mlp") const {
    return cache_folder() + "/" + stem + "_0123456789abcdef_ctx.onnx";
  }
  std::string opt_path() const { return cache_folder() + "/mlp_0123456789abcdef_opt.onnx"; }

  const std::string mlp_variant = variant_text(model("mlp.onnx"), "\"sha256\":" + quoted(kDigest));

  zentrik::testing::TempDir data_;
  CacheFailures failures_;
  DigestMemo memo_;
  std::vector<Creation> creations_;
  std::function<bool(const std::string& path, const std::string& optimized)> fail_when;
};

TEST_F(OpenFixture, PlainRoadReadsTheModelsInputsAndOutputs) {
  const auto session = open(mlp_variant, options());
  EXPECT_EQ(session->model_path, model("mlp.onnx"));
  EXPECT_FALSE(session->prebuilt);
  EXPECT_EQ(session->ep, "CPUExecutionProvider");
  EXPECT_EQ(session->role, "cpu");
  EXPECT_EQ(session->target, &session_testing::cpu_target());
  EXPECT_EQ(session->input_names, std::vector<std::string>{"x"});
  EXPECT_EQ(session->input_types, std::vector<int32_t>{ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT});
  EXPECT_EQ(session->input_shapes, (std::vector<std::vector<int64_t>>{{-1, 16}}));
  EXPECT_EQ(session->output_names, std::vector<std::string>{"y"});
  EXPECT_EQ(session->output_shapes, (std::vector<std::vector<int64_t>>{{-1, 4}}));
  // Without a force member the CPU provider takes no cache: not even the folder is made.
  EXPECT_FALSE(fs::exists(data_.path() + "/ep_cache"));
}

TEST_F(OpenFixture, ForceMembersCountOnlyAsTheBooleanTrue) {
  for (const char* force : {"\"force_ctx_cache\":\"true\"", "\"force_ctx_cache\":1",
                            "\"force_opt_cache\":\"true\"", "\"force_ctx_cache\":false"}) {
    const auto session = open(mlp_variant, options(force));
    EXPECT_EQ(session->model_path, model("mlp.onnx")) << force;
  }
  EXPECT_FALSE(fs::exists(data_.path() + "/ep_cache"));
}

TEST_F(OpenFixture, CompiledRoadBuildsOnceThenOpensTheVerifiedFile) {
  const auto first = open(mlp_variant, options("\"force_ctx_cache\":true"));
  EXPECT_EQ(first->model_path, ctx_path());
  EXPECT_FALSE(first->prebuilt);
  EXPECT_EQ(first->input_shapes, (std::vector<std::vector<int64_t>>{{-1, 16}}));
  EXPECT_FALSE(fs::exists(partial_path(ctx_path())));
  const std::string sidecar = read_text(ctx_path() + ".sha256");
  EXPECT_EQ(sidecar, sidecar_text(file_sha256_hex(ctx_path()), kDigest,
                                  cache_runtime_text(session_testing::cpu_target()), ""));
  make_old(ctx_path());

  // The second open in the run verifies from the memo (the build entered the digest).
  const auto second = open(mlp_variant, options("\"force_ctx_cache\":true"));
  EXPECT_EQ(second->model_path, ctx_path());
  EXPECT_FALSE(rewritten(ctx_path()));
  // The new time stamp made the memo hash the file once; after that it answers from the memo.
  EXPECT_EQ(memo_.counts("run-1").misses, 1);
  open(mlp_variant, options("\"force_ctx_cache\":true"));
  EXPECT_EQ(memo_.counts("run-1").hits, 1);

  // A new run hashes the file once, then answers from the memo. Only the "run" member changes:
  // the data folder's path may hold the same letters.
  std::string next_run = options("\"force_ctx_cache\":true");
  const std::string run_member = "\"run\":\"run-1\"";
  next_run.replace(next_run.find(run_member), run_member.size(), "\"run\":\"run-2\"");
  open(mlp_variant, next_run);
  EXPECT_EQ(memo_.counts("run-2").misses, 1);
  EXPECT_FALSE(rewritten(ctx_path()));
}

// Something done to a cache entry, or to what the open expects of it, after it was built.
struct Tamper {
  const char* label;
  std::function<void(const std::string& ctx)> change;
  std::string variant_extra;  // the variant's members besides "path"
  std::string options_extra;  // the options' members besides data_dir and run
  bool rebuilt;
};

TEST_F(OpenFixture, AnEntryThatNoLongerMatchesIsDeletedAndRebuiltInTheSameOpen) {
  const std::string sha = "\"sha256\":" + quoted(kDigest);
  const std::string other_sha =
      "\"sha256\":\"0123456789abcdefffffffffffffffffffffffffffffffffffffffffffffffff\"";
  const std::string key = "\"cache_key\":\"00112233445566778899aabbccddeeff\"";
  const std::string other_key = "\"cache_key\":\"ffeeddccbbaa99887766554433221100\"";
  auto edit_sidecar = [](std::function<std::string(std::string)> edit) {
    return [edit](const std::string& ctx) {
      const std::string text = read_text(ctx + ".sha256");
      std::ofstream(ctx + ".sha256", std::ios::binary | std::ios::trunc) << edit(text);
    };
  };
  const std::vector<Tamper> cases = {
      {"untouched", [](const std::string&) {}, sha, key, false},
      {"artifact digest altered", edit_sidecar([](const std::string& t) {
         std::string out = t;
         out[9] ^= 1;  // another hex digit
         return out;
       }),
       sha, key, true},
      {"line ends changed", edit_sidecar([](std::string t) {
         for (size_t at = 0; (at = t.find('\n', at)) != std::string::npos; at += 2)
           t.insert(at, "\r");
         return t;
       }),
       sha, key, true},
      {"mac line dropped", edit_sidecar([](std::string t) { return t.substr(0, t.find("mac ")); }),
       sha, key, true},
      {"sidecar deleted", [](const std::string& ctx) { fs::remove(ctx + ".sha256"); }, sha, key,
       true},
      {"cache file grew", [](const std::string& ctx) { std::ofstream(ctx, std::ios::app) << 'x'; },
       sha, key, true},
      {"declared model digest changed past the tag", [](const std::string&) {}, other_sha, key,
       true},
      {"cache key changed", [](const std::string&) {}, sha, other_key, true},
      {"cache key removed", [](const std::string&) {}, sha, "", true},
  };
  for (const Tamper& c : cases) {
    fs::remove_all(cache_folder());
    open(variant_text(model("mlp.onnx"), sha), options("\"force_ctx_cache\":true," + key));
    c.change(ctx_path());
    make_old(ctx_path());
    const std::string opts = options("\"force_ctx_cache\":true" +
                                     (c.options_extra.empty() ? "" : "," + c.options_extra));
    const std::string variant = variant_text(model("mlp.onnx"), c.variant_extra);
    const auto session = open(variant, opts);
    EXPECT_EQ(session->model_path, ctx_path()) << c.label;
    EXPECT_EQ(rewritten(ctx_path()), c.rebuilt) << c.label;
    EXPECT_TRUE(verify_cache_sidecar(ctx_path(), session_testing::cpu_target(), json(variant),
                                     json(opts), memo_))
        << c.label;
  }
}

TEST_F(OpenFixture, ASidecarWithoutKeyFailsOnceAKeyIsGiven) {
  open(mlp_variant, options("\"force_ctx_cache\":true"));
  const std::string before = read_text(ctx_path() + ".sha256");
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 3);
  open(mlp_variant, options("\"force_ctx_cache\":true,\"cache_key\":\"abcd\""));
  const std::string after = read_text(ctx_path() + ".sha256");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 4);
  EXPECT_THAT(after, StartsWith(before));
}

TEST_F(OpenFixture, WithoutADeclaredDigestTheModelTimeTagsTheFile) {
  fs::copy_file(model("mlp.onnx"), data_.file("net.onnx"));
  const std::string variant = variant_text(data_.file("net.onnx"));
  const auto first = open(variant, options("\"force_ctx_cache\":true"));
  const std::string tag = *cache_tag(json(variant));
  EXPECT_EQ(first->model_path, cache_folder() + "/net_" + tag + "_ctx.onnx");
  EXPECT_THAT(read_text(first->model_path + ".sha256"), HasSubstr("\nsource \nruntime "));

  // A changed model file gets a new tag; the old file stays.
  fs::last_write_time(data_.file("net.onnx"),
                      fs::last_write_time(data_.file("net.onnx")) + std::chrono::seconds(5));
  const auto second = open(variant, options("\"force_ctx_cache\":true"));
  EXPECT_NE(second->model_path, first->model_path);
  EXPECT_TRUE(fs::exists(first->model_path));

  // A missing model has no time: no cache, and the plain open fails with the runtime's error.
  EXPECT_THROW(open(variant_text(data_.file("gone.onnx")), options("\"force_ctx_cache\":true")),
               Ort::Exception);
  EXPECT_EQ(creations_.back().path, data_.file("gone.onnx"));
}

TEST_F(OpenFixture, CacheNamesThatWouldLeaveTheCacheFolderAreRefused) {
  EpTarget dotted = session_testing::cpu_target();
  struct Refusal {
    std::string key;
    std::string variant;
    std::string message;
  };
  const std::vector<Refusal> cases = {
      {"cpu", variant_text(model("mlp.onnx"), "\"sha256\":\"ab/../../escape\""),
       "refused cache path: the model tag \"ab/../../escape\" would leave the cache folder"},
      {"cpu", variant_text(model("mlp.onnx"), "\"sha256\":\"..\\\\x\""),
       "refused cache path: the model tag \"..\\x\" would leave the cache folder"},
      {"..", mlp_variant, "refused cache path: the target key \"..\" would leave the cache folder"},
      {"npu/../../up", mlp_variant,
       "refused cache path: the target key \"npu/../../up\" would leave the cache folder"},
      {"", mlp_variant, "refused cache path: the target key \"\" would leave the cache folder"},
  };
  for (const Refusal& c : cases) {
    dotted.key = c.key;
    try {
      open(c.variant, options("\"force_ctx_cache\":true"), &dotted);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Nothing was created anywhere, inside the data folder or beside it.
  EXPECT_FALSE(fs::exists(data_.path() + "/ep_cache"));
  EXPECT_FALSE(fs::exists(fs::path(data_.path()).parent_path() / "escape"));
}

TEST_F(OpenFixture, OptimisedRoadWritesOnTheFirstOpenAndOpensPrebuiltOnTheNext) {
  const auto first = open(mlp_variant, options("\"force_opt_cache\":true"));
  EXPECT_EQ(first->model_path, model("mlp.onnx"));
  EXPECT_FALSE(first->prebuilt);
  EXPECT_FALSE(fs::exists(partial_path(opt_path())));
  EXPECT_EQ(
      read_text(opt_path() + ".sha256"),
      sidecar_text(file_sha256_hex(opt_path()), kDigest,
                   cache_runtime_text(session_testing::cpu_target()) + " optimized extended", ""));
  EXPECT_FALSE(fs::exists(ctx_path()));

  const auto second = open(mlp_variant, options("\"force_opt_cache\":true"));
  EXPECT_EQ(second->model_path, opt_path());
  EXPECT_TRUE(second->prebuilt);
  EXPECT_EQ(creations_.back().prebuilt, true);
  EXPECT_EQ(second->output_shapes, (std::vector<std::vector<int64_t>>{{-1, 4}}));

  // A tampered sidecar: deleted with the file and written again in the same open.
  std::ofstream(opt_path() + ".sha256", std::ios::app) << "x";
  const auto third = open(mlp_variant, options("\"force_opt_cache\":true"));
  EXPECT_EQ(third->model_path, model("mlp.onnx"));
  EXPECT_TRUE(sidecar_matches(opt_path() + ".sha256", file_sha256_hex(opt_path()), kDigest,
                              optimized_runtime_text(session_testing::cpu_target()), ""));
}

TEST_F(OpenFixture, AFolderInTheWayOfTheOptimisedFileStillGivesASession) {
  fs::create_directories(opt_path() + "/occupied");
  const auto session = open(mlp_variant, options("\"force_opt_cache\":true"));
  EXPECT_EQ(session->model_path, model("mlp.onnx"));
  EXPECT_FALSE(fs::exists(opt_path() + ".sha256"));
  EXPECT_FALSE(fs::exists(partial_path(opt_path())));
}

TEST_F(OpenFixture, AProviderWhoseOptimisedModelCannotBeWrittenIsGivenUpForTheProcess) {
  fail_when = [](const std::string&, const std::string& optimized) { return !optimized.empty(); };
  EXPECT_EQ(open(mlp_variant, options("\"force_opt_cache\":true"))->model_path, model("mlp.onnx"));
  EXPECT_TRUE(failures_.optimized_failed("CPUExecutionProvider"));
  creations_.clear();
  open(mlp_variant, options("\"force_opt_cache\":true"));
  ASSERT_EQ(creations_.size(), 1u);
  EXPECT_TRUE(creations_[0].optimized_output.empty());
}

TEST_F(OpenFixture, AVerifiedCacheThatCannotBeOpenedIsRebuiltOnce) {
  open(mlp_variant, options("\"force_ctx_cache\":true"));
  make_old(ctx_path());
  int refusals = 1;
  fail_when = [&](const std::string& path, const std::string&) {
    return path == ctx_path() && refusals-- > 0;
  };
  const auto session = open(mlp_variant, options("\"force_ctx_cache\":true"));
  EXPECT_EQ(session->model_path, ctx_path());
  EXPECT_TRUE(rewritten(ctx_path()));
  EXPECT_FALSE(failures_.context_failed("CPUExecutionProvider"));
}

TEST_F(OpenFixture, AFreshCacheThatCannotBeOpenedGivesTheProviderUpForTheProcess) {
  fail_when = [&](const std::string& path, const std::string&) { return path == ctx_path(); };
  const auto first =
      open(mlp_variant, options("\"force_ctx_cache\":true,\"force_opt_cache\":true"));
  // Still wanted in this open, so the optimised cache is not tried: the plain session serves.
  EXPECT_EQ(first->model_path, model("mlp.onnx"));
  EXPECT_TRUE(creations_.back().optimized_output.empty());
  EXPECT_TRUE(failures_.context_failed("CPUExecutionProvider"));
  EXPECT_FALSE(fs::exists(ctx_path()));
  EXPECT_FALSE(fs::exists(ctx_path() + ".sha256"));

  // Later opens go straight to the optimised-cache decision.
  creations_.clear();
  const auto second =
      open(mlp_variant, options("\"force_ctx_cache\":true,\"force_opt_cache\":true"));
  EXPECT_FALSE(fs::exists(ctx_path()));
  ASSERT_FALSE(creations_.empty());
  EXPECT_EQ(creations_[0].optimized_output, partial_path(opt_path()));
}

TEST_F(OpenFixture, ACompilationThatFailsLeavesNoFileAndThePlainOpenReportsTheCause) {
  struct Failing {
    EpTarget target;
    std::string message;
  };
  EpTarget xnnpack = session_testing::cpu_target();
  xnnpack.key = "xnnpack";
  xnnpack.ep = "XnnpackExecutionProvider";
  xnnpack.ep_device = nullptr;
  EpTarget dml = xnnpack;
  dml.key = "dml-gpu";
  dml.ep = "DmlExecutionProvider";
  for (const Failing& c :
       {Failing{xnnpack, "XNNPACK"},
        Failing{dml, "execution provider DmlExecutionProvider needs the device API"}}) {
    try {
      open(mlp_variant, options("\"force_ctx_cache\":true"), &c.target);
      ADD_FAILURE() << c.target.ep << " opened";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    const std::string folder = data_.path() + "/ep_cache/" + c.target.key;
    // Only the entry's lock file stays.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"mlp_0123456789abcdef_ctx.onnx.lock"})
        << c.target.ep;
  }
}

TEST_F(OpenFixture, ModelsWithOtherThanTensorsAndModelsThatAreMissingFailTheOpen) {
  try {
    open(variant_text(model("sequence_out.onnx")), options());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "output s is not a tensor");
  }
  try {
    open("{}", options("\"force_ctx_cache\":true"));
    ADD_FAILURE();
  } catch (const Ort::Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Load model from  failed"));
  }
}

// The exported open: io_spec documents byte for byte, and the record's document texts.
struct IoSpecCase {
  const char* model;
  const char* expected;
};

TEST(SessionOpenExport, IoSpecDocumentsAreExact) {
  const std::vector<IoSpecCase> cases = {
      {"mlp.onnx", R"({"inputs":[{"name":"x","dtype":"float32","shape":[-1,16]}],)"
                   R"("outputs":[{"name":"y","dtype":"float32","shape":[-1,4]}],)"
                   R"("supports_batch":false,"supports_concurrency":true,"timer":"ort-iobinding",)"
                   R"("ep":"CPUExecutionProvider"})"},
      {"constant.onnx",
       R"({"inputs":[],"outputs":[{"name":"c","dtype":"float32","shape":[2]}],)"
       R"("supports_batch":false,"supports_concurrency":true,"timer":"ort-iobinding",)"
       R"("ep":"CPUExecutionProvider"})"},
      {"odd_shapes.onnx",
       R"({"inputs":[{"name":"x","dtype":"float32","shape":[2,3]}],)"
       R"("outputs":[{"name":"total","dtype":"float32","shape":[]},)"
       R"({"name":"empty","dtype":"float32","shape":[0,3]}],)"
       R"("supports_batch":false,"supports_concurrency":true,"timer":"ort-iobinding",)"
       R"("ep":"CPUExecutionProvider"})"},
      {"float64_out.onnx",
       R"({"inputs":[{"name":"x","dtype":"float32","shape":[2]}],)"
       R"("outputs":[{"name":"y","dtype":"unsupported","shape":[2]}],)"
       R"("supports_batch":false,"supports_concurrency":true,"timer":"ort-iobinding",)"
       R"("ep":"CPUExecutionProvider"})"},
  };
  for (const IoSpecCase& c : cases) {
    char* err = nullptr;
    void* session = zk_session_open("cpu", variant_text(model(c.model)).c_str(), nullptr, &err);
    ASSERT_NE(session, nullptr) << (err != nullptr ? err : "");
    char* io_doc = nullptr;
    EXPECT_EQ(zk_session_io_spec(session, &io_doc), ZK_STATUS_OK);
    EXPECT_STREQ(io_doc, c.expected) << c.model;
    EXPECT_EQ(static_cast<OrtBackendSession*>(session)->options_json, "{}");
    zk_free(io_doc);
    zk_session_close(session);
  }
}

TEST(SessionOpenExport, EveryElementTypeIsNamedInTheIoSpec) {
  void* session = zk_session_open("cpu", variant_text(model("dtypes.onnx")).c_str(), "{}", nullptr);
  ASSERT_NE(session, nullptr);
  char* io_doc = nullptr;
  zk_session_io_spec(session, &io_doc);
  std::string inputs;
  for (const char* name :
       {"float32", "float16", "bfloat16", "int8", "uint8", "int16", "int32", "int64", "bool"}) {
    const std::string dtype = std::string(name) == "bfloat16" ? "unsupported" : name;
    inputs += std::string(inputs.empty() ? "" : ",") + "{\"name\":\"x_" + name + "\",\"dtype\":\"" +
              dtype + "\",\"shape\":[2,3]}";
  }
  EXPECT_THAT(io_doc, StartsWith("{\"inputs\":[" + inputs + "],"));
  zk_free(io_doc);
  zk_session_close(session);
}

TEST(SessionOpenExport, FailuresComeBackAsTexts) {
  char* err = nullptr;
  EXPECT_EQ(zk_session_open("cpu", variant_text(model("sequence_out.onnx")).c_str(), "{}", &err),
            nullptr);
  EXPECT_STREQ(err, "output s is not a tensor");
  zk_free(err);
  err = nullptr;
  EXPECT_EQ(zk_session_open("cpu", "{\"path\":\"/nonexistent/model.onnx\"}", "{}", &err), nullptr);
  EXPECT_THAT(err, HasSubstr("/nonexistent/model.onnx"));
  zk_free(err);
}

// Two processes on one cache entry: the lock beside it makes the second wait for the first.
class CacheAcrossProcesses : public ::testing::Test {
 protected:
  const std::string variant =
      variant_text(model("matmul_chain.onnx"), "\"sha256\":" + quoted(kDigest));
  const std::string options() const {
    return "{\"data_dir\":" + quoted(data.path()) + ",\"force_ctx_cache\":true}";
  }
  std::string ctx() const {
    return data.path() + "/ep_cache/cpu/matmul_chain_0123456789abcdef_ctx.onnx";
  }
  zentrik::testing::TempDir data;
};

TEST_F(CacheAcrossProcesses, AnOpenWaitsWhileAnotherHoldsTheEntrysLock) {
  fs::create_directories(data.path() + "/ep_cache/cpu");
  auto held = std::make_unique<CacheLock>(ctx());
  ASSERT_TRUE(held->held());
  session_testing::Child child(session_testing::driver_command("cpu", variant, options()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(fs::exists(ctx()));
  EXPECT_FALSE(fs::exists(partial_path(ctx())));
  held.reset();
  EXPECT_THAT(child.finish(), StartsWith("open ok {\"inputs\":[{\"name\":\"x\""));
  EXPECT_TRUE(fs::exists(ctx()));
  EXPECT_TRUE(fs::exists(ctx() + ".sha256"));
}

TEST_F(CacheAcrossProcesses, OpensAtTheSameTimeAllGetSessionsAndLeaveOneVerifiedEntry) {
  std::vector<std::unique_ptr<session_testing::Child>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_unique<session_testing::Child>(
        session_testing::driver_command("cpu", variant, options())));
  }
  for (auto& child : children) {
    EXPECT_THAT(child->finish(), StartsWith("open ok ")) << "exit " << child->exit_code();
  }
  DigestMemo memo;
  EXPECT_TRUE(verify_cache_sidecar(ctx(), session_testing::cpu_target(), json(variant),
                                   json(options()), memo));
  EXPECT_FALSE(fs::exists(partial_path(ctx())));
}

}  // namespace
}  // namespace zk
