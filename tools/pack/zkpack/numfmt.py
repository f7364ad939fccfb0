"""Element formats of the GEMM model files, rounded as the GPU stores them."""
import numpy as np


def float_to_fp8_e4m3(v):
    """FP8 E4M3 bytes of float32 values: round to nearest even, saturate at 448, NaN -> 0xFF."""
    v = np.asarray(v, np.float32).astype(np.float64)
    sign = np.where(np.signbit(v), 0x80, 0).astype(np.int64)
    a = np.abs(v)
    f, e = np.frexp(a)
    x = e + 6
    normal = x > 0
    t = np.where(normal, (2 * f - 1) * 8, a * 512.0)
    x = np.where(normal, x, 0)
    r = np.floor(t)
    frac = t - r
    r = r + ((frac > 0.5) | ((frac == 0.5) & (r % 2 == 1)))
    code = np.minimum(r.astype(np.int64) + 8 * x, 126)
    code = np.where(a == 0, 0, code)
    code = np.where(a >= 448, 0x7E, code)
    out = sign | code
    out = np.where(np.isnan(v), 0xFF, out)
    return out.astype(np.uint8)


def fp8_e4m3_to_float(b):
    b = np.asarray(b, np.uint8).astype(np.int64)
    m = b & 7
    x = (b >> 3) & 15
    val = np.where(x == 0, m * 2.0**-9, (8 + m) * np.ldexp(1.0, x - 10))
    return np.where(b & 0x80, -val, val)


def round_bf16(v):
    """float32 values rounded to bfloat16 (nearest even), returned as uint16 words."""
    bits = np.asarray(v, np.float32).view(np.uint32).astype(np.uint64)
    upper = bits >> 16
    lower = bits & 0xFFFF
    up = (lower > 0x8000) | ((lower == 0x8000) & (upper & 1 == 1))
    special = (bits & 0x7F800000) == 0x7F800000
    upper = np.where(special, upper, upper + up)
    return upper.astype(np.uint16)


def bf16_to_float(w):
    return (np.asarray(w, np.uint16).astype(np.uint32) << 16).view(np.float32)


def round_tf32(v):
    bits = np.asarray(v, np.float32).view(np.uint32).astype(np.uint64)
    special = (bits & 0x7F800000) == 0x7F800000
    rounded = ((bits + 0xFFF + ((bits >> 13) & 1)) & ~np.uint64(0x1FFF)) & 0xFFFFFFFF
    return np.where(special, bits, rounded).astype(np.uint32).view(np.float32)
