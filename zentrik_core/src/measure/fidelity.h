// Output fidelity: how closely what a session produced matches the reference outputs shipped
// with the workload. outputFidelity judges the outputs of one inference; evalMetrics judges the
// outputs of every sample of the workload's evaluation set. Plain arithmetic on 64-bit reals in
// a fixed order, so that the figures are the same doubles on every machine.
#pragma once

#include <string_view>
#include <vector>

#include "json/json.h"
#include "arrays/ndarray.h"

namespace zentrik {

// Compares one inference's outputs with the reference outputs by name. Reference arrays with at
// least one element whose produced array has the same element count, both of a float type, are
// compared over all their values joined in reference order. Keys, in this order:
//   "snr_db"       signal-to-noise ratio in dB, at most 120 (120 when equal);
//   "cosine"       cosine similarity (0.0 when the outputs are all zero);
//   "top1"         whether the argmax agrees in the largest compared output; null below 2 values;
//   "top1_margin", "top5"   kind "logits" with at least 6 values: the reference's softmax margin
//                  between its two most likely classes, and whether the produced argmax is among
//                  the reference's five largest;
//   "argmax_agree" kind "dense" with 4 dimensions (over axis 1) or "lm_logits" with at least 2
//                  (over the last axis): the fraction of positions whose argmax agrees;
//   "token_cosine" kind "dense" with 3 dimensions: the mean cosine over rows of the last axis.
// `kind` is the workload's output kind; an empty one matches no kind. Null when nothing is
// comparable, when a norm is not finite, or when the reference is all zero but the outputs are
// not. Never throws.
Json outputFidelity(const ArrayMap& reference, const ArrayMap& outputs, std::string_view kind);

// Metrics of the evaluation set. `references` are the evaluation references: names holding "__"
// are side arrays; the first other name is the evaluated output, whose first dimension is the
// number of samples N. `outputs` holds one output map per sample; `inputs` are the evaluation
// inputs as read (an "attention_mask" there weights the rows of dense outputs). The map starts
// with "n" = N, then by kind:
//   "logits", "lm_logits": "mean_kl", "snr_db", "mean_cosine", "n_decisive", "flips", "top5_miss";
//   "dense" with a 3-dimensional uint8 reference (class labels): "miou", "pixel_agree";
//   other "dense": "token_cosine", "snr_db";
//   "embedding": "mean_cosine", "p10_cosine", "snr_db".
// Null for an empty evaluation, a sample count that does not match N, or another kind. Throws
// StateError for a sample without the evaluated output, a sample output whose size differs from
// the reference's per-sample size ("output <name> has <count> values, want <c>"), a
// segmentation output smaller than one class plane, a reference without dimensions, without
// values per sample (classifiers) or with a last dimension of 0 (dense outputs), and an
// attention mask shorter than the number of rows.
Json evalMetrics(std::string_view kind, const ArrayMap& references,
                 const std::vector<ArrayMap>& outputs, const ArrayMap& inputs);

}  // namespace zentrik
