/*
 * Pins how metrics are judged against gates, with both given as JSON text in tables. checkGate
 * yields a verdict together with the tightest bound and its slack, while passesGate yields only
 * yes, no or no answer. Results are mostly compared as text, so the number type of a slack and the
 * difference between "no" and "no answer" both show up in a failure.
 */
#include "measure/gates.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zentrik {
namespace {

Json parse(const char* text) {
  return Json::parse(text);
}

// The text form of a check, so that types show: 18.0 is a real, -1 an integer.
std::string show(const GateCheck& c) {
  // The verdict has three states: an empty optional means nothing was judged, which must not read
  // as a failure.
  return std::string(c.pass ? (*c.pass ? "pass" : "fail") : "none") + " " + c.margin.dump();
}

TEST(CheckGate, JudgesEachBoundAndNamesTheTightest) {
  // Slack is metric minus bound for a min_ key and bound minus metric for a max_ key, so a
  // negative slack means a broken bound. Bounds are ranked by slack relative to the bound, but the
  // plain slack is reported: 0.03 under a limit of 0.05 is 0.6 and beats 3 under a limit of 4,
  // which is 0.75. Equal ranks and missing metrics are settled by the order of the keys in the
  // gate.
  const struct {
    const char* metrics;
    const char* gate;
    const char* expected;
  } cases[] = {
      {R"({"snr_db": 30.0})", R"({"min_snr_db": 12.0})",
       R"(pass {"bound":"min_snr_db","slack":18.0})"},
      // Relative slacks 1.5 and -0.5: the broken bound is the tightest.
      {R"({"snr_db": 30.0, "flips": 3})", R"({"min_snr_db": 12, "max_flips": 2})",
       R"(fail {"bound":"max_flips","slack":-1})"},
      {R"({"snr_db": 30, "flips": 0})", R"({"min_snr_db": 12, "max_flips": 0})",
       R"(pass {"bound":"max_flips","slack":0})"},
      // Equal relative slacks: the first stays.
      {R"({"mean_cosine": 0.5, "p10_cosine": 0.25})",
       R"({"min_mean_cosine": 0.25, "min_p10_cosine": 0.125})",
       R"(pass {"bound":"min_mean_cosine","slack":0.25})"},
      {R"({"mean_kl": 0.02, "top5_miss": 1})", R"({"max_mean_kl": 0.05, "max_top5_miss": 4})",
       R"(pass {"bound":"max_mean_kl","slack":0.030000000000000002})"},
      {R"({"miou": 0.5, "token_cosine": 0.9})", R"({"min_miou": 0.6, "min_token_cosine": 0.8})",
       R"(fail {"bound":"min_miou","slack":-0.09999999999999998})"},
      // A missing metric fails at once; the later broken bound is not looked at.
      {R"({"snr_db": 5.0})", R"({"max_flips": 2, "min_snr_db": 12.0})",
       R"(fail {"bound":"max_flips","slack":null})"},
      {R"({"snr_db": null})", R"({"min_snr_db": 12.0})",
       R"(fail {"bound":"min_snr_db","slack":null})"},
      // Unknown keys, fidelity-only keys and null bounds do not count.
      {R"({"snr_db": 30.0})", R"({"require_top1": true})", "pass null"},
      {R"({"snr_db": 30.0})", R"({"min_cosine": 0.99, "min_snr_db": null, "x": 1})", "pass null"},
      {R"({"snr_db": 30.0})", "{}", "none null"},
      {"{}", R"({"min_snr_db": 12.0})", "none null"},
      {"null", R"({"min_snr_db": 12.0})", "none null"},
      {R"({"snr_db": 30.0})", "null", "none null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(checkGate(parse(c.metrics), parse(c.gate))), c.expected)
        << c.metrics << " against " << c.gate;
}

TEST(CheckGate, NaNMetricBreaksItsBound) {
  // NaN metrics come from outputs that hold NaN: they must not pass for lack of a comparison.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first bound holds with room to spare, so the failure can come only from the NaN metric.
  const Json metrics = {{"snr_db", 40.0}, {"miou", nan}};
  EXPECT_EQ(show(checkGate(metrics, parse(R"({"min_snr_db": 12.0, "min_miou": 0.5})"))),
            R"(fail {"bound":"min_miou","slack":null})");
  // An upper bound compares in the other direction, so it needs its own NaN case.
  EXPECT_EQ(show(checkGate({{"mean_kl", nan}}, parse(R"({"max_mean_kl": 0.1})"))),
            R"(fail {"bound":"max_mean_kl","slack":null})");
}

TEST(CheckGate, RefusesValuesThatAreNotNumbers) {
  // The message names the key that holds the bad value, which may be the bound or the metric. A
  // boolean is refused as well and not read as 0 or 1.
  const struct {
    const char* metrics;
    const char* gate;
    const char* text;
  } cases[] = {
      {R"({"snr_db": 30.0})", R"({"min_snr_db": "12"})",
       R"(Invalid argument (min_snr_db): not a number: "12")"},
      {R"({"snr_db": 30.0})", R"({"min_snr_db": true})",
       "Invalid argument (min_snr_db): not a number: true"},
      {R"({"flips": [1]})", R"({"max_flips": 2})", "Invalid argument (flips): not a number: [1]"},
  };
  for (const auto& c : cases) {
    try {
      checkGate(parse(c.metrics), parse(c.gate));
      // checkGate must throw before this point; the message check below then runs on the caught
      // error.
      ADD_FAILURE() << "no error for " << c.gate;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(PassesGate, AppliesLowerBoundsAndTheTop1Rule) {
  const char* defaultGate = R"({"min_snr_db": 12.0, "require_top1": false})";
  const char* top1Gate = R"({"min_snr_db": 12.0, "require_top1": true})";
  // Bounds are inclusive: 12.0 meets 12.0. When top1 is required, a false top1 is still excused if
  // its margin is small and top5 holds: 0.05 passes, 0.2 does not, and a missing margin is no
  // excuse. A null top1 passes. The requirement is read by truthiness, so 1 and "yes" switch it
  // on. Without an snr_db there is no answer at all, while any other bounded metric that is
  // missing fails. max_ keys are not judged here.
  const struct {
    const char* fidelity;
    const char* gate;
    const char* expected;
  } cases[] = {
      {R"({"snr_db": 12.0, "top1": false})", defaultGate, "true"},
      {R"({"snr_db": 11.99, "top1": true})", defaultGate, "false"},
      {R"({"snr_db": 40.0, "top1": false, "top1_margin": 0.05, "top5": true})", top1Gate, "true"},
      {R"({"snr_db": 40.0, "top1": false, "top1_margin": 0.2, "top5": true})", top1Gate, "false"},
      {R"({"snr_db": 40.0, "top1": false, "top1_margin": 0.05, "top5": false})", top1Gate, "false"},
      {R"({"snr_db": 40.0, "top1": false})", top1Gate, "false"},
      {R"({"snr_db": 40.0, "top1": null})", top1Gate, "true"},
      {R"({"snr_db": 40.0, "top1": true})", R"({"require_top1": 1})", "true"},
      {R"({"snr_db": 40.0, "top1": false, "top1_margin": 0.01, "top5": 1})",
       R"({"require_top1": "yes"})", "true"},
      {R"({"snr_db": 40.0, "cosine": 0.995})", R"({"min_cosine": 0.99})", "true"},
      {R"({"snr_db": 40.0, "cosine": 0.98})", R"({"min_cosine": 0.99})", "false"},
      {R"({"snr_db": 40.0})", R"({"min_argmax_agree": 0.9})", "false"},
      {R"({"snr_db": 40.0, "token_cosine": null})", R"({"min_token_cosine": 0.9})", "false"},
      {R"({"snr_db": 40.0})", R"({"min_token_cosine": null, "max_flips": 0})", "true"},
      {R"({"snr_db": 40.0})", "null", "true"},
      {R"({"cosine": 1.0})", defaultGate, "none"},
      {R"({"snr_db": null})", defaultGate, "none"},
      {"null", defaultGate, "none"},
  };
  for (const auto& c : cases) {
    const std::optional<bool> r = passesGate(parse(c.fidelity), parse(c.gate));
    // An empty optional prints as "none", which keeps it apart from false.
    EXPECT_EQ(r ? (*r ? "true" : "false") : "none", std::string(c.expected))
        << c.fidelity << " against " << c.gate;
  }
}

TEST(PassesGate, NaNFidelityDoesNotMeetABound) {
  const Json fidelity = {{"snr_db", 40.0}, {"cosine", std::numeric_limits<double>::quiet_NaN()}};
  // An empty optional does not equal false, so this demands a real "no" and not a missing answer.
  EXPECT_EQ(passesGate(fidelity, parse(R"({"min_cosine": 0.9})")), false);
}

TEST(PassesGate, RefusesValuesThatAreNotNumbers) {
  // The bad value sits in the gate first and in the fidelity record second, since both sides are
  // checked.
  EXPECT_THROW(passesGate(parse(R"({"snr_db": 40.0})"), parse(R"({"min_snr_db": "12"})")),
               ArgumentError);
  EXPECT_THROW(passesGate(parse(R"({"snr_db": "high"})"), parse(R"({"min_snr_db": 12})")),
               ArgumentError);
}

}  // namespace
}  // namespace zentrik
