/*
 * Checks the bookkeeping of where a run's wall time went. Attempts add their phase seconds per
 * engine, run-level phases are set directly in runPhases, and toJson takes the wall time and works
 * out what is left over. The last test puts that JSON into a record and reads it back through
 * runTimeView, with labels for display.
 */
#include "run/run_time.h"

#include <gtest/gtest.h>

namespace zentrik {
namespace {

// Time of an attempt outside its phases goes to other_s, never below zero: 3 + 2.5 exceeds 5.0, so
// cublaslt gets 0, while the attempt with null phases books all 4.2. A phase given as text is
// ignored. The phases sum to 3 + 1 + 2.5 + 1 + 4.2 = 11.7, which leaves 20 - 11.7 = 8.3 for
// setup_s.
TEST(RunTiming, BooksAttemptsAndTheRemainder) {
  RunTiming timing;
  timing.attempt("onnxruntime:cpu", Json(nullptr), 4.2);
  timing.attempt("cublaslt:gpu", Json::parse(R"({"load_s": 3, "loop_s": 2.5, "probe_s": "x"})"),
                 5.0);
  timing.attempt("cublaslt:gpu", Json::parse(R"({"warmup_s": 1.0, "eval_s": 1.0})"), 1.5);
  const Json json = timing.toJson(20.0);
  EXPECT_EQ(
      json.dump(),
      R"({"wall_s":20.0,"verify_s":0.0,"by_engine":{)"
      R"("onnxruntime:cpu":{"attempts":1,"load_s":0.0,"warmup_s":0.0,"loop_s":0.0,"check_s":0.0,)"
      R"("eval_s":0.0,"placement_s":0.0,"probe_s":0.0,"other_s":4.2},)"
      R"("cublaslt:gpu":{"attempts":2,"load_s":3.0,"warmup_s":1.0,"loop_s":2.5,"check_s":0.0,)"
      R"("eval_s":1.0,"placement_s":0.0,"probe_s":0.0,"other_s":0.0}},)"
      R"("by_phase":{"load_s":3.0,"warmup_s":1.0,"loop_s":2.5,"check_s":0.0,"eval_s":1.0,)"
      R"("placement_s":0.0,"probe_s":0.0,"other_s":4.2,"setup_s":8.3}})");
}

TEST(RunTiming, RunLevelPhasesAndSetup) {
  RunTiming timing;
  timing.attempt("e", Json::parse(R"({"loop_s": 60})"), 60);
  timing.runPhases["verify_s"] = 5;
  // Shows that rounding comes last: 100 - 60 - 5 - 1.0005 = 33.9995 is written as 33.999, whereas
  // subtracting the rounded 1.0 would give 34.0.
  timing.runPhases["idle_s"] = 1.0005;
  const Json json = timing.toJson(100);
  EXPECT_EQ(json["verify_s"], 5.0);
  EXPECT_EQ(
      json["by_phase"].dump(),
      R"({"load_s":0.0,"warmup_s":0.0,"loop_s":60.0,"check_s":0.0,"eval_s":0.0,"placement_s":0.0,)"
      R"("probe_s":0.0,"other_s":0.0,"verify_s":5.0,"idle_s":1.0,"setup_s":33.999})");

  RunTiming over;  // phases and run-level time beyond the wall time leave no set-up time
  over.runPhases["prepare_s"] = 50;
  over.attempt("e", Json::parse(R"({"loop_s": 60})"), 10);
  EXPECT_EQ(over.toJson(30)["by_phase"]["setup_s"], 0.0);
  EXPECT_EQ(over.toJson(30)["by_engine"]["e"]["other_s"], 0.0);
}

TEST(RunTimeView, ReadsTimingBackWithLabels) {
  RunTiming timing;
  timing.attempt("onnxruntime:cpu", Json::parse(R"({"load_s": 1.5, "loop_s": 2})"), 4);
  timing.runPhases["verify_s"] = 0.25;
  Json record = Json::object();
  record["timing"] = timing.toJson(10);
  // Adds entries that RunTiming doesn't write: an unknown phase is listed last under its raw key,
  // a phase with a text value is dropped, and an engine that isn't an object is kept with zeros.
  record["timing"]["by_phase"]["custom_s"] = 7;
  record["timing"]["by_phase"]["note"] = "x";
  record["timing"]["by_engine"]["odd"] = 3;

  const auto view = runTimeView(record);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->wallSeconds, 10.0);
  EXPECT_EQ(view->verifySeconds, 0.25);
  ASSERT_EQ(view->engines.size(), 2u);
  EXPECT_EQ(view->engines[0].engine, "onnxruntime:cpu");
  EXPECT_EQ(view->engines[0].attempts, 1);
  EXPECT_EQ(view->engines[0].seconds, 4.0);
  EXPECT_EQ(view->engines[0].loadSeconds, 1.5);
  EXPECT_EQ(view->engines[1].attempts, 0);
  EXPECT_EQ(view->engines[1].seconds, 0.0);
  std::vector<std::string> labels;
  for (const auto& [label, seconds] : view->phases) labels.push_back(label);
  // The view has its own order: the pack check comes first, although toJson writes verify_s after
  // the attempt phases. Phases with zero seconds are listed too.
  EXPECT_EQ(labels, (std::vector<std::string>{"pack check", "load", "warm-up", "timed loop",
                                              "timed-output check", "accuracy (eval set)",
                                              "placement", "probes", "worker and input prep",
                                              "set-up and scoring", "custom_s"}));
  EXPECT_EQ(view->phases.back().second, 7.0);

  // A missing, empty or non-object timing gives no view. One with any member does, even when
  // wall_s is text and so reads as 0.
  EXPECT_FALSE(runTimeView(Json::object()));
  EXPECT_FALSE(runTimeView(Json::parse(R"({"timing": {}})")));
  EXPECT_FALSE(runTimeView(Json::parse(R"({"timing": [1]})")));
  const auto sparse = runTimeView(Json::parse(R"({"timing": {"wall_s": "9"}})"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->wallSeconds, 0.0);
  EXPECT_TRUE(sparse->phases.empty());
}

}  // namespace
}  // namespace zentrik
