"""Graph pieces shared by the networks (batch-norm folded into convolutions)."""
import math

import numpy as np

from .graph import Graph


class Net:
    def __init__(self, name, weights):
        self.g = Graph(name)
        self.w = weights
        self._six = None

    def conv(self, x, cin, cout, k, stride=1, dilation=1, groups=1, act=None, gain=math.sqrt(2.0), stem="conv"):
        g = self.g
        fan_in = cin // groups * k * k
        w = g.const(stem + "_w", self.w.grid((cout, cin // groups, k, k), fan_in, gain))
        b = g.const(stem + "_b", self.w.offsets((cout,), 0.05))
        p = dilation * (k - 1) // 2
        y = g.op("Conv", [x, w, b], stem=stem, kernel_shape=[k, k], strides=[stride, stride],
                 pads=[p, p, p, p], dilations=[dilation, dilation], group=groups)
        return self.act(y, act)

    def act(self, x, act):
        g = self.g
        if act is None:
            return x
        if act == "relu":
            return g.op("Relu", [x])
        if act == "relu6":
            if self._six is None:
                self._six = (g.const("zero", np.array(0, np.float32)), g.const("six", np.array(6, np.float32)))
            return g.op("Clip", [x, *self._six])
        if act == "hswish":
            return g.op("HardSwish", [x])
        if act == "hsigmoid":
            return g.op("HardSigmoid", [x], alpha=1.0 / 6.0, beta=0.5)
        raise ValueError(act)

    def dense(self, x, cin, cout, gain=1.0, stem="fc", bias=True):
        g = self.g
        y = g.op("MatMul", [x, g.const(stem + "_w", self.w.grid((cin, cout), cin, gain))], stem=stem)
        if bias:
            y = g.op("Add", [y, g.const(stem + "_b", self.w.offsets((cout,), 0.05))], stem=stem + "_bias")
        return y


def make_divisible(v, divisor=8):
    new = max(divisor, int(v + divisor / 2) // divisor * divisor)
    if new < 0.9 * v:
        new += divisor
    return new
