// Tuning through the static library with the test library's algorithms made slow, wrong,
// failing or missing: which candidate wins, what the candidates list records, and the failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "cublaslt_test_support.h"
#include "session_fixture.h"
#include "tuning.h"

namespace zk {
namespace {

using nlohmann::json;

std::string pack_file(const std::string& precision) {
  return std::string(ZK_SMALL_PACK) + "/peak_2048x2048x4/peak_2048x2048x4_" + precision + ".gemm";
}

struct Tuned {
  std::string error;  // empty when tuning chose
  std::string path;
  int32_t algo_id = -2;
  json candidates;
  std::string raw;
  int64_t matmuls = 0;
};

// Opens an untuned session under `fake_config` and tunes it within `budget` seconds.
Tuned tune(const std::string& precision, const std::string& fake_config, double budget = 20,
           const std::string& file = "") {
  testing::configure_fake(fake_config);
  auto session = testing::open_untuned(precision, file.empty() ? pack_file(precision) : file);
  const JsonValue variant = parse_json("{}");
  const JsonValue options = parse_json("{}");
  Tuned t;
  const int64_t before = testing::fake_counts().at("matmuls");
  try {
    tune_session(*session, variant, options, budget);
    t.path = session->path.name;
    t.algo_id = session->algo_id;
    t.raw = session->candidates_json;
    t.candidates = json::parse(t.raw);
    EXPECT_TRUE(session->host_weights.empty());
  } catch (const std::runtime_error& e) {
    t.error = e.what();
  }
  t.matmuls = testing::fake_counts().at("matmuls").get<int64_t>() - before;
  session.reset();
  const json after = testing::fake_counts();
  for (const char* name : {"allocations", "streams", "lt_handles", "descs", "layouts",
                           "preferences", "modules", "host_buffers"})
    EXPECT_EQ(after.at(name), 0) << name << " left after " << precision;
  return t;
}

std::vector<std::string> paths_of(const json& candidates) {
  std::vector<std::string> paths;
  for (const json& c : candidates) paths.push_back(c.at("path"));
  return paths;
}

TEST(Tuning, TheFastestAgreeingCandidateWins) {
  // Every algorithm is slow on tn-swap (transa T); on nn-row only algorithm 2 is fast.
  const Tuned t = tune("fp16", R"({"algos":[
      {"id":0,"delay_us":10000},{"id":1,"delay_us":10000,"slow_when":[{"transa":1}]},
      {"id":2,"delay_us":10000,"slow_when":[{"transa":1}]},{"id":3,"delay_us":10000}]})");
  ASSERT_EQ(t.error, "");
  EXPECT_EQ(t.path, "nn-row-relu");
  EXPECT_TRUE(t.algo_id == 1 || t.algo_id == 2) << t.algo_id;
  ASSERT_EQ(t.candidates.size(), 8u);
  EXPECT_EQ(
      paths_of(t.candidates),
      (std::vector<std::string>{"tn-swap-relu", "tn-swap-relu", "tn-swap-relu", "tn-swap-relu",
                                "nn-row-relu", "nn-row-relu", "nn-row-relu", "nn-row-relu"}));
  // Members in their order, compact: path, id, s, ref_db, agrees.
  EXPECT_EQ(t.raw.rfind(R"([{"path":"tn-swap-relu","id":0,"s":)", 0), 0u) << t.raw;
  EXPECT_NE(t.raw.find(R"(,"ref_db":)"), std::string::npos);
  EXPECT_NE(t.raw.find(R"(,"agrees":true})"), std::string::npos);
  const json first = t.candidates[0];
  EXPECT_EQ(first.at("id"), 0);
  EXPECT_TRUE(first.at("agrees").get<bool>());
  EXPECT_GE(first.at("ref_db").get<double>(), 15.0);
  EXPECT_GE(first.at("s").get<double>(), 0.01);
}

TEST(Tuning, OnlyAgreeingCandidatesCount) {
  const Tuned wrong_swap = tune(
      "fp16",
      R"({"algos":[{"id":0,"wrong_when":[{"transa":1}]},{"id":1,"wrong_when":[{"transa":1}]}]})");
  ASSERT_EQ(wrong_swap.error, "");
  EXPECT_EQ(wrong_swap.path, "nn-row-relu");
  for (const json& c : wrong_swap.candidates) {
    EXPECT_EQ(c.at("agrees").get<bool>(), c.at("path") == "nn-row-relu") << c;
    if (c.at("path") == "tn-swap-relu") {
      EXPECT_LT(c.at("ref_db").get<double>(), 15.0) << c;
    }
  }

  const Tuned none = tune("fp16", R"({"algos":[{"id":0,"wrong":true},{"id":5,"wrong":true}]})");
  const std::string prefix = "no cuBLASLt path computed fp16 correctly: ";
  ASSERT_EQ(none.error.rfind(prefix, 0), 0u) << none.error;
  const json listed = json::parse(none.error.substr(prefix.size()));
  EXPECT_EQ(paths_of(listed), (std::vector<std::string>{"tn-swap-relu", "tn-swap-relu",
                                                        "nn-row-relu", "nn-row-relu"}));
  EXPECT_EQ(listed[1].at("id"), 5);
}

TEST(Tuning, TheGateRefusesAnAgreementUnderFifteenDecibels) {
  // Algorithm 0 is fast and agrees with the reference to `db`; algorithm 1 is exact but slow, so
  // it is chosen only when the gate refuses algorithm 0. The peak chain has four layers.
  struct Case {
    double db;
    bool agrees;
  };
  for (const Case& c : {Case{14.0, false}, Case{10.5, false}, Case{16.5, true}}) {
    json algo1 = {{"id", 1}, {"delay_us", 10000}};
    const json config = {{"algos", json::array({testing::algo_agreeing_to(0, c.db, 4), algo1})}};
    const Tuned t = tune("fp16", config.dump());
    ASSERT_EQ(t.error, "") << c.db;
    EXPECT_EQ(t.algo_id, c.agrees ? 0 : 1) << c.db;
    int measured = 0;
    for (const json& candidate : t.candidates) {
      if (candidate.at("id") != 0) continue;
      ++measured;
      EXPECT_NEAR(candidate.at("ref_db").get<double>(), c.db, 0.25) << candidate;
      EXPECT_EQ(candidate.at("agrees"), c.agrees) << candidate;
    }
    EXPECT_GT(measured, 0) << c.db;
  }
}

TEST(Tuning, FailureTextsNameWhatWasSkipped) {
  struct Case {
    const char* what;
    const char* precision;
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no heuristic", "fp16", R"({"heuristic_status":15})",
       "cuBLASLt offers no algorithm for fp16 (tn-swap-relu, nn-row-relu)"},
      {"fp8 without kernel and heuristic", "fp8",
       R"({"heuristic_status":15,"fail":[{"call":"cuModuleLoadData","code":200}]})",
       "cuBLASLt offers no algorithm for fp8 (tn-swap-relu, tn-swap-gpu-relu (no ReLU kernel), "
       "tn-mixed-relu, tn-mixed-host-relu, tn-col-host-relu)"},
      {"every algorithm in a failed state", "a8w8", R"({"algos":[{"id":0,"state":7}]})",
       "cuBLASLt offers no algorithm for a8w8 (tn-swap-gpu-relu, tn-mixed-gpu-relu, "
       "tn-mixed-host-relu, tn-col-host-relu, nn-row-host-relu)"},
      {"no preference", "fp16", R"({"fail":[{"call":"cublasLtMatmulPreferenceCreate","code":3}]})",
       "preference: CUBLAS_STATUS_ALLOC_FAILED"},
      {"no workspace preference", "fp16",
       R"({"fail":[{"call":"cublasLtMatmulPreferenceSetAttribute","code":7}]})",
       "workspace preference: CUBLAS_STATUS_INVALID_VALUE"},
  };
  for (const Case& c : cases) EXPECT_EQ(tune(c.precision, c.config).error, c.error) << c.what;
}

TEST(Tuning, The8BitPathTablesFallBackInOrder) {
  // fp8: the epilogue paths and the column-major D of tn-swap compute wrongly; tn-mixed-host-relu
  // agrees and ends the search before tn-col-host-relu.
  const Tuned fp8 =
      tune("fp8", R"({"algos":[{"id":0,"wrong_when":[{"epilogue":true},{"d_order":0}]},
                                             {"id":1,"wrong_when":[{"epilogue":true},{"d_order":0}]}]})");
  ASSERT_EQ(fp8.error, "");
  EXPECT_EQ(fp8.path, "tn-mixed-host-relu");
  EXPECT_EQ(paths_of(fp8.candidates),
            (std::vector<std::string>{"tn-swap-relu", "tn-swap-relu", "tn-swap-gpu-relu",
                                      "tn-swap-gpu-relu", "tn-mixed-relu", "tn-mixed-relu",
                                      "tn-mixed-host-relu", "tn-mixed-host-relu"}));

  // a8w8 without the kernel: only the host paths, and the first that agrees ends it.
  const Tuned a8w8 = tune(
      "a8w8", R"({"algos":[{"id":0},{"id":1}],"fail":[{"call":"cuModuleLoadData","code":200}]})");
  ASSERT_EQ(a8w8.error, "");
  EXPECT_EQ(a8w8.path, "tn-mixed-host-relu");
  EXPECT_EQ(paths_of(a8w8.candidates),
            (std::vector<std::string>{"tn-mixed-host-relu", "tn-mixed-host-relu"}));

  // With the kernel, a8w8 tries both GPU-ReLU paths (and takes tn-swap, tn-mixed's row-major D
  // computing wrongly here).
  const Tuned kernel = tune("a8w8", R"({"algos":[{"id":0,"wrong_when":[{"d_order":1}]}]})");
  EXPECT_EQ(kernel.path, "tn-swap-gpu-relu");
  EXPECT_EQ(paths_of(kernel.candidates),
            (std::vector<std::string>{"tn-swap-gpu-relu", "tn-mixed-gpu-relu"}));
}

TEST(Tuning, CandidatesRecordFailuresAndHeuristicStates) {
  // The first candidate's warm-up and three timed runs take 16 matmuls of the four layers; every
  // matmul after them fails.
  const Tuned failing =
      tune("fp16", R"({"fail":[{"call":"cublasLtMatmul","code":13,"after":16}]})");
  ASSERT_EQ(failing.error, "");
  EXPECT_EQ(failing.path, "tn-swap-relu");
  EXPECT_EQ(failing.algo_id, 0);
  ASSERT_EQ(failing.candidates.size(), 8u);
  EXPECT_TRUE(failing.candidates[0].at("agrees").get<bool>());
  for (size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(failing.candidates[i].at("error"), "cublasLtMatmul: CUBLAS_STATUS_EXECUTION_FAILED");
    EXPECT_FALSE(failing.candidates[i].contains("s"));
  }

  // Four results of which two are in a failed state: two candidates per path.
  const Tuned states =
      tune("fp16", R"({"algos":[{"id":0},{"id":1,"state":7},{"id":2},{"id":3,"state":15}]})");
  EXPECT_EQ(states.candidates.size(), 4u);
  EXPECT_EQ(states.candidates[1].at("id"), 2);

  // An algorithm needing more workspace than the preference allows is not offered; one within it
  // gets a workspace of its size.
  const Tuned workspace =
      tune("fp16", R"({"algos":[{"id":0,"workspace":99999999},{"id":1,"workspace":4096}]})");
  ASSERT_EQ(workspace.error, "");
  EXPECT_EQ(workspace.algo_id, 1);
  EXPECT_EQ(workspace.candidates.size(), 2u);
}

TEST(Tuning, TheBudgetEndsTimingSoftly) {
  // No budget: the first agreeing candidate stops its path; the next path queries, then stops.
  const Tuned short_budget = tune("fp16", "{}", 0.0);
  ASSERT_EQ(short_budget.error, "");
  EXPECT_EQ(short_budget.candidates.size(), 1u);
  EXPECT_EQ(short_budget.path, "tn-swap-relu");
  // Without an agreeing candidate every one is still timed, once: per path a warm-up and one
  // run for each of the four algorithms, four layers each.
  const Tuned all_wrong = tune("fp16", R"({"algos":[{"id":0,"wrong":true},{"id":1,"wrong":true},
      {"id":2,"wrong":true},{"id":3,"wrong":true}]})",
                               0.0);
  EXPECT_EQ(all_wrong.error.rfind("no cuBLASLt path computed fp16 correctly: ", 0), 0u);
  EXPECT_EQ(all_wrong.matmuls, 2 * (1 + 4) * 4);
  // Within the budget each candidate has its three timed runs.
  const Tuned timed = tune("fp16", R"({"algos":[{"id":0,"wrong":true}]})");
  EXPECT_EQ(timed.matmuls, 2 * (1 + 3) * 4);
}

}  // namespace
}  // namespace zk
