// Turning evaluation arrays into model inputs: 8-bit images into float32 tensors, and one sample
// of an evaluation array into the shape and element type of the model input of the same name.
#pragma once

#include <cstdint>

#include "json/json.h"
#include "arrays/ndarray.h"

namespace zentrik {

// Sample i of `evaluation`. Without a model input (`input` null): the one-row slice i..i+1, which
// keeps a leading dimension of 1. Otherwise element i (first axis removed) when the evaluation
// array has exactly one dimension more than the input, else the one-row slice; reshaped to the
// input's shape when the element counts agree, and converted to the input's element type.
// Always a copy.
NDArray evalSample(const NDArray& evaluation, const NDArray* input, int64_t i);

// A float32 tensor from uint8 images [n, h, w, c]: each value times "scale" (default 1/255),
// then, when "mean" is given, minus mean[c] and divided by std[c], every step rounded to
// float32; transposed to [n, c, h, w] unless "layout" is other than "nchw". A "mean" without
// "std", or lists with fewer values than channels, throw ArgumentError.
NDArray preprocessImages(const NDArray& images, const Json& preprocess);

}  // namespace zentrik
