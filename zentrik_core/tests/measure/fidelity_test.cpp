/*
 * Checks outputFidelity, evalMetrics and their helpers in two ways. Seeded random cases are
 * written as text lines and sent in one batch to a Python reference script; the C++ side parses
 * the same lines back, runs them, and must give the same canonical text. Hand-written cases then
 * pin results, refusals and key order on inputs small enough to work out on paper. The random
 * cases live in one static list that is filled before the two comparison tests run, and each of
 * those tests picks its own half by the leading F or E of the line.
 */
#include "measure/fidelity.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "array_cases.h"
#include "base/atomic_write.h"
#include "double_bits.h"
#include "base/errors.h"
#include "measure/fidelity_math.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::appendArrays;
using testing::arrayOf;
using testing::f32Array;
using ::testing::HasSubstr;
using testing::mapOf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A result in the reference script's canonical form: N, T, F, I<int>, D<bits>, NaN, {k:v,...}.
std::string canon(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "N";
    case Json::value_t::boolean:
      return v.get<bool>() ? "T" : "F";
    // Signed and unsigned storage print alike, so a count of 3 is I3 whichever way it was stored.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "I" + std::to_string(v.get<int64_t>());
    // Going by bits makes a difference in the last place, or between 0.0 and -0.0, a mismatch. NaN
    // is one word because its sign and payload bits carry no meaning here.
    case Json::value_t::number_float: {
      const double x = v.get<double>();
      return std::isnan(x) ? "NaN" : "D" + testing::hexBits(x);
    }
    // Members are written in iteration order, so a result with the right values in another key
    // order still differs from the reference.
    case Json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (out.size() > 1) out += ',';
        out += it.key() + ':' + canon(it.value());
      }
      return out + '}';
    }
    default:
      return "?";
  }
}

// Random cases, weighted toward the values where the formulas go wrong: ties, signed zeros,
// near-equal outputs, margins close to the decisive threshold, NaN and overflow.
class CaseMaker {
 public:
  // Each draw below advances this one generator, so adding, removing or reordering a draw changes
  // every case that follows it.
  explicit CaseMaker(uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  double normal() { return std::normal_distribution<double>(0, 1)(rng_); }
  template <class T>
  T among(std::initializer_list<T> items) {
    return items.begin()[pick(static_cast<int>(items.size()))];
  }

  DType floatType() { return among<DType>({DType::float16, DType::float32, DType::float64}); }

  // Draw 3 and most of draw 2 end in the default, so about 42% of the arrays are plain normal
  // values, 25% small integers, 25% scaled normals and 7.5% all zero.
  std::vector<double> values(size_t n) {
    std::vector<double> v(n);
    switch (pick(4)) {
      case 0:  // small integers: ties and signed zeros
        for (double& x : v) {
          x = static_cast<double>(pick(5) - 2);
          // The cast from int can only give +0.0, so negative zeros have to be put in by hand.
          if (x == 0 && chance(0.5)) x = -0.0;
        }
        break;
      case 1: {
        const double scale = among({1e-3, 0.3, 1.0, 3.0, 1e3});
        for (double& x : v) x = normal() * scale;
        break;
      }
      case 2:
        if (chance(0.3)) break;  // all zero
        [[fallthrough]];
      default:
        for (double& x : v) x = normal();
    }
    return v;
  }

  // Derives an output from its reference: unchanged, all zero, negated, shifted by whole steps, or
  // with noise added. Draws 4 and 5 both take the noise branch, whose scales run from barely
  // visible to larger than the signal.
  std::vector<double> perturbed(const std::vector<double>& ref) {
    std::vector<double> out = ref;
    switch (pick(6)) {
      case 0:
        break;
      case 1:
        for (double& x : out) x = 0.0;
        break;
      case 2:
        for (double& x : out) x = -x;
        break;
      // Steps of -1, 0 or 1 keep small-integer references on integers, so ties survive in the
      // output too.
      case 3:
        for (double& x : out) x += static_cast<double>(pick(3) - 1);
        break;
      default: {
        const double scale = among({1e-7, 1e-4, 1e-2, 0.3, 3.0});
        for (double& x : out) x += normal() * scale;
      }
    }
    return out;
  }

  // Puts one extreme value into about 6% of the arrays. The empty test comes first because pick(0)
  // has no valid range. 1e200 and -1e300 are finite as doubles, but their squares overflow.
  void spoil(std::vector<double>& v) {
    if (v.empty() || !chance(0.06)) return;
    v[static_cast<size_t>(pick(static_cast<int>(v.size())))] =
        among({kNaN, kInf, -kInf, 1e200, -1e300});
  }

  Shape fidelityShape(const std::string& kind) {
    // The class counts crowd around five because the top-five keys appear at six classes and not
    // at five.
    if (kind == "logits") return {1, among({1, 2, 5, 6, 7, 10, 100, 1000})};
    if (kind == "dense") {
      switch (pick(4)) {
        case 0:
          return {1, 1 + pick(5), 1 + pick(6), 1 + pick(6)};
        case 1:
          return {1, 1 + pick(40), 1 + pick(8)};
        case 2:
          return {1 + pick(40)};
        default:
          return {2, 1 + pick(9)};
      }
    }
    if (kind == "lm_logits") {
      switch (pick(3)) {
        case 0:
          return {1, 1 + pick(5), 2 + pick(40)};
        case 1:
          return {1 + pick(4), 2 + pick(30)};
        default:
          return {1 + pick(30)};
      }
    }
    return {1, 1 + pick(64)};
  }

  // A reference/output pair of one name, in the types chosen here.
  void addPair(ArrayMap& reference, ArrayMap& outputs, const std::string& name, Shape shape) {
    // The output is derived from the clean reference before either is spoiled, so an extreme value
    // in one does not carry over to the other.
    const size_t n = elementCount(shape);
    std::vector<double> r = values(n);
    std::vector<double> o = perturbed(r);
    // One side in twenty is an integer type, which outputFidelity does not compare. Integer arrays
    // are not spoiled, as they cannot hold NaN or infinity.
    const DType refType = chance(0.05) ? DType(DType::int32) : floatType();
    const DType outType = chance(0.05) ? DType(DType::int64) : floatType();
    if (refType.isFloat()) spoil(r);
    if (outType.isFloat()) spoil(o);
    reference.set(name, arrayOf(refType, shape, r));
    outputs.set(name, arrayOf(outType, shape, o));
  }

  // Returns one line of the form "F kind reference outputs" and hands the kind back through the
  // parameter for use in failure messages.
  std::string fidelityCase(std::string& kind) {
    kind = among<const char*>({"logits", "dense", "lm_logits", "embedding", "", "other"});
    ArrayMap reference, outputs;
    const Shape main = fidelityShape(kind);
    if (chance(0.3)) addPair(reference, outputs, "aux", {1 + pick(12)});
    addPair(reference, outputs, "out", main);
    // This pair has exactly as many elements as "out", so the choice of the largest output, which
    // decides top1, has a tie to settle.
    if (chance(0.2)) addPair(reference, outputs, "same_size", main);
    if (chance(0.2)) {
      reference.set("count_differs", f32Array({3}, {1, 2, 3}));
      outputs.set("count_differs", f32Array({4}, {1, 2, 3, 4}));
    }
    // A name on one side only, in either direction, has no partner to be compared with.
    if (chance(0.1)) reference.set("missing", f32Array({2}, {1, 2}));
    if (chance(0.1)) outputs.set("extra", f32Array({2}, {1, 2}));
    if (chance(0.05)) {
      reference.set("empty", NDArray::zeros(DType::float32, {0}));
      outputs.set("empty", NDArray::zeros(DType::float32, {0}));
    }
    // The reader splits on whitespace and would skip an empty kind, taking the next field for it,
    // so "-" stands in for it.
    std::string line = "F " + (kind.empty() ? std::string("-") : kind) + ' ';
    appendArrays(line, reference);
    line += ' ';
    appendArrays(line, outputs);
    return line;
  }

  // Logits per sample, scaled so that softmax margins fall on both sides of 0.1.
  std::vector<double> logits(size_t n) {
    std::vector<double> v = values(n);
    const double scale = among({0.05, 0.3, 1.0, 4.0});
    for (double& x : v) x *= scale;
    return v;
  }

  // Builds "E kind references sample-count outputs... inputs". A reference stacks all n samples
  // along its first dimension, while each sample's output is an array map of its own with a first
  // dimension of 1.
  std::string evalCase(std::string& kind) {
    kind = among<const char*>({"logits", "lm_logits", "dense", "dense", "embedding", "other"});
    const int n = 1 + pick(20);
    ArrayMap references, inputs;
    std::vector<ArrayMap> outputs(static_cast<size_t>(n));
    const std::string name = "out";
    // No sample has an output of this name; it makes sure the references can hold an entry besides
    // the main one.
    if (chance(0.2)) references.set("out__aux", f32Array({1}, {1}));

    bool segmentation = false;
    Shape sample;
    if (kind == "logits") {
      sample = {1, among({1, 2, 3, 5, 6, 10, 40})};
    } else if (kind == "lm_logits") {
      sample = {1, 1 + pick(4), among({2, 5, 7, 30})};
    } else if (kind == "dense") {
      segmentation = chance(0.5);
      // Only the four-dimensional form is segmentation, laid out as batch, classes, height, width;
      // its reference holds class labels instead of scores.
      sample = segmentation  ? Shape{1, 1 + pick(5), 1 + pick(6), 1 + pick(6)}
               : chance(0.5) ? Shape{1, 1 + pick(8), 1 + pick(12)}
                             : Shape{1, 1 + pick(20)};
    } else {
      sample = {1, 1 + pick(48)};
    }

    if (segmentation) {
      const int64_t classes = sample[1], h = sample[2], w = sample[3];
      std::vector<double> labels(static_cast<size_t>(n * h * w));
      // Labels stay below the class count, which matters because they are used further down to
      // index the score planes.
      for (double& x : labels) x = pick(static_cast<int>(classes));
      references.set(name, arrayOf(DType::uint8, {n, h, w}, labels));
      if (chance(0.5)) {
        std::vector<double> mask(labels.size());
        // One mask in ten covers every pixel, which leaves nothing to average. The others cover
        // about 30% of the pixels.
        const bool all = chance(0.1);
        for (double& x : mask) x = all || chance(0.3) ? 1 : 0;
        references.set(name + "__low_margin", arrayOf(DType::uint8, {n, h, w}, mask));
      }
      for (int i = 0; i < n; ++i) {
        std::vector<double> scores = values(static_cast<size_t>(classes * h * w));
        // Lifts the labelled class at about 70% of the pixels so that predictions often agree with
        // the labels. Scores are stored plane by plane: with h * w = 4, pixel 2 with label 1 is
        // raised at index 1 * 4 + 2 = 6.
        for (int64_t j = 0; j < h * w; ++j)
          if (chance(0.7))
            scores[static_cast<size_t>(labels[static_cast<size_t>(i * h * w + j)]) *
                       static_cast<size_t>(h * w) +
                   static_cast<size_t>(j)] += 3.0;
        spoil(scores);
        outputs[static_cast<size_t>(i)].set(name, arrayOf(floatType(), sample, scores));
      }
    } else {
      // The sample's first dimension is 1, so replacing it with n gives n equal runs of `per`
      // values, and sample i occupies per * i up to per * (i + 1).
      Shape refShape = sample;
      refShape[0] = n;
      const size_t per = elementCount(sample);
      // Kinds judged by class probabilities get rescaled logits; dense and embedding values are
      // used as drawn.
      std::vector<double> rv = kind == "dense" || kind == "embedding"
                                   ? values(per * static_cast<size_t>(n))
                                   : logits(per * static_cast<size_t>(n));
      references.set(name, arrayOf(floatType(), refShape, rv));
      for (int i = 0; i < n; ++i) {
        std::vector<double> own(rv.begin() + static_cast<ptrdiff_t>(per * i),
                                rv.begin() + static_cast<ptrdiff_t>(per * (i + 1)));
        std::vector<double> o = perturbed(own);
        // Only the outputs are spoiled here; the stacked reference is stored before this loop and
        // stays finite.
        spoil(o);
        outputs[static_cast<size_t>(i)].set(name, arrayOf(floatType(), sample, o));
      }
      if (kind == "dense" && chance(0.5)) {
        // The mask has one entry for each vector along the last dimension, over all samples
        // together: two samples of shape [1, 3, 4] hold 24 values, so 6 rows.
        const size_t rows = rv.size() / static_cast<size_t>(refShape.back());
        std::vector<double> mask(rows);
        for (double& x : mask) x = chance(0.7) ? 1 : 0;
        inputs.set("attention_mask", arrayOf(DType::int64, {static_cast<int64_t>(rows)}, mask));
      }
    }

    // Faults the metrics must refuse or pass over.
    switch (pick(25)) {
      case 0:
        outputs[0].set(name, f32Array({1}, {1}));  // wrong size
        break;
      case 1:
        outputs.back() = mapOf({{"other", f32Array({1}, {1})}});  // missing output
        break;
      case 2:
        // With a single sample this leaves no outputs at all, which exercises the empty case as
        // well.
        outputs.pop_back();  // sample count differs
        break;
      case 3:
        if (inputs.contains("attention_mask")) inputs.set("attention_mask", f32Array({0}, {}));
        break;
      default:
        break;
    }

    // The sample count is written out because the reader cannot tell otherwise where the outputs
    // end and the inputs begin.
    std::string line = "E " + kind + ' ';
    appendArrays(line, references);
    line += ' ' + std::to_string(outputs.size());
    for (const ArrayMap& o : outputs) {
      line += ' ';
      appendArrays(line, o);
    }
    line += ' ';
    appendArrays(line, inputs);
    return line;
  }

 private:
  std::mt19937_64 rng_;
};

// Everything a case line holds, parsed back into arrays, so that both sides see the same case.
struct ParsedCase {
  std::string kind;
  ArrayMap first, second;
  std::vector<ArrayMap> samples;
};

// Reads a count, then for each array its name, dtype, number of dimensions, the dimensions and the
// bytes in hex. An array y of shape [1, 3] on its own reads "1 y dtype 2 1 3 hex". The stream is
// left just after the last array, so consecutive calls read consecutive maps.
ArrayMap readArrays(std::istringstream& in) {
  size_t count;
  in >> count;
  ArrayMap arrays;
  for (size_t k = 0; k < count; ++k) {
    std::string name, dtype, hex;
    size_t ndim;
    in >> name >> dtype >> ndim;
    Shape shape(ndim);
    for (int64_t& d : shape) in >> d;
    in >> hex;
    NDArray a = NDArray::zeros(DType::byName(dtype), shape);
    // "-" marks an array without bytes, since an empty field would vanish between the spaces.
    // Otherwise the hex must decode to no more bytes than dtype and shape give, because the copy
    // runs for the length of the decoded text.
    if (hex != "-") {
      const std::string bytes = testing::fromHex(hex);
      std::memcpy(a.mutableBytes().data(), bytes.data(), bytes.size());
    }
    arrays.set(name, a);
  }
  return arrays;
}

// Starts from the text and not from the arrays the case was made of, so a value changed by the
// conversion to text reaches both sides alike. The reads must follow the order in which
// fidelityCase and evalCase write their fields.
std::string runCase(const std::string& line) {
  std::istringstream in(line);
  std::string tag, kind;
  in >> tag >> kind;
  if (kind == "-") kind.clear();
  if (tag == "F") {
    const ArrayMap reference = readArrays(in);
    const ArrayMap outputs = readArrays(in);
    return canon(outputFidelity(reference, outputs, kind));  // none on a failure, never a throw
  }
  const ArrayMap references = readArrays(in);
  size_t samples;
  in >> samples;
  std::vector<ArrayMap> outputs;
  for (size_t i = 0; i < samples; ++i) outputs.push_back(readArrays(in));
  const ArrayMap inputs = readArrays(in);
  // A refusal prints as its class and text, as the reference prints its own: "E StateError
  // <text>". Any other failure prints its own description and matches nothing there.
  try {
    return canon(evalMetrics(kind, references, outputs, inputs));
  } catch (const StateError& e) {
    return "E StateError " + e.message();
  } catch (const std::exception& e) {
    return std::string("E unexpected ") + e.what();
  }
}

// Both kinds of case go to the reference script in one run.
class FidelityAgainstNumPy : public ::testing::Test {
 protected:
  // The expected text is filled in after the reference script has run; the kind serves failure
  // messages only.
  struct Case {
    std::string line, kind, expected;
  };

  static void SetUpTestSuite() {
    // Without Python the list stays empty, so the comparison tests must state their need for
    // Python before they look at it.
    if (!testing::pythonAvailable()) return;
    // The fixed seed makes the cases repeatable with one standard library. The standard fixes the
    // engine's sequence but not that of the distributions, so another library may draw other
    // cases.
    CaseMaker maker(20240611);
    std::string input;
    for (int i = 0; i < 1000; ++i) {
      Case c;
      // Even turns make F cases and odd turns E cases, 500 of each.
      c.line = i % 2 == 0 ? maker.fidelityCase(c.kind) : maker.evalCase(c.kind);
      input += c.line + '\n';
      cases_.push_back(std::move(c));
    }
    const std::string script =
        readFile(std::string(ZENTRIK_SOURCE_DIR) + "/zentrik_core/tests/measure/fidelity_reference.py");
    // Replies are matched to cases by position alone, so the script must print exactly one line
    // per case, in input order.
    std::istringstream printed(testing::runPython(script, input));
    std::string line;
    // If the output ends early, the remaining expected texts stay empty, and compare reports that
    // as a short reply.
    for (Case& c : cases_)
      if (std::getline(printed, line)) c.expected = line;
  }

  static void TearDownTestSuite() { cases_.clear(); }

  // Compares the cases of one tag and returns how many there were and how many were not none.
  static void compare(char tag, int& seen, int& withResult) {
    int failures = 0;
    for (const Case& c : cases_) {
      if (c.line[0] != tag) continue;
      ++seen;
      // A fatal assertion returns from this function only, and it needs a void return type; that
      // is why the counts go out through references.
      ASSERT_FALSE(c.expected.empty()) << "the reference script printed too little";
      const std::string actual = runCase(c.line);
      // A refusal starts with "E " and counts as no result, just like none.
      if (actual != "N" && actual.rfind("E ", 0) != 0) ++withResult;
      // Every mismatch is counted, but only the first five are printed, which is enough to fail
      // the test without flooding the log.
      if (actual != c.expected && ++failures <= 5)
        ADD_FAILURE() << "kind '" << c.kind << "'\n  reference " << c.expected << "\n  ours      "
                      << actual << "\n  case " << c.line.substr(0, 300);
    }
  }

  static std::vector<Case> cases_;
};

std::vector<FidelityAgainstNumPy::Case> FidelityAgainstNumPy::cases_;

TEST_F(FidelityAgainstNumPy, OutputFidelityEqualsTheReferenceBitForBit) {
  ZK_REQUIRE_PYTHON();
  int seen = 0, withResult = 0;
  compare('F', seen, withResult);
  // The random cases must exercise the computation, not only the early outs.
  EXPECT_GT(withResult, seen / 2);
}

TEST_F(FidelityAgainstNumPy, EvalMetricsEqualTheReferenceBitForBit) {
  ZK_REQUIRE_PYTHON();
  int seen = 0, withResult = 0;
  // Over half of the E cases must yield real metrics; otherwise agreement could come from both
  // sides refusing or giving none.
  compare('E', seen, withResult);
  EXPECT_GT(withResult, seen / 2);
}

// --- outputFidelity, case by case -------------------------------------------------------------

TEST(OutputFidelity, IdenticalOutputsGiveTheCeilingAndAgree) {
  // The error is zero, so the ratio would be infinite; the result is held at 120 dB.
  const ArrayMap ref = mapOf({{"y", f32Array({1, 4}, {0, 3, -4, 0})}});
  const Json f = outputFidelity(ref, ref, "dense");
  EXPECT_EQ(f, Json::parse(R"({"snr_db": 120.0, "cosine": 1.0, "top1": true})"));

  // Two all-zero outputs agree, so they get the ceiling too, but the cosine has no direction to
  // measure and is 0.0 instead of the NaN that 0/0 would give.
  const ArrayMap zeros = mapOf({{"y", f32Array({3}, {0, 0, 0})}});
  EXPECT_EQ(outputFidelity(zeros, zeros, "dense"),
            Json::parse(R"({"snr_db": 120.0, "cosine": 0.0, "top1": true})"));
}

TEST(OutputFidelity, GivesNoneWhenNothingIsComparable) {
  // Both maps hold the numbers 1, 2, 3, so the element type alone is what makes the integer cases
  // incomparable.
  const ArrayMap ints = mapOf({{"y", arrayOf(DType::int64, {3}, {1, 2, 3})}});
  const ArrayMap floats = mapOf({{"y", f32Array({3}, {1, 2, 3})}});
  // One NaN is enough to void the whole result. In the overflow case 1e200 squared exceeds the
  // double range, so the norm is infinite although both inputs are finite.
  const struct {
    const char* what;
    ArrayMap reference, outputs;
  } cases[] = {
      {"all-zero reference, non-zero output", mapOf({{"y", f32Array({2}, {0, 0})}}),
       mapOf({{"y", f32Array({2}, {1, 0})}})},
      {"integer reference", ints, floats},
      {"integer output", floats, ints},
      {"no output of the name", floats, mapOf({{"z", f32Array({3}, {1, 2, 3})}})},
      {"element counts differ", floats, mapOf({{"y", f32Array({4}, {1, 2, 3, 4})}})},
      {"empty reference", mapOf({{"y", f32Array({0}, {})}}), mapOf({{"y", f32Array({0}, {})}})},
      {"NaN output", floats, mapOf({{"y", f32Array({3}, {1, kNaN, 3})}})},
      {"norm overflows", mapOf({{"y", arrayOf(DType::float64, {2}, {1e200, 1})}}),
       mapOf({{"y", arrayOf(DType::float64, {2}, {1e200, 2})}})},
      {"no reference at all", ArrayMap(), floats},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(outputFidelity(c.reference, c.outputs, "dense").is_null()) << c.what;
}

TEST(OutputFidelity, KindDecidesTheExtraKeys) {
  auto keys = [](const Json& f) {
    std::vector<std::string> out;
    for (auto it = f.begin(); it != f.end(); ++it) out.push_back(it.key());
    return out;
  };
  auto pair = [](Shape shape) {
    std::vector<double> v(elementCount(shape));
    // The sine gives distinct values between -1 and 1, so no tie blurs an argmax.
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i) * 1.7);
    return mapOf({{"y", f32Array(shape, v)}});
  };
  using Keys = std::vector<std::string>;
  const Keys base = {"snr_db", "cosine", "top1"};
  const Keys logits = {"snr_db", "cosine", "top1", "top1_margin", "top5"};
  const Keys agree = {"snr_db", "cosine", "top1", "argmax_agree"};
  const Keys tokens = {"snr_db", "cosine", "top1", "token_cosine"};
  // Kind and shape decide together. Logits gain the top-five keys from six classes on; dense gains
  // argmax_agree with four dimensions and token_cosine with three; lm_logits needs more than one
  // dimension. An empty kind adds nothing, even for a shape that would earn a key under dense.
  const struct {
    const char* kind;
    Shape shape;
    Keys expected;
  } cases[] = {
      {"logits", {1, 5}, base},     {"logits", {1, 6}, logits},  {"dense", {1, 3, 2, 2}, agree},
      {"dense", {1, 4, 3}, tokens}, {"dense", {2, 3}, base},     {"lm_logits", {1, 2, 8}, agree},
      {"lm_logits", {8}, base},     {"embedding", {1, 8}, base}, {"", {1, 3, 2, 2}, base},
  };
  for (const auto& c : cases) {
    const ArrayMap m = pair(c.shape);
    EXPECT_EQ(keys(outputFidelity(m, m, c.kind)), c.expected)
        << c.kind << " " << shapeText(c.shape);
  }
  // A single value has no rival, so top1 is null and not true, although output and reference are
  // identical.
  const ArrayMap one = mapOf({{"y", f32Array({1}, {3})}});
  EXPECT_TRUE(outputFidelity(one, one, "logits")["top1"].is_null());
}

TEST(OutputFidelity, JoinsAllOutputsButTakesTop1FromTheLargest) {
  std::vector<double> small(10, 1.0), large(1000, 0.0), largeOut(1000, 0.0);
  // The small output agrees fully, so a true top1 at the end would mean it was taken from the
  // wrong output.
  large[7] = 5.0;
  largeOut[8] = 5.0;  // the large output's argmax moves
  const ArrayMap ref =
      mapOf({{"small", f32Array({10}, small)}, {"large", f32Array({1000}, large)}});
  const ArrayMap out =
      mapOf({{"small", f32Array({10}, small)}, {"large", f32Array({1000}, largeOut)}});
  const Json f = outputFidelity(ref, out, "dense");
  // ‖R‖ = √35 over all 1010 values, ‖O − R‖ = √50, and the outputs share the ten ones.
  EXPECT_DOUBLE_EQ(f["snr_db"].get<double>(), 20 * std::log10(std::sqrt(35.0) / std::sqrt(50.0)));
  // Both norms are √35, so the cosine's denominator is 35; the two fives sit at different indices
  // and add nothing to the product.
  EXPECT_DOUBLE_EQ(f["cosine"].get<double>(), 10.0 / 35.0);
  EXPECT_EQ(f["top1"], false);
}

// --- the helpers --------------------------------------------------------------------------------

TEST(FidelityMath, ArgmaxTakesTheFirstLargestAndLetsNaNWin) {
  // The first NaN wins wherever it stands, even before a larger number. The two zeros compare
  // equal, so the earlier one stays in either order.
  const struct {
    std::vector<double> v;
    size_t expected;
  } cases[] = {
      {{1, kNaN, 3}, 1}, {{kNaN, 5}, 0},   {{1, 3, 3}, 1}, {{0.0, -0.0}, 0},
      {{-0.0, 0.0}, 0},  {{-kInf, -1}, 1}, {{2}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fidelity::argmax(c.v), c.expected);
}

TEST(FidelityMath, TopKOrdersSignedZerosAndNaNsAndBreaksTiesByIndex) {
  using V = std::vector<double>;
  using I = std::vector<size_t>;
  // The result runs from smallest to largest, so the best index comes last, and fewer than five
  // values are all returned.
  EXPECT_EQ(fidelity::topK(V{3, 1, 2}), (I{1, 2, 0}));
  // Seven values: the two smallest are the +0.0 at index 1 and the -0.0 below it at index 5.
  EXPECT_EQ(fidelity::topK(V{kNaN, 0.0, 1, 1, 2, -0.0, kNaN}), (I{2, 3, 4, 0, 6}));
  // -0.0 sorts below 0.0, and equal values sort by index: 1, 3, 5, 0, 2, 4. Keeping the last five
  // drops index 1.
  EXPECT_EQ(fidelity::topK(V{0.0, -0.0, 0.0, -0.0, 0.0, -0.0}), (I{3, 5, 0, 2, 4}));
}

TEST(FidelityMath, DecisiveRowsNeedATenthOfProbabilityOverTheRunnerUp) {
  // Two classes: the softmax gap is tanh(d / 2), which is 0.1 at d = 2 atanh(0.1).
  const double edge = 2 * std::atanh(0.1);
  // Four rows of two classes: just over the threshold, just under it, an exact tie, and a gap of
  // 1, which gives tanh(0.5), about 0.46.
  const std::vector<double> v = {0, edge * 1.001, 0, edge * 0.999, 5, 5, 1, 0};
  EXPECT_EQ(fidelity::decisiveMask(v, 4), (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(fidelity::decisiveMask(std::vector<double>{0.3, -2}, 2),
            (std::vector<bool>{true, true}));  // one class: no runner-up
}

// --- evalMetrics, case by case ------------------------------------------------------------------

TEST(EvalMetrics, GivesNoneForNothingToEvaluate) {
  const ArrayMap ref = mapOf({{"y", f32Array({2, 3}, {1, 2, 3, 4, 5, 6})}});
  const ArrayMap sample = mapOf({{"y", f32Array({1, 3}, {1, 2, 3})}});
  // These are cases without an answer and not errors, so evalMetrics returns null for them instead
  // of throwing.
  const struct {
    const char* what;
    const char* kind;
    ArrayMap references;
    std::vector<ArrayMap> outputs;
  } cases[] = {
      {"no outputs", "logits", ref, {}},
      {"only side arrays",
       "logits",
       mapOf({{"y__low_margin", f32Array({2}, {0, 0})}}),
       {sample, sample}},
      {"sample count differs", "logits", ref, {sample}},
      {"unknown kind", "boxes", ref, {sample, sample}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(evalMetrics(c.kind, c.references, c.outputs, {}).is_null()) << c.what;
}

TEST(EvalMetrics, RefusesOutputsThatDoNotFitTheReference) {
  const ArrayMap ref = mapOf({{"y", f32Array({2, 3}, {1, 2, 3, 4, 5, 6})}});
  const ArrayMap good = mapOf({{"y", f32Array({1, 3}, {1, 2, 3})}});
  const ArrayMap wrong = mapOf({{"y", f32Array({1, 4}, {1, 2, 3, 4})}});
  const ArrayMap missing = mapOf({{"z", f32Array({1, 3}, {1, 2, 3})}});
  const ArrayMap shortMask = mapOf({{"attention_mask", arrayOf(DType::int64, {1}, {1})}});
  // The wanted sizes follow from the reference: 6 values over 2 samples make 3 per sample, and 6
  // values in rows of 3 make 2 mask entries.
  const struct {
    const char* kind;
    ArrayMap references;
    std::vector<ArrayMap> outputs;
    ArrayMap inputs;
    const char* text;
  } cases[] = {
      {"logits", ref, {good, wrong}, {}, "Bad state: output y has 4 values, want 3"},
      {"embedding", ref, {wrong, good}, {}, "Bad state: output y has 4 values, want 3"},
      {"dense", ref, {good, missing}, {}, "Bad state: sample 1 has no output y"},
      {"dense", ref, {good, good}, shortMask, "Bad state: attention_mask has 1 values, want 2"},
      {"dense",
       mapOf({{"y", f32Array({2, 0}, {})}}),
       {mapOf({{"y", f32Array({0}, {})}}), mapOf({{"y", f32Array({0}, {})}})},
       {},
       "Bad state: reference y has a last dimension of 0"},
  };
  for (const auto& c : cases) {
    try {
      evalMetrics(c.kind, c.references, c.outputs, c.inputs);
      // This line is reached only if nothing was thrown. An exception of another type is not
      // caught here and fails the test by itself.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(EvalMetrics, ClassifierCountsFlipsOnlyOnDecisiveSamples) {
  // Sample 0 is decisive and flips; sample 1 is a near tie whose flip does not count; sample 2
  // keeps its answer. With two classes the true class is always among the "top five".
  const ArrayMap ref = mapOf({{"y", f32Array({3, 2}, {3, 0, 0.05, 0, 0, 4})}});
  auto out = [](double a, double b) { return mapOf({{"y", f32Array({1, 2}, {a, b})}}); };
  // The reference gaps for the three samples are tanh(1.5), about 0.91, tanh(0.025), about 0.025,
  // and tanh(2), about 0.96, so only the middle one falls below a tenth.
  const Json m = evalMetrics("logits", ref, {out(0, 3), out(0, 0.05), out(0, 4)}, {});
  EXPECT_EQ(m["n"], 3);
  EXPECT_EQ(m["n_decisive"], 2);
  EXPECT_EQ(m["flips"], 1);
  EXPECT_EQ(m["top5_miss"], 0);
  const std::vector<std::string> order = {"n",          "mean_kl", "snr_db",   "mean_cosine",
                                          "n_decisive", "flips",   "top5_miss"};
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);
}

TEST(EvalMetrics, SegmentationLeavesOutMaskedPixels) {
  // Two 1×2 images, two classes; scores as [1, 2 planes, 1, 2].
  const ArrayMap labels = mapOf({{"y", arrayOf(DType::uint8, {2, 1, 2}, {0, 1, 1, 1})}});
  auto scores = [](std::vector<double> v) { return mapOf({{"y", f32Array({1, 2, 1, 2}, v)}}); };
  // Predictions: image 0 → [0, 1]; image 1 → [0, 1], as a NaN score never takes the lead.
  const std::vector<ArrayMap> outputs = {scores({5, 0, 1, 3}), scores({2, 0, kNaN, 3})};
  const Json m = evalMetrics("dense", labels, outputs, {});
  // Kept: (0,0) (1,1) (1,0) (1,1): class 0 IoU 1/2, class 1 IoU 2/3.
  EXPECT_EQ(m["n"], 2);
  EXPECT_DOUBLE_EQ(m["miou"].get<double>(), (0.5 + 2.0 / 3.0) / 2);
  EXPECT_DOUBLE_EQ(m["pixel_agree"].get<double>(), 0.75);

  // A mask value of 1 leaves the pixel out. With every pixel masked both averages are 0/0, and the
  // result is an object holding NaN, not null.
  ArrayMap masked = labels;
  masked.set("y__low_margin", arrayOf(DType::uint8, {2, 1, 2}, {1, 1, 1, 1}));
  const Json none = evalMetrics("dense", masked, outputs, {});
  EXPECT_TRUE(std::isnan(none["miou"].get<double>()));
  EXPECT_TRUE(std::isnan(none["pixel_agree"].get<double>()));
}

TEST(EvalMetrics, DenseRowsAreWeightedByTheAttentionMask) {
  // Two samples of 2 tokens × 2 values; the second token of each sample is masked out, and it is
  // the one that disagrees.
  const ArrayMap ref = mapOf({{"y", f32Array({2, 2, 2}, {1, 0, 1, 0, 0, 1, 0, 1})}});
  auto out = [](std::vector<double> v) { return mapOf({{"y", f32Array({1, 2, 2}, v)}}); };
  // The four row cosines are 1, 0, 1, 0. Weighted by 1, 0, 1, 0 they average to 1.0; without a
  // mask each row counts alike and the mean is 0.5.
  const std::vector<ArrayMap> outputs = {out({1, 0, 0, 1}), out({0, 1, 1, 0})};
  const ArrayMap mask = mapOf({{"attention_mask", arrayOf(DType::int64, {2, 2}, {1, 0, 1, 0})}});
  EXPECT_EQ(evalMetrics("dense", ref, outputs, mask)["token_cosine"], 1.0);
  EXPECT_EQ(evalMetrics("dense", ref, outputs, {})["token_cosine"], 0.5);
}

}  // namespace
}  // namespace zentrik
