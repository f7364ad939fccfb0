/*
 * Scores produced arrays against reference arrays in two separate ways that share the arithmetic
 * of fidelity_math. outputFidelity pairs arrays by name, joins the pairs for the overall figures,
 * takes the largest pair for the figures that need a shape, and turns a standard exception into
 * null. evalMetrics takes one reference array, checks its first dimension against the number of
 * samples, and passes it to a metric function chosen by kind and shape, which adds its keys to a
 * result that already holds "n". Nothing is kept between calls.
 */
#include "measure/fidelity.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <string>

#include "base/errors.h"
#include "measure/fidelity_math.h"
#include "arrays/stats.h"

namespace zentrik {

using namespace fidelity;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty optional becomes JSON null, so "snr_db" stays in the map as a key even when the
// reference has no energy.
Json optionalReal(const std::optional<double>& x) {
  return x ? Json(*x) : Json();
}

// One reference output lined up with the produced output of the same name: both read as reals
// in storage order, both taken in the reference's shape.
struct Pair {
  // ref and out have the same length, at least 1, because comparablePairs skips everything else;
  // loops over one side may therefore index the other.
  std::vector<double> ref;
  std::vector<double> out;
  Shape shape;
};

// Walks the reference, so the pairs, and every sum taken over them, follow its order. Produced
// arrays without a reference of that name are ignored.
std::vector<Pair> comparablePairs(const ArrayMap& reference, const ArrayMap& outputs) {
  std::vector<Pair> pairs;
  for (const auto& [name, ref] : reference) {
    const NDArray* out = outputs.find(name);
    // Only the element counts have to match, not the shapes: a produced {1, 6} pairs with a
    // reference {6} and is then read in the reference's shape.
    if (out == nullptr || ref.size() == 0 || ref.size() != out->size() || !ref.dtype().isFloat() ||
        !out->dtype().isFloat())
      continue;
    pairs.push_back({ref.toFloat64List(), out->toFloat64List(), ref.shape()});
  }
  return pairs;
}

// `side` names the member to join. Calls with &Pair::ref and &Pair::out give two vectors of equal
// length in which the same index means the same element.
std::vector<double> joined(const std::vector<Pair>& pairs, std::vector<double> Pair::*side) {
  if (pairs.size() == 1) return pairs.front().*side;
  std::vector<double> all;
  for (const Pair& p : pairs) all.insert(all.end(), (p.*side).begin(), (p.*side).end());
  return all;
}

Json fidelityOf(const ArrayMap& reference, const ArrayMap& outputs, std::string_view kind) {
  const std::vector<Pair> pairs = comparablePairs(reference, outputs);
  if (pairs.empty()) return nullptr;
  const std::vector<double> r = joined(pairs, &Pair::ref);
  const std::vector<double> o = joined(pairs, &Pair::out);
  const double nR = norm(r);
  const double nO = norm(o);
  const double d = normDiff(o, r);
  // A NaN or infinity on either side reaches at least one of these norms, so the steps below work
  // on finite values only. A sum of squares that overflows ends here too.
  if (!std::isfinite(nR) || !std::isfinite(d) || !std::isfinite(nO)) return nullptr;

  Json result = Json::object();
  // Testing for equality first keeps d out of the division below, and gives 120 dB when both sides
  // are all zero.
  if (d == 0.0) {
    result["snr_db"] = 120.0;
  } else {
    // A zero ratio would make the logarithm minus infinity. Otherwise nR = 10 and d = 0.1 give a
    // ratio of 100, which is 40 dB.
    if (nR == 0.0) return nullptr;
    const double db = 20.0 * log10ViaLn(nR / d);
    result["snr_db"] = db > 120.0 ? 120.0 : db;
  }
  // A zero nR gets this far only together with d == 0, as when both sides are all zero; the test
  // of nO then gives 0.0 instead of 0 / 0.
  result["cosine"] = nO > 0.0 ? dot(r, o) / (nR * nO) : 0.0;

  // The strict comparison in the loop keeps the first of several equally large pairs.
  const Pair* main = &pairs.front();
  for (const Pair& p : pairs)
    if (p.ref.size() > main->ref.size()) main = &p;
  const size_t count = main->ref.size();
  result["top1"] = count < 2 ? Json() : Json(argmax(main->ref) == argmax(main->out));

  const size_t dims = main->shape.size();
  // With five values or fewer topK returns every index and "top5" could not be false. The limit
  // also guarantees that p[count - 2] exists.
  if (kind == "logits" && count >= 6) {
    std::vector<double> p = softmax1(main->ref);
    std::sort(p.begin(), p.end(), totalLess);
    // The sort is ascending, so the two most likely classes are the last two: probabilities 0.5
    // and 0.25 give a margin of 0.25.
    result["top1_margin"] = p[count - 1] - p[count - 2];
    const std::vector<size_t> top = topK(main->ref);
    result["top5"] = std::find(top.begin(), top.end(), argmax(main->out)) != top.end();
  }
  if (kind == "dense" && dims == 4) {
    // For a shape {1, 21, 64, 64} this compares the best of 21 classes at each of 64 × 64
    // positions.
    result["argmax_agree"] = argmaxAgree(main->ref, main->out, main->shape, 1);
  } else if (kind == "dense" && dims == 3) {
    // A pair holds at least one value, so no dimension of its shape is 0.
    const auto width = static_cast<size_t>(main->shape[2]);
    // One cosine per row of the last axis: a shape {1, 128, 768} has 98304 values and gives 128
    // rows.
    std::vector<double> cosines(count / width);
    for (size_t row = 0; row < cosines.size(); ++row)
      cosines[row] = cosRow(main->ref, main->out, width * row, width);
    result["token_cosine"] = npMean(cosines);
  } else if (kind == "lm_logits" && dims >= 2) {
    result["argmax_agree"] = argmaxAgree(main->ref, main->out, main->shape, dims - 1);
  }
  return result;
}

// The evaluated output of every sample, `width` values each, one after the other.
std::vector<double> stacked(const std::vector<ArrayMap>& outputs, const std::string& name,
                            size_t width) {
  // Sample i fills the range from width × i up to width × (i + 1), the same offsets its values
  // have in the flattened reference.
  std::vector<double> all(width * outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const NDArray* out = outputs[i].find(name);
    if (out == nullptr) throw StateError("sample " + std::to_string(i) + " has no output " + name);
    // The size must be exact: a longer output would be copied over the next sample's range, or
    // past the end for the last one.
    if (out->size() != width)
      throw StateError("output " + name + " has " + std::to_string(out->size()) + " values, want " +
                       std::to_string(width));
    const std::vector<double> values = out->toFloat64List();
    std::copy(values.begin(), values.end(), all.begin() + static_cast<ptrdiff_t>(width * i));
  }
  return all;
}

bool contains(const std::vector<size_t>& set, size_t index) {
  return std::find(set.begin(), set.end(), index) != set.end();
}

// Reads the reference as n rows of c values, folding all dimensions after the first into the row:
// {4, 1000} gives c = 1000, and {4, 8, 1000} gives c = 8000 with one softmax per sample.
// evalMetrics has already ruled out n == 0.
void classifierMetrics(Json& result, const NDArray& ref, const std::string& name,
                       const std::vector<ArrayMap>& outputs) {
  const size_t n = outputs.size();
  const std::vector<double> rv = ref.toFloat64List();
  const size_t c = rv.size() / n;
  // Without values topK would be empty and every sample would count as a top-5 miss.
  if (c == 0) throw StateError("reference " + name + " holds no values per sample");
  const std::vector<double> ov = stacked(outputs, name, c);
  const std::vector<bool> decisive = decisiveMask(rv, n);
  const std::span<const double> refs(rv), outs(ov);

  std::vector<double> kl(n), cosines(n);
  int64_t decisiveCount = 0, flips = 0, top5Miss = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto f = refs.subspan(c * i, c);
    const auto g = outs.subspan(c * i, c);
    const std::vector<double> p = softmax1(f);
    const std::vector<double> q = softmax1(g);
    double sum = 0.0;
    // The Kullback-Leibler divergence of the produced distribution from the reference one. Adding
    // 1e-12 keeps the logarithm finite where a probability has underflowed to 0. With p = (0.5,
    // 0.5) and q = (0.75, 0.25) the sum is about 0.144.
    for (size_t j = 0; j < c; ++j) sum += p[j] * (std::log(p[j] + 1e-12) - std::log(q[j] + 1e-12));
    kl[i] = sum;
    cosines[i] = cosRow(rv, ov, c * i, c);
    const size_t predicted = argmax(g);
    // Flips count only where the reference has a clear winner; a changed argmax in a near tie is
    // not held against the outputs.
    if (decisive[i]) {
      ++decisiveCount;
      if (argmax(f) != predicted) ++flips;
    }
    // Counted for every sample, decisive or not. With c of at most 5 topK holds every index, so
    // there can be no miss.
    if (!contains(topK(f), predicted)) ++top5Miss;
  }
  result["mean_kl"] = npMean(kl);
  result["snr_db"] = optionalReal(snrDb(rv, ov));
  result["mean_cosine"] = npMean(cosines);
  result["n_decisive"] = decisiveCount;
  result["flips"] = flips;
  result["top5_miss"] = top5Miss;
}

// Relies on the caller's check that the reference has three dimensions and type uint8: shape()[2]
// and the typed data pointer need both.
void segmentationMetrics(Json& result, const NDArray& ref, const std::string& name,
                         const ArrayMap& references, const std::vector<ArrayMap>& outputs) {
  // The optional side array is indexed like the labels; a nonzero entry takes its pixel out of
  // every count. Without it all pixels count.
  const NDArray* mask = references.find(name + "__low_margin");
  const size_t pixels = static_cast<size_t>(ref.shape()[1]) * static_cast<size_t>(ref.shape()[2]);
  const uint8_t* labels = ref.data<uint8_t>();

  // Per class: pixels labelled with it, pixels predicted as it, and pixels that are both.
  std::vector<int64_t> labelled, predicted, hits;
  int64_t kept = 0, agreements = 0;
  // Keeps the three vectors equally long. Labels and predictions are both used as indices, and a
  // label can exceed the number of score planes, so the caller passes the larger of the two.
  auto grow = [&](size_t cls) {
    if (cls >= labelled.size()) {
      labelled.resize(cls + 1, 0);
      predicted.resize(cls + 1, 0);
      hits.resize(cls + 1, 0);
    }
  };
  // The test of pixels also protects the division that finds the number of planes.
  for (size_t i = 0; i < outputs.size() && pixels > 0; ++i) {
    const NDArray* out = outputs[i].find(name);
    if (out == nullptr) throw StateError("sample " + std::to_string(i) + " has no output " + name);
    const size_t planes = out->size() / pixels;
    if (planes == 0)
      throw StateError("output " + name + " has " + std::to_string(out->size()) +
                       " values, want at least " + std::to_string(pixels));
    const std::vector<double> scores = out->toFloat64List();
    for (size_t j = 0; j < pixels; ++j) {
      const size_t at = pixels * i + j;
      if (mask != nullptr && mask->getDouble(at) != 0.0) continue;
      // Scores are stored plane by plane: the score of class k for pixel j is at j + k × pixels,
      // hence base j and stride pixels.
      const size_t best = stridedArgmax(scores, j, planes, pixels);
      const size_t label = labels[at];
      grow(std::max(label, best));
      ++labelled[label];
      ++predicted[best];
      ++kept;
      if (label == best) {
        ++hits[label];
        ++agreements;
      }
    }
  }
  std::vector<double> iou;
  for (size_t cls = 0; cls < labelled.size(); ++cls) {
    // Pixels that are both labelled and predicted occur in both counts and are subtracted once: 10
    // + 8 - 6 = 12, an IoU of 6 / 12 = 0.5. Classes that occur in neither are left out of the
    // mean.
    const int64_t unionCount = labelled[cls] + predicted[cls] - hits[cls];
    if (unionCount > 0)
      iou.push_back(static_cast<double>(hits[cls]) / static_cast<double>(unionCount));
  }
  result["miou"] = npMean(iou);
  // NaN when no pixel was kept, so that an empty comparison does not look like a score.
  result["pixel_agree"] =
      kept > 0 ? static_cast<double>(agreements) / static_cast<double>(kept) : kNaN;
}

// Folds every dimension but the last into rows, so {8, 128, 768} gives 1024 rows of 768 values,
// with one attention weight per row in the same order.
void denseMetrics(Json& result, const NDArray& ref, const std::string& name,
                  const std::vector<ArrayMap>& outputs, const ArrayMap& inputs) {
  const std::vector<double> rv = ref.toFloat64List();
  const size_t c = rv.size() / outputs.size();
  const std::vector<double> ov = stacked(outputs, name, c);
  const auto width = static_cast<size_t>(ref.shape().back());
  if (width == 0) throw StateError("reference " + name + " has a last dimension of 0");
  const size_t rows = rv.size() / width;

  const NDArray* attention = inputs.find("attention_mask");
  if (attention != nullptr && attention->size() < rows)
    throw StateError("attention_mask has " + std::to_string(attention->size()) + " values, want " +
                     std::to_string(rows));
  double weighted = 0.0, weights = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    // A row of weight 0 drops out of both sums: cosines 1.0, 0.5 and 0.2 with weights 1, 1 and 0
    // give 1.5 / 2 = 0.75.
    const double weight = attention != nullptr ? attention->getDouble(r) : 1.0;
    weighted += cosRow(rv, ov, width * r, width) * weight;
    weights += weight;
  }
  // A NaN total weight stays NaN, as max() of NaN and a number does in the reference arithmetic.
  result["token_cosine"] = weighted / (weights < 1.0 ? 1.0 : weights);
  // Unlike the cosine, this takes in all values, including rows of weight 0.
  result["snr_db"] = optionalReal(snrDb(rv, ov));
}

// Treats all values of a sample as one vector, giving one cosine per sample; the 10th percentile
// shows a weak tail that the mean can hide.
void embeddingMetrics(Json& result, const NDArray& ref, const std::string& name,
                      const std::vector<ArrayMap>& outputs) {
  const std::vector<double> rv = ref.toFloat64List();
  const size_t c = rv.size() / outputs.size();
  const std::vector<double> ov = stacked(outputs, name, c);
  std::vector<double> cosines(outputs.size());
  for (size_t i = 0; i < cosines.size(); ++i) cosines[i] = cosRow(rv, ov, c * i, c);
  result["mean_cosine"] = npMean(cosines);
  result["p10_cosine"] = npPercentile(cosines, 10.0);
  result["snr_db"] = optionalReal(snrDb(rv, ov));
}

}  // namespace

Json outputFidelity(const ArrayMap& reference, const ArrayMap& outputs, std::string_view kind) {
  try {
    // fidelityOf fills a local map, so an exception halfway, such as one from argmaxAgree, gives
    // null and not a partly filled result.
    return fidelityOf(reference, outputs, kind);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json evalMetrics(std::string_view kind, const ArrayMap& references,
                 const std::vector<ArrayMap>& outputs, const ArrayMap& inputs) {
  const std::string* name = nullptr;
  const NDArray* ref = nullptr;
  // Stops at the first match, so the order of the map decides between several candidates. Both
  // pointers refer into `references`.
  for (const auto& [key, array] : references)
    if (key.find("__") == std::string::npos) {
      name = &key;
      ref = &array;
      break;
    }
  if (ref == nullptr || outputs.empty()) return nullptr;
  // Must come before shape()[0], which does not exist for an array without dimensions.
  if (ref->ndim() == 0) throw StateError("reference " + *name + " has no sample dimension");
  // Once this holds, the metric functions can split the reference evenly by outputs.size().
  if (ref->shape()[0] != static_cast<int64_t>(outputs.size())) return nullptr;

  Json result = {{"n", ref->shape()[0]}};
  if (kind == "logits" || kind == "lm_logits")
    classifierMetrics(result, *ref, *name, outputs);
  else if (kind == "dense" && ref->ndim() == 3 && ref->dtype() == DType::uint8)
    segmentationMetrics(result, *ref, *name, references, outputs);
  else if (kind == "dense")
    denseMetrics(result, *ref, *name, outputs, inputs);
  else if (kind == "embedding")
    embeddingMetrics(result, *ref, *name, outputs);
  else
    return nullptr;
  return result;
}

}  // namespace zentrik
