#!/usr/bin/python3
"""Checks a generated small workload pack (ZENTRIK_PACK_DIR) and the recorded full manifest."""
import hashlib
import io
import json
import os
import sys
import unittest
import zipfile

import numpy as np
import onnx
from onnx import numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from gemm_check import GemmError, check_gemm  # noqa: E402
from zkpack import gemm, pack  # noqa: E402
from zkpack.evaluate import Evaluator  # noqa: E402
from zkpack.workload import eval_samples  # noqa: E402

PACK = os.environ.get("ZENTRIK_PACK_DIR", "")
FULL_MANIFEST = os.path.join(os.path.dirname(HERE), "full-manifest.json")

# Formats and precisions this platform's bundle offers.
PLATFORM_FORMATS = {"onnx": {"fp32", "tf32", "fp16", "a8w8", "w8", "w4"},
                    "cublaslt": {"fp16", "bf16", "tf32", "fp8", "a8w8"}}
ONNX_PEAK = ["onnx-fp32", "onnx-tf32", "onnx-fp16", "onnx-a8w8"]
GEMM_ALL = ["cublaslt-fp16", "cublaslt-bf16", "cublaslt-tf32", "cublaslt-fp8", "cublaslt-a8w8"]
# workload: kind, tier, scored, on demand, output kind, variant tags in manifest order
EXPECTED = {
    "peak_2048x2048x4": ("peak", "standard", False, False, "dense", ONNX_PEAK + GEMM_ALL),
    "peak_512x2048x8": ("peak", "standard", False, False, "dense", ONNX_PEAK + [t for t in GEMM_ALL if "fp8" not in t]),
    "peak_8192x4096x4": ("peak", "large", False, False, "dense", ONNX_PEAK + GEMM_ALL),
    "mobilenet_v3": ("network", "standard", True, False, "logits", ["onnx-fp32", "onnx-fp16"]),
    "resnet50": ("network", "standard", True, False, "logits", ["onnx-fp32", "onnx-fp16", "onnx-a8w8"]),
    "deeplabv3": ("network", "standard", True, False, "dense", ["onnx-fp32", "onnx-fp16"]),
    "granite_30m": ("network", "standard", True, False, "lm_logits", ["onnx-fp32", "onnx-fp16", "onnx-a8w8"]),
    "granite_125m": ("network", "standard", False, True, "lm_logits", ["onnx-fp32", "onnx-fp16", "onnx-w8", "onnx-w4"]),
    "llm_prefill": ("network", "standard", False, True, "lm_logits", ["onnx-fp16", "onnx-w8", "onnx-w4"]),
    "llm_decode": ("network", "standard", False, True, "lm_logits", ["onnx-fp16", "onnx-w8", "onnx-w4"]),
    "bert_base": ("network", "standard", False, True, "dense", ["onnx-fp32", "onnx-fp16"]),
}
FULL_PEAK_SHAPES = {"peak_2048x2048x4": [2048, 2048, 4], "peak_512x2048x8": [512, 2048, 8],
                    "peak_8192x4096x4": [8192, 4096, 4]}
# Ops the ONNX Runtime CPU provider runs at opset 17.
ORT_CPU_OPS = {"MatMul", "Add", "Sub", "Mul", "Div", "Neg", "Relu", "Clip", "Sigmoid", "HardSigmoid", "HardSwish",
               "Conv", "MaxPool", "GlobalAveragePool", "Flatten", "Reshape", "Transpose", "Concat", "Split", "Gather",
               "Unsqueeze", "Expand", "Softmax", "ReduceMean", "Sqrt", "Reciprocal", "Erf", "Cast", "Identity",
               "LayerNormalization", "Resize", "QuantizeLinear", "DequantizeLinear"}
NP_TYPES = {1: np.float32, 10: np.float16, 7: np.int64}
WEIGHT_SNR = {"fp16": 60.0, "bf16": 40.0, "fp8": 25.0, "a8w8": 35.0}


def snr_db(ref, out):
    ref = np.asarray(ref, np.float64).ravel()
    d = np.linalg.norm(np.asarray(out, np.float64).ravel() - ref)
    return 200.0 if d == 0 else 20 * np.log10(np.linalg.norm(ref) / d)


_CATALOG = {}


def small_workload(wid):
    from zkpack.catalog import catalog

    if not _CATALOG:
        _CATALOG.update((w.id, w) for w in catalog("small"))
    return _CATALOG[wid]


def load_npz(path):
    with np.load(path, allow_pickle=False) as z:
        return {k: z[k] for k in z.files}


class SmallPack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The build always generates the small pack: without it the build is broken, so the class
        # fails instead of skipping.
        if not (PACK and os.path.isfile(os.path.join(PACK, "manifest.json"))):
            raise AssertionError("ZENTRIK_PACK_DIR names no generated pack: " + repr(PACK))
        with open(os.path.join(PACK, "manifest.json"), "rb") as f:
            cls.raw = f.read()
        cls.manifest = json.loads(cls.raw)
        cls.workloads = {w["id"]: w for w in cls.manifest["workloads"]}
        cls.models = {}

    def path(self, rel):
        return os.path.join(PACK, rel)

    def model(self, rel):
        if rel not in self.models:
            self.models[rel] = onnx.load(self.path(rel))
        return self.models[rel]

    def test_manifest_is_python_json_with_the_suite_identity(self):
        m = self.manifest
        self.assertEqual(self.raw, (json.dumps(m, indent=2) + "\n").encode())
        self.assertEqual((m["suite"], m["suite_version"]), ("zentrik", "3.3.0"))
        self.assertIsInstance(m["peak_version"], str)
        self.assertTrue(all(isinstance(v, str) for v in m["exporters"].values()))

    def test_workloads_kinds_and_variants_per_platform(self):
        self.assertEqual(list(self.workloads), list(EXPECTED))
        ids = set()
        for wid, (kind, tier, scored, on_demand, output_kind, tags) in EXPECTED.items():
            w = self.workloads[wid]
            with self.subTest(workload=wid):
                self.assertEqual((w["kind"], w["tier"], w["scored"], w.get("download") == "on-demand", w["output_kind"]),
                                 (kind, tier, scored, on_demand, output_kind))
                self.assertEqual(["%s-%s" % (v["format"], v["precision"]) for v in w["variants"]], tags)
                self.assertIsInstance(w["flops"], int)
                self.assertGreater(w["flops"], 0)
                self.assertTrue(isinstance(w["gate"], dict) and w["gate"])
                if scored:
                    self.assertIn("eval", w, "a scored workload needs an evaluation set")
                if kind == "peak":
                    m, k, layers = w["shape"]
                    self.assertEqual(w["flops"], 2 * m * k * k * layers)
                for v in w["variants"]:
                    self.assertIn(v["precision"], PLATFORM_FORMATS[v["format"]])
                    self.assertNotIn(v["id"], ids)
                    ids.add(v["id"])
                    self.assertTrue(v["path"].startswith(wid + "/"))
                    self.assertIs(v["validated"], True)
                    self.assertEqual(v["division"], "standard")
        for wid in ("granite_30m", "granite_125m", "llm_prefill", "llm_decode"):
            w = self.workloads[wid]
            tokens = load_npz(self.path(w["inputs"]))["input_ids"].shape[1]
            self.assertEqual(w["tokens_per_inference"], tokens)
        self.assertEqual(self.workloads["llm_decode"]["tokens_per_inference"], 1)
        self.assertGreater(self.workloads["llm_decode"]["kv_len"], 1)

    def listed_files(self):
        for w in self.manifest["workloads"]:
            yield w["inputs"], w["inputs_sha256"], None
            yield w["reference"], w["reference_sha256"], None
            if "eval" in w:
                yield w["eval"]["inputs"], w["eval"]["sha256"]["inputs"], None
                yield w["eval"]["reference"], w["eval"]["sha256"]["reference"], None
            for v in w["variants"]:
                yield v["path"], v["sha256"], v["bytes"]

    def test_every_file_is_listed_with_its_digest_and_size(self):
        listed = {}
        for rel, sha, size in self.listed_files():
            with open(self.path(rel), "rb") as f:
                data = f.read()
            self.assertEqual(hashlib.sha256(data).hexdigest(), sha, rel)
            if size is not None:
                self.assertEqual(len(data), size, rel)
            listed[rel] = sha
        on_disk = {os.path.relpath(os.path.join(d, f), PACK) for d, _, fs in os.walk(PACK) for f in fs}
        self.assertEqual(on_disk - {"manifest.json"}, set(listed))
        # Each file is its own download, except the inputs the two Granite models share.
        shared = ["granite_125m/inputs.npz", "granite_125m/eval_inputs.npz"]
        for rel in shared:
            self.assertEqual(listed[rel], listed[rel.replace("granite_125m", "granite_30m")])
        digests = [s for r, s in listed.items() if r not in shared]
        self.assertEqual(len(digests), len(set(digests)))

    def test_npz_arrays_match_the_models(self):
        for wid, w in self.workloads.items():
            with self.subTest(workload=wid):
                model = self.model(w["variants"][0]["path"])
                inputs = load_npz(self.path(w["inputs"]))
                decl = {i.name: i.type.tensor_type for i in model.graph.input}
                self.assertEqual(list(inputs), w["variants"][0]["inputs"])
                for name, a in inputs.items():
                    t = decl[name]
                    self.assertEqual(list(a.shape), [d.dim_value for d in t.shape.dim], name)
                    want = NP_TYPES[t.elem_type]
                    self.assertEqual(a.dtype, np.float32 if want == np.float16 else want, name)
                ref = load_npz(self.path(w["reference"]))
                outs = {o.name: o.type.tensor_type for o in model.graph.output}
                self.assertEqual(list(ref), list(outs))
                for name, a in ref.items():
                    self.assertEqual(a.dtype, np.float32)
                    self.assertEqual(list(a.shape), [d.dim_value for d in outs[name].shape.dim])
                if "eval" not in w:
                    continue
                n = w["eval"]["n"]
                ev_in = load_npz(self.path(w["eval"]["inputs"]))
                ev_ref = load_npz(self.path(w["eval"]["reference"]))
                self.assertTrue(all(a.shape[0] == n for a in list(ev_in.values()) + list(ev_ref.values())))
                self.assertEqual([k for k in ev_ref if "__" not in k][0], list(outs)[0])
                samples = eval_samples(list(ev_in.items()), w["eval"].get("preprocess"), list(inputs.items()), n)
                for name, a in samples[0].items():
                    self.assertEqual((a.shape, a.dtype), (inputs[name].shape, inputs[name].dtype), name)
                if w["eval"].get("preprocess"):
                    self.assertEqual(ev_in["input"].dtype, np.uint8)
                    self.assertEqual(ev_in["input"].ndim, 4)
        seg = load_npz(self.path(self.workloads["deeplabv3"]["eval"]["reference"]))
        self.assertEqual((seg["logits"].dtype, seg["logits"].ndim), (np.uint8, 3))
        self.assertEqual(seg["logits__low_margin"].shape, seg["logits"].shape)

    def test_onnx_models_are_valid_for_the_cpu_runtime(self):
        for w in self.manifest["workloads"]:
            for v in w["variants"]:
                if v["format"] != "onnx":
                    continue
                with self.subTest(variant=v["id"]):
                    m = self.model(v["path"])
                    onnx.checker.check_model(m)
                    self.assertLessEqual(max(o.version for o in m.opset_import if o.domain in ("", "ai.onnx")), 17)
                    self.assertLessEqual({n.op_type for n in m.graph.node}, ORT_CPU_OPS)
                    self.assertEqual([i.name for i in m.graph.input], v["inputs"])
                    self.assertEqual([o.name for o in m.graph.output], v["outputs"])
                    io_types = {t.type.tensor_type.elem_type for t in list(m.graph.input) + list(m.graph.output)} - {7}
                    self.assertEqual(io_types, {10} if v["precision"] == "fp16" else {1})
                    inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
                    ops = {n.op_type for n in m.graph.node}
                    if v["precision"] == "a8w8":
                        self.assertLessEqual({"QuantizeLinear", "DequantizeLinear"}, ops)
                    if v["precision"] in ("w8", "w4"):
                        levels = 127 if v["precision"] == "w8" else 7
                        q = [a for k, a in inits.items() if k.endswith("_q")]
                        self.assertTrue(q and all(a.dtype == np.int8 and np.abs(a).max() <= levels for a in q))
                    if v["precision"] == "fp16":
                        self.assertNotIn(np.float32, {a.dtype.type for a in inits.values()})

    def test_references_recomputed_from_the_model_files(self):
        for wid, w in self.workloads.items():
            with self.subTest(workload=wid):
                model = self.model(w["variants"][0]["path"])
                inputs = load_npz(self.path(w["inputs"]))
                if w["variants"][0]["precision"] == "fp16":
                    model = self._float_twin(wid, model)
                got = Evaluator(model, exact=True).run(inputs)
                for name, ref in load_npz(self.path(w["reference"])).items():
                    self.assertGreater(snr_db(ref, got[name]), 100.0, name)
                if "eval" not in w:
                    continue
                ev = load_npz(self.path(w["eval"]["reference"]))
                sample = eval_samples(list(load_npz(self.path(w["eval"]["inputs"])).items()),
                                      w["eval"].get("preprocess"), list(inputs.items()), 1)[0]
                out = list(Evaluator(model, exact=True).run(sample).values())[0]
                name = [k for k in ev if "__" not in k][0]
                if ev[name].dtype == np.uint8:
                    keep = ev[name + "__low_margin"][0] == 0
                    self.assertTrue(np.array_equal(np.argmax(out[0], axis=0)[keep], ev[name][0][keep]))
                else:
                    self.assertGreater(snr_db(ev[name][0], out.reshape(ev[name][0].shape)), 100.0)

    def _float_twin(self, wid, model):
        """The float32 graph of a workload shipped only in reduced precisions (built afresh)."""
        return small_workload(wid).build()

    def test_gemm_files_pass_the_loader_checks_and_hold_the_onnx_weights(self):
        for wid, w in self.workloads.items():
            if w["kind"] != "peak":
                continue
            fp32 = next(v for v in w["variants"] if v["precision"] == "fp32")
            weights = [numpy_helper.to_array(t).astype(np.float64)
                       for t in self.model(fp32["path"]).graph.initializer]
            x = load_npz(self.path(w["inputs"]))["x"]
            ref = load_npz(self.path(w["reference"]))["y"]
            for v in (v for v in w["variants"] if v["format"] == "cublaslt"):
                with self.subTest(variant=v["id"]):
                    with open(self.path(v["path"]), "rb") as f:
                        data = f.read()
                    header, m, k, layers = check_gemm(data, v["precision"])
                    self.assertEqual([m, k, layers], w["shape"])
                    self.assertEqual(header["data_offset"] % 64, 0)
                    decoded = gemm.decode_weights(data, v["precision"], k, layers, header["data_offset"],
                                                  header.get("w_scales"))
                    # The chains hold the ONNX weights, rounded to their element format.
                    for got, want in zip(decoded, weights):
                        if v["precision"] == "tf32":
                            self.assertTrue(np.array_equal(got, want))
                        else:
                            self.assertGreater(snr_db(want, got), WEIGHT_SNR[v["precision"]])
                    out = gemm.run_chain(x, v["precision"], decoded, header.get("x_scales"))
                    self.assertGreater(snr_db(ref, out), w["gate"]["min_snr_db"])

    def test_decode_step_continues_the_prefill(self):
        from zkpack.language import _Decoder

        step = small_workload("llm_decode")
        step.build()
        prompt = step._prompt
        full = Evaluator(_Decoder("check", step.dw).graph(prompt.shape[1]).model(), exact=True).run({"input_ids": prompt})
        ref = load_npz(self.path(self.workloads["llm_decode"]["reference"]))["logits"]
        self.assertGreater(snr_db(full["logits"], ref), 100.0)

    def test_generation_is_reproducible_without_simd_and_with_another_blas(self):
        # The references must not depend on the machine: regenerate part of the pack with NumPy's
        # SIMD kernels turned off and, where Debian's reference BLAS is installed, with it.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="3",
                   NPY_DISABLE_CPU_FEATURES="AVX512F AVX512CD AVX512_SKX AVX512_CLX AVX512_CNL AVX512_ICL AVX2 FMA3 AVX F16C")
        if os.path.isfile("/usr/lib/x86_64-linux-gnu/blas/libblas.so.3"):
            env["LD_LIBRARY_PATH"] = "/usr/lib/x86_64-linux-gnu/blas"
        import subprocess
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "manifest.json")
            subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "make_pack.py"), "--size", "small",
                            "--manifest-only", out, "--only", "resnet50", "granite_30m", "peak_512x2048x8", "bert_base"],
                           env=env, check=True, stderr=subprocess.DEVNULL)
            with open(out) as f:
                again = {w["id"]: w for w in json.load(f)["workloads"]}
        self.assertEqual(len(again), 4)
        for wid, w in again.items():
            self.assertEqual(w, self.workloads[wid])


class GemmChecker(unittest.TestCase):
    """The checker follows the loader's order of checks."""

    def test_cases(self):
        ok = gemm.gemm_bytes("fp16", 2, [np.ones((4, 4), np.float32)])
        check_gemm(ok, "fp16")
        nl = ok.index(b"\n")
        check_gemm(ok[: nl - 1] + b"\r" + ok[nl:], "fp16")  # a CR before the line feed is whitespace
        fp8 = gemm.gemm_bytes("fp8", 1, [np.ones((2, 2), np.float32)] * 3, [1.0] * 4, [1.0] * 3)
        check_gemm(fp8, "fp8")

        def text(header, payload=0):
            return json.dumps(header).encode() + b"\n" + b"\0" * payload

        offset = ok.index(b"\n") + 1
        cases = [
            (b'{"shape": [1, 1, 1]}', "fp16", "gemm: no header"),
            (b"{oops\n", "fp16", "gemm: bad header"),
            (b"[1, 2, 3]\n", "fp16", "gemm: bad shape"),
            (text({"shape": [2, 4], "label": "fp16", "data_offset": 1}), "fp16", "gemm: bad shape"),
            (text({"shape": [0, 4, 1], "label": "bf16", "data_offset": 1}), "fp16", "gemm: label is not fp16"),
            (text({"shape": [0, 4, 1], "label": "fp16", "data_offset": 1}), "fp16", "gemm: bad shape"),
            (ok + b"\0", "fp16", "gemm: bad size"),
            (ok[:offset] + ok[offset:-1], "fp16", "gemm: bad size"),
            (text({"shape": [1, 1, 1], "label": "fp16", "data_offset": "8"}, 2), "fp16", "gemm: bad size"),
            (fp8.replace(b'"x_scales": [1.0, 1.0, 1.0, 1.0]', b'"x_scales": [1.0, 1.0, 1.0]     '), "fp8",
             "gemm: bad x_scales"),
            (fp8.replace(b'"w_scales": [1.0, 1.0, 1.0]', b'"w_scales": [1.0, 1.0]     '), "fp8", "gemm: bad w_scales"),
        ]
        for data, precision, want in cases:
            with self.subTest(want=want, data=data[:60]):
                with self.assertRaises(GemmError) as e:
                    check_gemm(data, precision)
                self.assertEqual(str(e.exception), want)


class BlockedComputation(unittest.TestCase):
    """The pack computes references a block of rows and a block of weight columns at a time, and
    writes NPZ members a block at a time: every block size gives the bytes of the whole."""

    SHAPES = [  # rows, width, layers, rows per block, weight elements per block
        (1, 3, 1, 1, 1), (7, 5, 2, 3, 7), (13, 9, 3, 4, 20), (33, 17, 2, 8, 17 * 5), (64, 31, 4, 64, 1 << 20),
        (50, 64, 2, 7, 64 * 3 + 1),
    ]

    def test_peak_chains_by_blocks_equal_the_whole(self):
        from zkpack import exactmath
        from zkpack.peak import PeakChain

        for m, k, layers, rows, block in self.SHAPES:
            with self.subTest(m=m, k=k, layers=layers, rows=rows, block=block):
                whole_chain, blocked_chain = PeakChain("t", m, k, layers), PeakChain("t", m, k, layers)
                x = whole_chain.input_rows(m)
                whole_ranges, blocked_ranges = {}, {}
                whole = Evaluator(whole_chain.graph()).run({"x": x}, pack._collect(whole_ranges))["y"]
                saved = exactmath.WEIGHT_BLOCK
                exactmath.WEIGHT_BLOCK = block
                try:
                    ev = Evaluator(blocked_chain.graph())
                    parts = []
                    for r in range(0, m, rows):
                        part = {}
                        xb = blocked_chain.input_rows(min(rows, m - r))
                        parts.append(ev.run({"x": xb}, pack._collect(part))["y"])
                        pack._merge(blocked_ranges, part)
                finally:
                    exactmath.WEIGHT_BLOCK = saved
                blocked = np.concatenate(parts)
                self.assertEqual(np.float32(blocked).tobytes(), np.float32(whole).tobytes())
                self.assertEqual(blocked_ranges, whole_ranges)

    def test_weight_products_by_column_blocks_equal_the_whole(self):
        from zkpack import exactmath

        rng = np.random.default_rng(5)
        for a_shape, b_shape, block in [((3, 5), (5, 7), 5), ((1, 9, 33), (33, 65), 33 * 2), ((2, 4, 8), (8, 3), 1),
                                        ((17, 12), (12, 1), 7), ((6, 40), (40, 129), 40 * 16 + 3)]:
            with self.subTest(a=a_shape, b=b_shape, block=block):
                a = rng.standard_normal(a_shape) * np.exp2(rng.integers(-8, 8, a_shape))
                b = (rng.integers(-8191, 8192, b_shape) * 2.0**-14).astype(np.float32)
                b[:, -1] = 0.0  # a column of zeros has no grid of its own
                b[0, 0] = -0.0
                bits = exactmath.grid_bits(b.astype(np.float64))
                grid = exactmath.weight_grid_of(b, block)
                self.assertEqual(grid.bits, bits)
                want = exactmath.matmul(a, b.astype(np.float64), b_bits=bits)
                got = exactmath.matmul_weights(a, b, grid, block)
                self.assertEqual(got.tobytes(), want.tobytes())

    def test_stacked_products_by_groups_equal_the_whole(self):
        # Groups of a stack that need fewer slices than the whole (integers, zeros) must still
        # give the whole's values, signs of zero included.
        from zkpack import exactmath

        rng = np.random.default_rng(9)
        full = rng.standard_normal((2, 3, 5, 7))
        ints = full.copy()
        ints[0] = np.rint(ints[0] * 8)
        zeros = full.copy()
        zeros[1, 1:] = 0.0
        zeros[1, 1, 0, 0] = -0.0
        b = rng.standard_normal((2, 3, 7, 4))
        b_zero = b.copy()
        b_zero[0, 2] = -0.0
        grid = np.rint(rng.standard_normal((2, 3, 7, 4)) * 64) / 256
        cases = [(full, b, None), (ints, b, None), (zeros, b_zero, None), (full, b[:1], None),
                 (ints, grid, exactmath.grid_bits(grid)), (zeros, grid[1:], None)]
        saved = exactmath.MATMUL_BLOCK
        for n, (a, b_, bits) in enumerate(cases):
            for block in (1, 35, 36, 2 * 35 + 1):
                with self.subTest(case=n, block=block):
                    want = exactmath._matmul(a, np.broadcast_to(b_, a.shape[:2] + b_.shape[2:]),
                                             exactmath.grid_bits(b_) if bits is None else bits)[0]
                    exactmath.MATMUL_BLOCK = block
                    try:
                        got = exactmath.matmul(a, b_, bits)
                    finally:
                        exactmath.MATMUL_BLOCK = saved
                    self.assertEqual(got.tobytes(), want.tobytes())

    def test_inputs_drawn_in_blocks_equal_one_draw(self):
        from zkpack.peak import PeakChain

        one, parts = PeakChain("t", 9, 7, 1), PeakChain("t", 9, 7, 1)
        whole = one.input_rows(3 * 9)
        blocked = np.concatenate([parts.input_rows(n) for n in (1, 4, 2, 9, 11)])
        self.assertEqual(whole.tobytes(), blocked.tobytes())

    def test_npz_members_written_by_blocks_equal_the_whole_array(self):
        from zkpack.npzfile import NpzWriter, write_npz

        a = np.arange(3 * 11 * 5, dtype=np.float32).reshape(3, 11, 5) / 7
        want = io.BytesIO()
        write_npz(want, [("x", a), ("n", np.arange(4))])
        got = io.BytesIO()
        with NpzWriter(got) as npz:
            with npz.member("x", a.shape, np.float32) as m:
                for block in (a[0, :4], a[0, 4:], a[1:2], a[2, :1], a[2, 1:]):
                    m.write(block)
            npz.array("n", np.arange(4))
        self.assertEqual(got.getvalue(), want.getvalue())
        with self.assertRaises(ValueError):
            with NpzWriter(io.BytesIO()) as npz, npz.member("x", (2, 2), np.float32) as m:
                m.write(np.zeros((1, 2), np.float32))

    def test_small_pack_by_small_blocks_in_workers_passes_its_gates_and_equals_the_built_one(self):
        # The gate simulation of every reduced-precision variant runs here (a user's generation
        # skips it: the pinned full manifest proves its files equal those that passed it).
        from zkpack import exactmath

        if not (PACK and os.path.isfile(os.path.join(PACK, "manifest.json"))):
            raise AssertionError("ZENTRIK_PACK_DIR names no generated pack: " + repr(PACK))
        from zkpack import evaluate

        saved = pack.ROW_BLOCK, exactmath.WEIGHT_BLOCK, exactmath.MATMUL_BLOCK, evaluate.CONV_BLOCK
        pack.ROW_BLOCK, exactmath.WEIGHT_BLOCK, exactmath.MATMUL_BLOCK, evaluate.CONV_BLOCK = 7 * 64 + 3, 97, 301, 4099
        try:
            manifest, failures, report = pack.generate("small", None, keep=False, check=True, jobs=3)
        finally:
            pack.ROW_BLOCK, exactmath.WEIGHT_BLOCK, exactmath.MATMUL_BLOCK, evaluate.CONV_BLOCK = saved
        self.assertEqual(failures, [])
        self.assertEqual(sum(len(r) for r in report.values()), 36)
        with open(os.path.join(PACK, "manifest.json"), "rb") as f:
            self.assertEqual(pack.manifest_text(manifest, manifest["generated"]["generator_sha256"]), f.read())


class MakePackScript(unittest.TestCase):
    def test_an_interrupted_generation_keeps_nothing_and_says_so(self):
        import signal
        import subprocess
        import tempfile
        import time

        script = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts", "make-pack")
        with tempfile.TemporaryDirectory() as packs:
            env = dict(os.environ, ZENTRIK_PACKS_DIR=packs)
            folder = subprocess.run([script, "small", "--folder"], env=env, check=True, capture_output=True,
                                    text=True).stdout.strip()
            self.assertEqual(os.path.dirname(folder), packs)
            proc = subprocess.Popen([script, "small"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, start_new_session=True)
            try:
                # Interrupted once the generation has written its first files.
                deadline = time.monotonic() + 120
                while not os.path.isdir(os.path.join(folder + ".partial", "peak_2048x2048x4")):
                    self.assertIsNone(proc.poll(), "make-pack ended before it was interrupted")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                os.killpg(proc.pid, signal.SIGINT)
                out, err = proc.communicate(timeout=120)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            self.assertNotEqual(proc.returncode, 0)
            self.assertEqual(out, "")
            self.assertIn("make-pack: generating the small pack failed (see above); nothing was kept", err)
            self.assertEqual(os.listdir(packs), [])


@unittest.skipUnless(os.path.isfile(FULL_MANIFEST), "no recorded full manifest")
class FullManifest(unittest.TestCase):
    def test_recorded_full_manifest_names_the_content_and_is_shaped_like_the_small_one(self):
        with open(FULL_MANIFEST, "rb") as f:
            raw = f.read()
        full = json.loads(raw)
        self.assertEqual(raw, (json.dumps(full, indent=2) + "\n").encode())
        self.assertEqual(full["generated"]["size"], "full")
        ws = {w["id"]: w for w in full["workloads"]}
        self.assertEqual(list(ws), list(EXPECTED))
        for wid, shape in FULL_PEAK_SHAPES.items():
            self.assertEqual(ws[wid]["shape"], shape)
        if PACK and os.path.isfile(os.path.join(PACK, "manifest.json")):
            with open(os.path.join(PACK, "manifest.json")) as f:
                small_manifest = json.load(f)
            # Both carry the digest of the generator that made the recorded content.
            self.assertEqual(small_manifest["generated"]["generator_sha256"], full["generated"]["generator_sha256"])
            small = {w["id"]: w for w in small_manifest["workloads"]}
            for wid, w in ws.items():
                self.assertEqual([v["path"] for v in w["variants"]], [v["path"] for v in small[wid]["variants"]])
                self.assertEqual(("eval" in w, w["inputs"], w["reference"]), ("eval" in small[wid], small[wid]["inputs"], small[wid]["reference"]))


if __name__ == "__main__":
    unittest.main(verbosity=1)
