// npMin gives NumPy's answer for lists of signed zeros in every order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arrays/stats.h"
#include "test_support.h"

namespace zentrik {
namespace {

// Every list of 1 to 8 values drawn from {0.0, -0.0, 1.0}, and a few with NaN and infinities:
// up to eight values NumPy's reduction goes element by element on every machine.
std::vector<std::vector<double>> signedZeroLists() {
  const double pick[] = {0.0, -0.0, 1.0};
  std::vector<std::vector<double>> lists;
  for (int n = 1; n <= 8; ++n) {
    int count = 1;
    for (int i = 0; i < n; ++i) count *= 3;
    for (int code = 0; code < count; ++code) {
      std::vector<double> list;
      for (int i = 0, rest = code; i < n; ++i, rest /= 3) list.push_back(pick[rest % 3]);
      lists.push_back(list);
    }
  }
  lists.push_back({-0.0, NAN, 0.0});
  lists.push_back({INFINITY, -0.0, -INFINITY, 0.0});
  return lists;
}

TEST(SignedZeros, NpMinAnswersAsNumPyForEveryOrder) {
  ZK_REQUIRE_PYTHON();
  const std::vector<std::vector<double>> lists = signedZeroLists();
  std::string input, ours;
  for (const auto& list : lists) {
    for (const double v : list) input += std::to_string(std::signbit(v) ? -1 : 1) + ":" +
                                          (std::isnan(v) ? "nan" : std::isinf(v) ? "inf" :
                                           v != 0 ? "1" : "0") + " ";
    input += "\n";
    const double m = npMin(list);
    ours += std::isnan(m) ? "nan\n" : std::string(std::signbit(m) ? "-" : "+") +
                                          (std::isinf(m) ? "inf" : m != 0 ? "1" : "0") + "\n";
  }
  EXPECT_EQ(testing::runPython(
                "import math, sys\n"
                "import numpy as np\n"
                "for line in sys.stdin.read().splitlines():\n"
                "    vals = [math.copysign(float(v), int(s)) for s, v in\n"
                "            (t.split(':') for t in line.split())]\n"
                "    m = np.min(np.array(vals))\n"
                "    print('nan' if math.isnan(m) else ('-' if math.copysign(1, m) < 0 else '+') +\n"
                "          ('inf' if math.isinf(m) else '1' if m else '0'))\n",
                input),
            ours);
}

}  // namespace
}  // namespace zentrik
