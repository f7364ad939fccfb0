"""Float64 arithmetic whose results do not depend on the machine.

References are digested into the manifest, so the same generator must write the same bytes on
every machine. BLAS libraries sum in their own order and NumPy picks exp/log kernels by CPU
feature, so neither is used directly for reference values. Instead:

* matrix products are split into integer-valued slices whose products and sums are exact in
  float64 whatever the summation order (any BLAS then gives the same bits), and the slice
  products are added in a fixed order;
* exp, erf, sin and cos are evaluated with +, -, *, / and ldexp only, which are correctly
  rounded everywhere.
"""
import math

import numpy as np

_MANTISSA = 53


def _split(x, bits, axis, max_slices, min_slices=1):
    """Slices of x along the contraction axis: x ~= sum(q_s * f_s), |q_s| <= 2**bits.

    Every slice holds integers; its factor f_s, a power of two, is shared by one row (axis=-1)
    or one column (axis=-2) so that a dot product of a row and a column is a sum of integers
    on one grid. Multiplying by powers of two is exact, so the split loses nothing. It stops
    once nothing is left, but not before min_slices.
    """
    rest = x
    amax = np.max(np.abs(x), axis=axis, keepdims=True)
    _, top = np.frexp(amax)  # amax < 2**top
    top = np.where(amax > 0, top, 0).astype(np.int64)
    slices = []
    for s in range(max_slices):
        shift = (s + 1) * bits - top  # q = x * 2**shift
        up, down = np.ldexp(1.0, shift), np.ldexp(1.0, -shift)
        q = np.rint(rest * up)
        slices.append((q, down))
        rest = rest - q * down
        if s + 1 >= min_slices and not np.any(rest):
            break
    return slices


def split_tensor(x, k):
    """Integer slices of a whole tensor on one grid (a power of two for all its elements), for
    products with weights on a grid of at most 8 bits summed over k terms."""
    bits = _MANTISSA - 1 - _guard(k) - 8
    amax = np.max(np.abs(x)) if x.size else 0.0
    top = int(np.frexp(amax)[1]) if amax > 0 else 0
    rest, slices = x, []
    for s in range(2):
        shift = (s + 1) * bits - top
        q = np.rint(rest * math.ldexp(1.0, shift))
        f = math.ldexp(1.0, -shift)
        slices.append((q, f))
        rest = rest - q * f
        if not np.any(rest):
            break
    return slices


def weight_grid(b):
    """(integers, per-column factors) of a weight matrix on a grid of at most 8 bits."""
    (q, f), = _split(b, 8, -2, 1)
    if not np.array_equal(q * f, b):
        raise ValueError("weights are not on an 8-bit grid")
    return q, f


def _guard(k):
    return max(1, math.ceil(math.log2(max(k, 2)))) + 1


def grid_bits(b, axis=-2):
    """Significant bits that b needs per column (axis=-2), or None when above 16."""
    for bits in (8, 12, 16):
        q, f = _split(b, bits, axis, 1)[0]
        if np.array_equal(q * f, b):
            return bits
    return None


# Elements of a weight matrix promoted to float64 at a time by matmul_weights (8 MiB).
WEIGHT_BLOCK = 1 << 20


def column_blocks(b, block=None):
    """(start, stop) of the column blocks of b that hold about block elements each."""
    n = b.shape[-1]
    step = max(1, (block or WEIGHT_BLOCK) // max(1, int(np.prod(b.shape[:-1]))))
    return [(j, min(n, j + step)) for j in range(0, n, step)]


def weight_bits(b, block=None):
    """grid_bits of a weight matrix, worked out a block of columns at a time (the grids are per
    column, so the whole needs the most that any block needs)."""
    need = 0
    for j0, j1 in column_blocks(b, block):
        bits = grid_bits(np.asarray(b[..., j0:j1], np.float64))
        if bits is None:
            return None
        need = max(need, bits)
    return need


class WeightGrid:
    """The one-slice split of a weight matrix on a grid of bits per column, kept as its per-column
    powers of two: the integers of a block of columns are then its values times up, exactly (the
    values lie on the grid), which is what _split computes with a dozen passes over them."""

    def __init__(self, b, bits, block=None):
        self.bits = bits
        # |b| and its maximum are exact in b's own type; a block of columns at a time.
        amax = np.concatenate([np.max(np.abs(b[..., j0:j1]), axis=-2, keepdims=True)
                               for j0, j1 in column_blocks(b, block)], axis=-1).astype(np.float64)
        _, top = np.frexp(amax)
        top = np.where(amax > 0, top, 0).astype(np.int64)
        self.up, self.down = np.ldexp(1.0, bits - top), np.ldexp(1.0, top - bits)

    def ints(self, b, j0, j1):
        """(integers, factors) of columns j0:j1 of b."""
        return np.asarray(b[..., j0:j1], np.float64) * self.up[..., j0:j1], self.down[..., j0:j1]


def weight_grid_of(b, block=None):
    """The WeightGrid of weights b, or None when they need more than 16 bits per column."""
    bits = weight_bits(b, block)
    return None if bits is None else WeightGrid(b, bits, block)


def matmul_weights(a, b, grid, block=None):
    """matmul(a, b, grid.bits) for weights b (float32 or float64) on their WeightGrid, promoted to
    float64 a block of columns at a time. Every output column is computed from its own weight
    column exactly as the whole product computes it, so the values are the same."""
    a = np.asarray(a, np.float64)
    guard = _guard(a.shape[-1])
    a_bits = _MANTISSA - 1 - guard - grid.bits
    sa = _split(a, a_bits, -1, 2 if a_bits >= 30 else 3)
    out = None
    for j0, j1 in column_blocks(b, block):
        qb, fb = grid.ints(b, j0, j1)
        total = _sum_of_products(((qa, fa), (qb, fb)) for qa, fa in sa)
        if out is None:
            out = np.empty(total.shape[:-1] + (b.shape[-1],), np.float64)
        out[..., j0:j1] = total
    return out


# Elements of a that matmul splits at a time when a and b have leading (batch) axes: the
# products of attention split tensors of a few dozen MiB into several slices each.
MATMUL_BLOCK = 1 << 19


def matmul(a, b, b_bits=None):
    """a @ b in float64, identical on every machine.

    b_bits: significant bits per column of b when b is known to lie on a coarse grid (weights).
    Stacks of matrices are multiplied a group of them at a time, each group split into as many
    slices as the whole needs, so the values are those of the whole product.
    """
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    if b_bits is None:
        b_bits = grid_bits(b)
    batch = np.broadcast_shapes(a.shape[:-2], b.shape[:-2])
    count = int(np.prod(batch)) if batch else 1
    if a.ndim < 3 or b.ndim < 3 or count < 2 or a.size <= MATMUL_BLOCK:
        return _matmul(a, b, b_bits)[0]
    a3 = np.broadcast_to(a, batch + a.shape[-2:]).reshape((count,) + a.shape[-2:])
    b3 = np.broadcast_to(b, batch + b.shape[-2:]).reshape((count,) + b.shape[-2:])
    step = max(1, MATMUL_BLOCK // (a.shape[-2] * a.shape[-1]))
    out = np.empty((count, a.shape[-2], b.shape[-1]), np.float64)
    groups = [(i, min(count, i + step)) for i in range(0, count, step)]
    slices = {}
    for i, j in groups:
        out[i:j], slices[i, j] = _matmul(a3[i:j], b3[i:j], b_bits)
    # The whole stops splitting a (or b) when no group has anything left: a group that stopped
    # earlier is computed again with as many slices as the others.
    most = tuple(max(n[k] for n in slices.values()) for k in (0, 1))
    for (i, j), n in slices.items():
        if n != most:
            out[i:j] = _matmul(a3[i:j], b3[i:j], b_bits, most)[0]
    return out.reshape(batch + out.shape[-2:])


def _matmul(a, b, b_bits, slices=(1, 1)):
    """(a @ b, (slices of a, slices of b)); at least the given slices of each."""
    k = a.shape[-1]
    guard = _guard(k)
    if b_bits is not None:
        a_bits = _MANTISSA - 1 - guard - b_bits
        sa = _split(a, a_bits, -1, 2 if a_bits >= 30 else 3, slices[0])
        sb = _split(b, b_bits, -2, 1, slices[1])
        pairs = [(i, 0) for i in range(len(sa))]
    else:
        bits = (_MANTISSA - 1 - guard) // 2
        sa = _split(a, bits, -1, 3, slices[0])
        sb = _split(b, bits, -2, 3, slices[1])
        pairs = [(i, j) for i in range(len(sa)) for j in range(len(sb)) if i + j <= 2]
        pairs.sort(key=lambda p: (p[0] + p[1], p[0]))
    return _sum_of_products((sa[i], sb[j]) for i, j in pairs), (len(sa), len(sb))


def _sum_of_products(terms):
    """The sum, in order, of (qa @ qb) * fa * fb over the terms ((qa, fa), (qb, fb)); each
    product is scaled in place, which gives the values of the expression."""
    total = None
    for (qa, fa), (qb, fb) in terms:
        prod = np.matmul(qa, qb)
        prod *= fa
        prod *= fb
        if total is None:
            total = prod
        else:
            total += prod
    return total


# Elements that the functions below evaluate at a time: each works through a few dozen
# temporaries, which then stay small whatever the size of the whole.
_CHUNK = 1 << 16


def _elementwise(f):
    """f applied a chunk of elements at a time (every element's value is computed on its own,
    so the values are those of the whole at once)."""

    def apply(x):
        x = np.asarray(x, np.float64)
        if x.size <= _CHUNK:
            return f(x)
        flat = np.ascontiguousarray(x).reshape(-1)
        out = np.empty_like(flat)
        for i in range(0, flat.size, _CHUNK):
            out[i : i + _CHUNK] = f(flat[i : i + _CHUNK])
        return out.reshape(x.shape)

    apply.__name__, apply.__doc__ = f.__name__, f.__doc__
    return apply


_INV_LN2 = 1.44269504088896338700e00
_LN2_HI = 6.93147180369123816490e-01
_LN2_LO = 1.90821492927058770002e-10
_EXP_COEF = [1.0 / math.factorial(n) for n in range(15)]


@_elementwise
def exp(x):
    x = np.asarray(x, np.float64)
    xc = np.clip(x, -746.0, 710.0)
    k = np.rint(xc * _INV_LN2)
    r = (xc - k * _LN2_HI) - k * _LN2_LO
    p = np.full_like(r, _EXP_COEF[14])
    for c in reversed(_EXP_COEF[:14]):
        p = p * r + c
    out = np.ldexp(p, k.astype(np.int64))
    return np.where(np.isnan(x), x, out)


@_elementwise
def sigmoid(x):
    return 1.0 / (1.0 + exp(-np.asarray(x, np.float64)))


_TWO_OVER_SQRT_PI = 1.1283791670955126


@_elementwise
def erf(x):
    """erf to about 1e-13 absolute: Taylor series below 4, asymptotic erfc above."""
    x = np.asarray(x, np.float64)
    ax = np.abs(x)
    small = np.minimum(ax, 4.0)
    z2 = small * small
    term = small.copy()
    acc = small.copy()
    for n in range(1, 90):
        term = term * (-z2) / n
        acc = acc + term / (2 * n + 1)
    near = acc * _TWO_OVER_SQRT_PI
    big = np.maximum(ax, 4.0)
    inv = 1.0 / (2.0 * big * big)
    series = np.ones_like(big)
    t = np.ones_like(big)
    for n in range(1, 12):
        t = t * (-(2 * n - 1)) * inv
        series = series + t
    far = 1.0 - exp(-big * big) / (big * 1.7724538509055159) * series
    out = np.where(ax < 4.0, near, far)
    return np.where(x < 0, -out, out)


_TWO_PI_HI = 6.28318530717958623200e00
_TWO_PI_LO = 2.44929359829470635445e-16
_SIN_COEF = [(-1.0) ** n / math.factorial(2 * n + 1) for n in range(18)]
_COS_COEF = [(-1.0) ** n / math.factorial(2 * n) for n in range(18)]


def _reduce(a):
    n = np.rint(a / _TWO_PI_HI)
    return (a - n * _TWO_PI_HI) - n * _TWO_PI_LO


@_elementwise
def sin(a):
    r = _reduce(np.asarray(a, np.float64))
    r2 = r * r
    p = np.full_like(r, _SIN_COEF[-1])
    for c in reversed(_SIN_COEF[:-1]):
        p = p * r2 + c
    return p * r


@_elementwise
def cos(a):
    r = _reduce(np.asarray(a, np.float64))
    r2 = r * r
    p = np.full_like(r, _COS_COEF[-1])
    for c in reversed(_COS_COEF[:-1]):
        p = p * r2 + c
    return p
