"""The checks a GEMM model file must pass when the cuBLASLt backend loads it, in their order."""
import json
import math

SIZES = {"fp16": 2, "bf16": 2, "tf32": 4, "fp8": 1, "a8w8": 1}


class GemmError(Exception):
    pass


def _int32(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise GemmError("gemm: bad shape")
    t = int(v)
    if not -(2**31) <= t < 2**31:
        raise GemmError("gemm: bad shape")
    return t


def check_gemm(data, precision):
    """Returns (header, m, k, layers) or raises GemmError with the loader's text."""
    nl = data.find(b"\n")
    if nl < 0:
        raise GemmError("gemm: no header")
    try:
        header = json.loads(data[:nl].decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        raise GemmError("gemm: bad header")
    shape = header.get("shape") if isinstance(header, dict) else None
    if not isinstance(shape, list) or len(shape) != 3:
        raise GemmError("gemm: bad shape")
    m, k, layers = (_int32(v) for v in shape)
    label = header.get("label")
    if (label if isinstance(label, str) else "") != precision:
        raise GemmError("gemm: label is not " + precision)
    if m < 1 or k < 1 or layers < 1:
        raise GemmError("gemm: bad shape")
    off = header.get("data_offset")
    if isinstance(off, bool) or not isinstance(off, (int, float)) or off < 1:
        raise GemmError("gemm: bad size")
    if int(off) + layers * k * k * SIZES[precision] != len(data):
        raise GemmError("gemm: bad size")
    if precision in ("fp8", "a8w8"):
        for key, count in (("x_scales", layers + 1), ("w_scales", layers)):
            items = header.get(key)
            if not isinstance(items, list) or len(items) != count:
                raise GemmError("gemm: bad " + key)
    return header, m, k, layers
