// Numbers in the texts about cards and box runs: fixed-point with a given count of decimals,
// rounded to the nearest such value with a value exactly halfway going away from zero, judged
// on the exact binary value of the double (245.25 gives "245.3", 87.5 gives "88", while 0.15,
// just below 0.15 in binary, gives "0.1"). Python's format rounds half to even instead.
#pragma once

#include <string>

namespace zentrik {

// The text of `value` with `decimals` digits after the point (no point for 0): "-" for negative
// values, also when the rounded value is zero; "nan", "inf" and "-inf" for non-finite values.
// Throws ArgumentError for negative decimals.
std::string withDecimals(double value, int decimals);

}  // namespace zentrik
