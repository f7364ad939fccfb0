"""Seeded synthetic weights on coarse binary grids.

Every weight is a small integer times a power of two, so that it is exact in float16, bfloat16
and 8-bit integer formats (the reduced-precision variants then differ from the float model only
through their activations) and so that products with it are exact in float64 (exactmath).
"""
import hashlib
import math

import numpy as np

_Q = 127
_Q_STD = math.sqrt(_Q * (_Q + 1) / 3.0)  # standard deviation of integers uniform in [-127, 127]


def seed_for(*parts):
    digest = hashlib.sha256("/".join(str(p) for p in parts).encode()).digest()
    return int.from_bytes(digest[:8], "little")


def pow2_near(v):
    """The power of two nearest to v (on a log scale)."""
    m, e = math.frexp(v)
    return math.ldexp(1.0, e if m >= 0.7071067811865476 else e - 1)


class Weights:
    def __init__(self, *seed_parts):
        self.rng = np.random.Generator(np.random.PCG64(seed_for(*seed_parts)))
        self.count = 0

    def ints(self, shape, lo, hi):
        return self.rng.integers(lo, hi + 1, size=shape, dtype=np.int64)

    def grid(self, shape, fan_in, gain=math.sqrt(2.0)):
        """Weights with standard deviation about gain / sqrt(fan_in), as float32."""
        step = pow2_near(gain / math.sqrt(fan_in) / _Q_STD)
        q = self.ints(shape, -_Q, _Q)
        self.count += q.size
        return (q * step).astype(np.float32)

    def offsets(self, shape, amplitude):
        """Small values in [-amplitude, amplitude] on a 1/128 grid of amplitude (biases)."""
        step = pow2_near(amplitude / 128.0)
        q = self.ints(shape, -128, 128)
        self.count += q.size
        return (q * step).astype(np.float32)

    def gains(self, shape, spread=0.25):
        """Scale factors near 1 (normalisation gains), 1 + k/256 for |k| <= 256 * spread."""
        k = int(256 * spread)
        q = self.ints(shape, -k, k)
        self.count += q.size
        return (1.0 + q / 256.0).astype(np.float32)
