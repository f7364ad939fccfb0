// Random reals, texts and documents for the differential tests, weighted toward the values where
// number and text writers go wrong.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "json/json.h"

namespace zentrik::testing {

// One engine feeds each draw, so a seed and a sequence of calls together fix the raw numbers.
// Adding, removing or reordering a draw shifts what follows it, and a failing seed then no longer
// leads to the same value. The real-number distributions of the standard library may also map the
// same raw numbers differently on another platform.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // Takes the remainder of a 64-bit draw, giving 0 to n - 1. n must not be zero. The result is
  // unsigned, so callers that want negatives cast before they subtract.
  uint64_t below(uint64_t n) { return rng_() % n; }

  // Chooses one of nine families of doubles with nearly equal odds. NaN and infinities are legal
  // results, so a caller can't compare a value with itself by == and expect true.
  double real() {
    switch (below(9)) {
      case 0:  // any bit pattern: NaN payloads, infinities, subnormals, both signs
        return std::bit_cast<double>(rng_());
      case 1:  // subnormal
        // The mask keeps the sign and the 52 fraction bits and clears the exponent. Setting the
        // lowest bit keeps the fraction nonzero, so this family can't yield a plain zero.
        return std::bit_cast<double>((rng_() & 0x800FFFFFFFFFFFFFull) | 1);
      case 2: {  // the values where the formats switch or round
        // Some entries are exact ties: 0.125 at two decimals lies midway between 0.12 and 0.13.
        // Others only look like ties: 2.675 is stored slightly below its decimal text.
        // 9007199254740993.0 is 2^53 + 1, which a double can't hold, so it becomes
        // 9007199254740992.
        static const double kHard[] = {0.0,
                                       -0.0,
                                       1e16,
                                       9999999999999998.0,
                                       1e15,
                                       1e-4,
                                       1e-5,
                                       5e-324,
                                       1e22,
                                       0.1 + 0.2,
                                       2.5e-7,
                                       2.675,
                                       0.125,
                                       0.375,
                                       999.5,
                                       998.5,
                                       999999.5,
                                       1234567.891,
                                       1e300,
                                       std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::min(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       -std::numeric_limits<double>::quiet_NaN(),
                                       0.5,
                                       1.5,
                                       2.5,
                                       9007199254740993.0,
                                       123456789012345680.0,
                                       0.0001,
                                       1e6};
        // One draw in four flips the sign. Multiplying rather than subtracting from zero also
        // flips signed zeros: -0.0 times -1.0 is 0.0.
        return kHard[below(std::size(kHard))] * (below(4) == 0 ? -1.0 : 1.0);
      }
      case 3: {  // a short decimal text read as a double: values just off a decimal tie
        // The digit 5 is glued on as the last decimal. Draws of 2, 67 and 12 give "2.675e0", whose
        // double lies a little under the tie, so correct rounding to two decimals gives 2.67. The
        // exponent runs from -12 to 11.
        std::string text = std::to_string(below(100000)) + "." + std::to_string(below(100000)) +
                           "5e" + std::to_string(static_cast<int>(below(24)) - 12);
        return std::strtod(text.c_str(), nullptr);
      }
      case 4: {  // an exact binary tie at one of the decimal positions the tests format
        // An odd integer over 2^(d + 1), scaled by 10^d, is odd * 5^d / 2, which ends in exactly
        // one half. With d = 2 and odd = 5 the value is 5 / 8 = 0.625, midway between 0.62 and
        // 0.63.
        static const int kPositions[] = {0, 1, 2, 3, 5, 8, 12, 17, 20};
        const int d = kPositions[below(std::size(kPositions))];
        // The cap of 53 keeps the odd integer exact in a double. The present positions reach at
        // most 20 + 1 + 23 = 44 bits, so it matters once a larger position is added.
        const int bits = std::min<int>(53, d + 1 + static_cast<int>(below(24)));
        // The final | 1 is what makes the tie: an even numerator could cancel against the power of
        // two and leave no half at position d.
        const uint64_t odd = (rng_() & ((uint64_t{1} << bits) - 1)) | 1;
        return std::ldexp(static_cast<double>(odd), -(d + 1));
      }
      case 5:  // integral values around the 16-digit switch of repr
        // Shifts of 0 to 19 leave upper limits from 2^64 down to 2^45, about 1.8e19 to 3.5e13, so
        // results fall on both sides of 1e16. Values above 2^53 may be rounded by the cast.
        return static_cast<double>(rng_() >> below(20));
      case 6: {  // powers of ten and their neighbours
        // Exponents run from -320 to 309. The low end reaches subnormals, and 10^309 overflows to
        // infinity, whose neighbour toward zero is the largest finite double.
        const double p = std::pow(10.0, static_cast<double>(below(630)) - 320.0);
        switch (below(3)) {
          case 0:
            return std::nextafter(p, 0.0);
          case 1:
            return std::nextafter(p, INFINITY);
          default:
            return p;
        }
      }
      case 7:
        return std::uniform_real_distribution<double>(-1e4, 1e4)(rng_);
      default:
        return std::uniform_real_distribution<double>(-1.0, 1.0)(rng_) *
               std::pow(10.0, static_cast<double>(below(40)) - 20.0);
    }
  }

  // Yields both signed and unsigned JSON integers, since the two are stored as different types and
  // take different paths through a writer.
  Json integer() {
    switch (below(5)) {
      case 0:
        // The cast comes before the subtraction so that the range is -100 to 99. In unsigned
        // arithmetic, small draws would wrap to huge numbers.
        return Json(static_cast<int64_t>(below(200)) - 100);
      case 1:
        return Json(static_cast<int64_t>(rng_()));
      case 2:
        // Setting the top bit puts the value at 2^63 or above, where only the unsigned type can
        // hold it.
        return Json(static_cast<uint64_t>(rng_() | (uint64_t{1} << 63)));
      case 3:
        return Json(below(2) ? std::numeric_limits<int64_t>::min()
                             : std::numeric_limits<int64_t>::max());
      default:
        return Json(std::numeric_limits<uint64_t>::max());
    }
  }

  // Texts as UTF-8. With `printable`, only characters that Python's repr leaves unchanged plus
  // ASCII controls; otherwise any code point, lone surrogates in their three-byte form, and, with
  // `illFormed`, byte sequences that are not UTF-8.
  std::string text(bool printable, bool illFormed) {
    std::string out;
    // Counts pieces, not bytes or characters: 0 to 11 of them, so empty texts occur. Neighbouring
    // pieces can combine, as when a truncated sequence is followed by a byte that completes it.
    const uint64_t n = below(12);
    for (uint64_t i = 0; i < n; ++i) {
      if (printable) {
        static const char* kPool[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3\xBC",
                                      "\xE2\x82\xAC"};
        // Three in four pieces are any ASCII byte from 0 to 127, including NUL, quotes and
        // backslash.
        if (below(4) == 0)
          out.append(kPool[below(std::size(kPool))]);
        else
          out.push_back(static_cast<char>(below(128)));
        continue;
      }
      // The ill-formed arm is the default one, reachable only when the bound is 8. A new case has
      // to be numbered below it and both bounds raised.
      switch (below(illFormed ? 8 : 7)) {
        case 0:
          out.push_back(static_cast<char>(below(0x20)));
          break;
        case 1:
          // The literal holds five characters before its terminator, so the bound of 5 keeps the
          // terminating NUL out.
          out.push_back("\"\\/'\x7F"[below(5)]);
          break;
        case 2:
          appendUtf8(out, 0x80 + static_cast<uint32_t>(below(0x780)));
          break;
        case 3:
          appendUtf8(out, 0x800 + static_cast<uint32_t>(below(0xF800)));
          break;  // surrogates too
        case 4:
          appendUtf8(out, 0x10000 + static_cast<uint32_t>(below(0x100000)));
          break;
        case 5:
          // U+FFFD to U+FFFF. A genuine U+FFFD must survive as text, though decoders also use it
          // to stand for bad input.
          appendUtf8(out, 0xFFFD + static_cast<uint32_t>(below(3)));
          break;
        case 6:
          out.push_back(static_cast<char>(0x20 + below(0x5F)));
          break;
        default: {
          // Holds truncated, overlong and out-of-range sequences and stray bytes. Appending stops
          // at a NUL, so an entry with a zero byte would be cut short.
          static const char* kIllFormed[] = {"\xFF",         "\xC0\xAF",     "\xE2\x82",
                                             "\xF0\x9F\x98", "\x80",         "\xF4\x90\x80\x80",
                                             "\xE0\x80\x80", "\xF8\x88\x80", "\xC2",
                                             "\xED\xA0"};
          out.append(kIllFormed[below(std::size(kIllFormed))]);
        }
      }
    }
    return out;
  }

  // A nested document of maps, lists and scalars; keys never hold ill-formed bytes, so the key
  // set is the same on both sides.
  Json document(int depth, bool printable) {
    // At depth 0 only the six scalar kinds remain, and each nested call passes depth - 1, which
    // ends the recursion.
    const uint64_t kind = below(depth > 0 ? 9 : 6);
    switch (kind) {
      case 0:
        return Json(nullptr);
      case 1:
        return Json(below(2) == 1);
      case 2:
        return integer();
      case 3:
        return Json(real());
      case 4:
      case 5:
        return Json(text(printable, !printable));
      case 6:
      case 7: {
        Json map = Json::object();
        const uint64_t n = below(6);
        // The value is drawn before its key, because assignment evaluates its right side first. A
        // repeated key overwrites the earlier value, so the map can hold fewer than n members.
        for (uint64_t i = 0; i < n; ++i)
          map[text(printable, false)] = document(depth - 1, printable);
        return map;
      }
      default: {
        Json list = Json::array();
        const uint64_t n = below(6);
        for (uint64_t i = 0; i < n; ++i) list.push_back(document(depth - 1, printable));
        return list;
      }
    }
  }

  // Chooses the length by code point range and doesn't reject surrogates, which text() relies on.
  // For example, 0x20AC becomes E2 82 AC, and 0xD800 becomes ED A0 80.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace zentrik::testing
