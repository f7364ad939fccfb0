"""Seeded synthetic weights on coarse binary grids.

Every weight is a small integer times a power of two. Network weights have 8 significant bits,
so they are exact in float16, bfloat16 and 8-bit integers (the reduced-precision variants then
differ from the float model through their activations); the peak chains use 14 bits, which
TF32, float16 and the 8-bit formats must round like real weights. Either way products with them
are exact in float64 (exactmath).
"""
import hashlib
import math

import numpy as np

_Q = 127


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

    def grid(self, shape, fan_in, gain=math.sqrt(2.0), levels=_Q):
        """Weights with standard deviation about gain / sqrt(fan_in), as float32: integers in
        [-levels, levels] times a power of two."""
        q_std = math.sqrt(levels * (levels + 1) / 3.0)
        step = pow2_near(gain / math.sqrt(fan_in) / q_std)
        q = self.ints(shape, -levels, levels)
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
