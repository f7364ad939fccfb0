"""Peak-throughput tests: chains of L dense layers of width K on M rows, each followed by ReLU."""
import numpy as np

from . import gemm
from .graph import Graph
from .weights import Weights
from .workload import Workload

GEMM_PRECISIONS = ("fp16", "bf16", "tf32", "fp8", "a8w8")


class PeakChain(Workload):
    kind = "peak"
    category = "peak"
    scored = False
    output_kind = "dense"
    onnx_precisions = ("fp32", "tf32", "fp16", "a8w8")
    gate = {"min_snr_db": 15.0, "min_token_cosine": 0.98}
    gate_strict = {"min_snr_db": 40.0, "min_token_cosine": 0.9999}
    calibration_samples = 2

    def __init__(self, wid, m, k, layers, tier="standard", gemm_precisions=GEMM_PRECISIONS, eval_n=2):
        self.id = wid
        self.name = "Peak %dx%dx%d" % (m, k, layers)
        self.m, self.k, self.layers = m, k, layers
        self.tier = tier
        self.shape = [m, k, layers]
        self.gemm_precisions = gemm_precisions
        self.eval_n = eval_n
        self.description = "Chain of %d dense layers of width %d on %d rows, ReLU after each" % (layers, k, m)
        self.w = Weights("peak", m, k, layers)
        # 14-bit weights: TF32 (like float16) keeps 11 significant bits and must round them, so
        # a chain run with TF32 math measures well below the agreement of true float32.
        self.weights = [self.w.grid((k, k), k, levels=8191) for _ in range(layers)]
        self.data = Weights("peak-data", m, k, layers)
        self.rows = m

    def graph(self):
        g = Graph(self.id)
        x = g.input("x", np.float32, [self.m, self.k])
        for i, w in enumerate(self.weights):
            x = g.op("MatMul", [x, g.const("w%d" % i, w)], stem="matmul%d" % i)
            x = g.op("Relu", [x], stem="act%d" % i)
        g.output(x, "y", np.float32, [self.m, self.k])
        return g

    def input_rows(self, count):
        """The next count rows of input x: the main input's rows come first, then those of every
        evaluation sample in turn. Values on a 1/128 grid in (-1, 1), exact in every format the
        chains use."""
        return (self.data.ints((count, self.k), -127, 127) / 128.0).astype(np.float32)

    def _gemm_files(self, ctx):
        """(label, x_scales, w_scales) of every GEMM file; fp8 and a8w8 scales from the
        calibration range of every layer's activations."""
        acts = [ctx.ranges["x"]] + [ctx.ranges["act%d" % i] for i in range(self.layers)]
        for label in self.gemm_precisions:
            x_scales = w_scales = None
            if label in ("fp8", "a8w8"):
                top = 448.0 if label == "fp8" else 127.0
                x_scales = [float(np.float32(max(abs(lo), abs(hi)) / top)) for lo, hi in acts]
                w_scales = [float(np.float32(np.max(np.abs(w)) / top)) for w in self.weights]
            yield label, x_scales, w_scales

    def extra_files(self, ctx):
        """GEMM model files with the same weights: (variant entry, the file's bytes in pieces)."""
        out = []
        for label, x_scales, w_scales in self._gemm_files(ctx):
            entry = {
                "format": "cublaslt",
                "precision": label,
                "act": {"fp16": "fp16", "bf16": "bf16", "tf32": "tf32", "fp8": "fp8", "a8w8": "int8"}[label],
                "weights": {"fp16": "fp16", "bf16": "bf16", "tf32": "tf32", "fp8": "fp8", "a8w8": "int8"}[label],
                "quant": {"fp8": "fp8-e4m3 per-layer scales", "a8w8": "int8 per-layer scales"}.get(label),
                "recipe": "gemm chain, %s" % label,
                "file": "%s_%s.gemm" % (self.id, label),
            }
            out.append((entry, gemm.gemm_chunks(label, self.m, self.weights, x_scales, w_scales)))
        return out

    def simulate_extra(self, samples, ctx):
        """Each GEMM file's chain on the evaluation samples, decoded from the file's bytes."""
        import json

        for label, x_scales, w_scales in self._gemm_files(ctx):
            data = gemm.gemm_bytes(label, self.m, self.weights, x_scales, w_scales)
            header = json.loads(data[: data.index(b"\n")])
            m, k, layers = header["shape"]
            ws = gemm.decode_weights(data, label, k, layers, header["data_offset"], header.get("w_scales"))
            del data
            outs = [{"y": gemm.run_chain(s["x"], label, ws, header.get("x_scales"))} for s in samples]
            yield "cublaslt-" + label, outs
