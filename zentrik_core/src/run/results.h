// Record cleaning, which makes any in-memory record encodable (worker lines, result files, the
// run history), and the random identifiers of runs, records and backend objects.
#pragma once

#include <string>

#include "json/json.h"
#include "arrays/ndarray.h"

namespace zentrik {

// The JSON-safe copy of a record, at every depth: map entries whose key begins with "_" are
// dropped (the others keep their order), NaN and the infinities become null, a binary value
// becomes the list of its bytes as integers, a discarded value becomes null; everything else is
// kept. Never fails.
Json clean(const Json& value);

// An array as the flat list of its elements in storage order (the shape is not kept): reals for
// float16, float32 and float64 arrays, with non-finite elements as null; integers for every
// other element type, bool included (0 and 1).
Json clean(const NDArray& array);

// A random version-4 UUID in its 36-character text form, lowercase hexadecimal grouped 8-4-4-4-12,
// from 16 bytes of OpenSSL's cryptographically secure generator. Throws StateError only when
// that generator cannot give bytes.
std::string uuid4();

}  // namespace zentrik
