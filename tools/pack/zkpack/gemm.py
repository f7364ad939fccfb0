"""GEMM model files: the chains of dense layers that the cuBLASLt backend runs.

Layout: one JSON header line {"shape": [M, K, L], "label", "data_offset", and for fp8 and a8w8
"x_scales" (L+1) and "w_scales" (L)}, padded with blanks so that the weights start on a 64-byte
boundary, then L row-major K x K blocks (input feature major) in the label's element format.
"""
import json

import numpy as np

from .numfmt import float_to_fp8_e4m3, fp8_e4m3_to_float, round_bf16

ELEMENT_SIZE = {"fp16": 2, "bf16": 2, "tf32": 4, "fp8": 1, "a8w8": 1}
_ALIGN = 64


def encode_block(w, label, w_scale=None):
    w32 = np.asarray(w, np.float32)
    if label == "fp16":
        return w32.astype("<f2").tobytes()
    if label == "bf16":
        return round_bf16(w32).astype("<u2").tobytes()
    if label == "tf32":
        return w32.astype("<f4").tobytes()
    if label == "fp8":
        return float_to_fp8_e4m3(w32 / np.float32(w_scale)).tobytes()
    if label == "a8w8":
        q = np.clip(np.rint(w32 / np.float32(w_scale)), -127, 127)
        return q.astype(np.int8).tobytes()
    raise ValueError(label)


def gemm_bytes(label, m, weights, x_scales=None, w_scales=None):
    return b"".join(gemm_chunks(label, m, weights, x_scales, w_scales))


# Weight rows encoded at a time: the encoders work on float64 and int64 copies of their input.
_ROWS = 256


def gemm_chunks(label, m, weights, x_scales=None, w_scales=None):
    """The bytes of a GEMM file in pieces: the header, then every block a few rows at a time."""
    k = weights[0].shape[0]
    layers = len(weights)
    header = {"shape": [m, k, layers], "label": label, "data_offset": 0}
    if label in ("fp8", "a8w8"):
        header["x_scales"] = x_scales
        header["w_scales"] = w_scales
    text = json.dumps(header)
    # data_offset counts its own digits: settle it, then pad the line to the boundary.
    offset = 0
    for _ in range(4):
        header["data_offset"] = offset
        text = json.dumps(header)
        offset = -(-(len(text.encode()) + 1) // _ALIGN) * _ALIGN
    header["data_offset"] = offset
    text = json.dumps(header).encode()
    head = text + b" " * (offset - len(text) - 1) + b"\n"
    assert len(head) == offset
    yield head
    for i, w in enumerate(weights):
        scale = None if w_scales is None else w_scales[i]
        for r in range(0, w.shape[0], _ROWS):
            yield encode_block(w[r : r + _ROWS], label, scale)


def decode_weights(data, label, k, layers, data_offset, w_scales=None):
    """The layer matrices a GEMM file stands for, as float64 (the scales applied)."""
    e = ELEMENT_SIZE[label]
    out = []
    for i in range(layers):
        raw = data[data_offset + i * k * k * e : data_offset + (i + 1) * k * k * e]
        if label == "fp16":
            w = np.frombuffer(raw, "<f2").astype(np.float64)
        elif label == "bf16":
            w = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32).astype(np.float64)
        elif label == "tf32":
            w = np.frombuffer(raw, "<f4").astype(np.float64)
        elif label == "fp8":
            w = fp8_e4m3_to_float(np.frombuffer(raw, np.uint8)) * np.float32(w_scales[i])
        else:
            w = np.frombuffer(raw, np.int8).astype(np.float64) * np.float32(w_scales[i])
        out.append(w.reshape(k, k))
    return out


def _store(v, label, scale=None, last=False):
    """Activation values rounded to what the device keeps between layers."""
    if label == "fp16":
        return v.astype(np.float32).astype(np.float16).astype(np.float64)
    if label == "bf16":
        from .numfmt import bf16_to_float

        return bf16_to_float(round_bf16(v.astype(np.float32))).astype(np.float64)
    if label == "tf32":
        from .numfmt import round_tf32

        v32 = v.astype(np.float32)
        return (v32 if last else round_tf32(v32)).astype(np.float64)
    if label == "fp8":
        return fp8_e4m3_to_float(float_to_fp8_e4m3(v / scale)) * scale
    return np.clip(np.rint(v / scale), -128, 127) * scale


def run_chain(x, label, weights, x_scales=None):
    """What the chain of a GEMM file computes for input x, in the device's storage formats."""
    s = None if x_scales is None else [np.float64(np.float32(v)) for v in x_scales]
    if label == "fp8":
        cur = fp8_e4m3_to_float(float_to_fp8_e4m3(np.float32(x) * np.float32(1.0 / np.float32(s[0])))) * s[0]
    elif label == "a8w8":
        cur = np.clip(np.rint(np.float32(x) * np.float32(1.0 / np.float32(s[0]))), -127, 127) * s[0]
    elif label == "tf32":
        from .numfmt import round_tf32

        cur = round_tf32(np.float32(x)).astype(np.float64)
        weights = [round_tf32(np.float32(w)).astype(np.float64) for w in weights]
    else:
        cur = _store(np.asarray(x, np.float64), label)
    for i, w in enumerate(weights):
        acc = np.maximum(np.matmul(cur.astype(np.float32), w.astype(np.float32)).astype(np.float64), 0.0)
        cur = _store(acc, label, None if s is None else s[i + 1], last=i == len(weights) - 1)
    return cur
