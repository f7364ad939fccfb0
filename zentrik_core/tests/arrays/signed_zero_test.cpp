// npMin against NumPy's np.min for values in every order, and npMin's own rule for mixed signed
// zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arrays/stats.h"
#include "test_support.h"

namespace zentrik {
namespace {

// Every list of 1 to 8 values drawn from {0.0, -0.0, 1.0}; every list of 1 to 4 values drawn
// from {0.0, -0.0, 1.0, NaN, inf, -inf}; and lists of 9 to 40 ones with one zero, -inf or NaN
// at each place, so that NumPy's vector loops and their tails see the deciding value everywhere.
std::vector<std::vector<double>> orderedLists() {
  std::vector<std::vector<double>> lists;
  const auto everyList = [&lists](const std::vector<double>& pick, int longest) {
    const int base = static_cast<int>(pick.size());
    for (int n = 1, count = base; n <= longest; ++n, count *= base) {
      for (int code = 0; code < count; ++code) {
        std::vector<double> list;
        for (int i = 0, rest = code; i < n; ++i, rest /= base) list.push_back(pick[rest % base]);
        lists.push_back(list);
      }
    }
  };
  everyList({0.0, -0.0, 1.0}, 8);
  everyList({0.0, -0.0, 1.0, NAN, INFINITY, -INFINITY}, 4);
  for (int n = 9; n <= 40; ++n) {
    for (const double odd : {-0.0, double(-INFINITY), double(NAN)}) {
      for (int at = 0; at < n; ++at) {
        std::vector<double> list(static_cast<std::size_t>(n), 1.0);
        list[static_cast<std::size_t>(at)] = odd;
        lists.push_back(list);
      }
    }
  }
  return lists;
}

// Which zero np.min returns when a list holds both 0.0 and -0.0 and no smaller value depends on
// the width of the machine's vector loop: with 8 double lanes (AVX-512) lists of up to eight
// values go element by element, with 4 (AVX2) or 2 (SSE) the vector loop already runs on them
// and another zero can win. Only the value is compared there; everything else, sign included,
// answers the same on every machine.
TEST(SignedZeros, NpMinAnswersAsNumPyForEveryOrder) {
  ZK_REQUIRE_PYTHON();
  const std::vector<std::vector<double>> lists = orderedLists();
  std::string input, ours;
  for (const auto& list : lists) {
    bool positiveZero = false, negativeZero = false;
    for (const double v : list) {
      input += std::to_string(std::signbit(v) ? -1 : 1) + ":" +
               (std::isnan(v)   ? "nan"
                : std::isinf(v) ? "inf"
                : v != 0        ? "1"
                                : "0") +
               " ";
      if (v == 0) (std::signbit(v) ? negativeZero : positiveZero) = true;
    }
    input += "\n";
    const double m = npMin(list);
    const std::string sign = positiveZero && negativeZero && m == 0 ? "?"
                             : std::signbit(m)                      ? "-"
                                                                    : "+";
    ours += std::isnan(m) ? "nan\n" : sign + (std::isinf(m) ? "inf" : m != 0 ? "1" : "0") + "\n";
  }
  EXPECT_EQ(testing::runPython("import math, sys\n"
                               "import numpy as np\n"
                               "for line in sys.stdin.read().splitlines():\n"
                               "    vals = [math.copysign(float(v), int(s)) for s, v in\n"
                               "            (t.split(':') for t in line.split())]\n"
                               "    zeros = {math.copysign(1, v) for v in vals if v == 0}\n"
                               "    m = np.min(np.array(vals))\n"
                               "    sign = '?' if len(zeros) == 2 and m == 0 else \\\n"
                               "        '-' if math.copysign(1, m) < 0 else '+'\n"
                               "    print('nan' if math.isnan(m) else sign +\n"
                               "          ('inf' if math.isinf(m) else '1' if m else '0'))\n",
                               input),
            ours);
}

// Of equal values npMin keeps the later one, the rule of NumPy's element-by-element loop, so its
// answer for mixed signed zeros is the same on every machine. Latency times never hold -0.0 (they
// are differences of integer clock readings), so no statistic depends on this choice.
TEST(SignedZeros, NpMinKeepsTheLaterOfEqualZeros) {
  struct Case {
    std::vector<double> values;
    bool negative;
  };
  const Case cases[] = {
      {{0.0, -0.0}, true},
      {{-0.0, 0.0}, false},
      {{-0.0, 1.0, 0.0, 1.0}, false},
      {{0.0, 1.0, -0.0, 1.0, 1.0}, true},
      {{1.0, -0.0, 0.0, -0.0, 0.0, 1.0, 1.0, 1.0, 1.0}, false},
      {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -0.0},
       true},
  };
  for (const Case& c : cases) {
    const double m = npMin(c.values);
    EXPECT_EQ(m, 0.0);
    EXPECT_EQ(std::signbit(m), c.negative) << ::testing::PrintToString(c.values);
  }
}

}  // namespace
}  // namespace zentrik
