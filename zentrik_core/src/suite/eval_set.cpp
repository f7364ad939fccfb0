/*
 * Prepares evaluation data for a model and holds the load-once arrays of a workload. evalSet reads
 * both evaluation files, runs preprocessImages over the image arrays as a whole, and then cuts one
 * sample per index with evalSample, shaped after the arrays from inputs. Each of the three cached
 * members has its own mutex and is filled on first use.
 */
#include "suite/eval_set.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "arrays/npz.h"
#include "suite/suite.h"

namespace zentrik {
namespace {

constexpr double kDefaultScale = 0.00392156862745098;  // 1/255

// A preprocess list ("mean", "std") as float32 values, or none when the key is absent.
std::optional<std::vector<float>> floatList(const Json& preprocess, const char* key,
                                            int64_t channels) {
  const Json* list = find(preprocess, key);
  if (list == nullptr || list->is_null()) return std::nullopt;
  auto refuse = [&] {
    return ArgumentError("preprocess",
                         std::string("\"") + key +
                             "\" must be a list of numbers, one per channel (" +
                             std::to_string(channels) + ")",
                         preprocess.dump());
  };
  // Values beyond the channel count are accepted and unused; fewer must be refused, because the
  // pixel loop indexes the list by channel.
  if (!list->is_array() || static_cast<int64_t>(list->size()) < channels) throw refuse();
  std::vector<float> out;
  for (const Json& v : *list) {
    if (!isNumber(v)) throw refuse();
    out.push_back(static_cast<float>(asDouble(v)));
  }
  return out;
}

}  // namespace

NDArray evalSample(const NDArray& evaluation, const NDArray* input, int64_t i) {
  if (input == nullptr) return evaluation.slice(i, i + 1).copy();
  NDArray sample =
      evaluation.ndim() == input->ndim() + 1 ? evaluation[i] : evaluation.slice(i, i + 1);
  // For evaluation data [100, 3, 8, 8], an input [3, 8, 8] gets element i and an input [1, 3, 8,
  // 8] the one-row slice. If the element counts differ, the shape is left as it is.
  if (sample.size() == input->size()) sample = sample.reshape(input->shape());
  return sample.dtype() != input->dtype() ? sample.astype(input->dtype()) : sample.copy();
}

NDArray preprocessImages(const NDArray& images, const Json& preprocess) {
  if (images.dtype() != DType::uint8 || images.ndim() != 4)
    throw ArgumentError("images", "must be uint8 with four dimensions", images.toString());
  const int64_t channels = images.shape()[3];
  const Json* scaleValue = find(preprocess, "scale");
  const float scale = static_cast<float>(
      scaleValue != nullptr && isNumber(*scaleValue) ? asDouble(*scaleValue) : kDefaultScale);
  const std::optional<std::vector<float>> mean = floatList(preprocess, "mean", channels);
  const std::optional<std::vector<float>> stdev = floatList(preprocess, "std", channels);
  // The pixel loop reads "std" whenever "mean" is present, so the pair is checked first. "std"
  // alone is accepted and has no effect.
  if (mean && !stdev)
    throw ArgumentError("preprocess", "\"mean\" needs \"std\"", preprocess.dump());

  NDArray out = NDArray::zeros(DType::float32, images.shape());
  const uint8_t* in = images.data<uint8_t>();
  float* values = out.mutableData<float>();
  // Every operation is a float32 operation, so each step rounds to float32 as the reference does.
  for (size_t i = 0; i < images.size(); ++i) {
    // The channel is the last axis, so it repeats every `channels` values: with 3 channels, value
    // 7 belongs to channel 1.
    const size_t c = i % static_cast<size_t>(channels);
    float v = static_cast<float>(in[i]) * scale;
    if (mean) {
      v = v - (*mean)[c];
      v = v / (*stdev)[c];
    }
    values[i] = v;
  }
  // A layout that is no string leaves the channels last, like any name other than "nchw".
  const Json* layout = find(preprocess, "layout");
  const bool nchw = layout == nullptr || layout->is_null() ||
                    (layout->is_string() && layout->get<std::string>() == "nchw");
  return nchw ? out.transpose() : out;
}

// A workload's load-once arrays sit here, beside the evaluation-set building that needs them.

const ArrayMap& Workload::inputs() const {
  // The lock is held while reading, so simultaneous first callers cause one read. If it throws,
  // nothing is stored and the next call tries again.
  std::lock_guard<std::mutex> lock(inputsLock_);
  if (!inputs_) inputs_ = readNpz(inputsPath);
  return *inputs_;
}

const ArrayMap* Workload::reference() const {
  if (!referencePath) return nullptr;
  std::lock_guard<std::mutex> lock(referenceLock_);
  if (!reference_) {
    std::error_code ec;
    // A missing file is not remembered, so a later call finds it once it exists.
    if (!std::filesystem::is_regular_file(*referencePath, ec)) return nullptr;
    reference_ = readNpz(*referencePath);
  }
  return &*reference_;
}

const EvalSet* Workload::evalSet() const {
  if (!eval) return nullptr;
  // inputs takes its own lock while this one is held; code holding inputsLock_ must therefore
  // never call evalSet.
  std::lock_guard<std::mutex> lock(evalLock_);
  if (evalSet_) return &*evalSet_;

  // Built in a local and stored only when complete, so an exception leaves no half-filled set
  // behind.
  EvalSet set;
  set.inputs = readNpz(eval->inputsPath);
  set.references = readNpz(eval->referencePath);
  ArrayMap prepared;
  for (const auto& [name, array] : set.inputs) {
    if (eval->preprocess && array.dtype() == DType::uint8 && array.ndim() == 4)
      prepared.set(name, preprocessImages(array, *eval->preprocess));
    else
      prepared.set(name, array);
  }
  const ArrayMap& model = inputs();
  for (int64_t i = 0; i < eval->n; ++i) {
    ArrayMap sample;
    for (const auto& [name, array] : prepared)
      sample.set(name, evalSample(array, model.find(name), i));
    set.samples.push_back(std::move(sample));
  }
  evalSet_ = std::move(set);
  return &*evalSet_;
}

}  // namespace zentrik
