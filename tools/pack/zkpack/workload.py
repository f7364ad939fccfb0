"""What every workload of the pack provides to the pack writer."""
import numpy as np

DEFAULT_PREPROCESS = None


class Workload:
    id = ""
    name = ""
    kind = "network"
    tier = "standard"
    category = "vision"
    scored = True
    download = None  # None: bundled; "on-demand": fetched only when asked for
    output_kind = "dense"
    gate = None
    gate_strict = None
    tokens_per_inference = None
    shape = None
    description = ""
    onnx_precisions = ("fp32", "fp16")
    residual_adds = False
    calibration_samples = 4
    preprocess = None
    eval_n = 0
    # Row-independent workloads (the peak chains) have one input and one output whose rows are
    # computed independently; the pack computes them a block of rows at a time (input_rows).
    rows = None

    def decision_gates(self):
        """Gates of classifiers and language models: a few flips allowed among the decisive
        samples, and a strict, near-lossless form."""
        flips = max(1, self.eval_n // 20)
        self.gate = {"min_snr_db": 20.0, "max_mean_kl": 0.05, "max_flips": flips}
        self.gate_strict = {"min_snr_db": 35.0, "max_mean_kl": 0.005, "max_flips": 0}

    def graph(self):
        """The float32 graph (a Graph, weights included). Weights are drawn as it is built, so a
        workload builds it once."""
        raise NotImplementedError

    def build(self):
        """The float32 ONNX model."""
        return self.graph().model(doc=self.description)

    def inputs(self):
        """Main inputs: list of (name, array) in model input order."""
        raise NotImplementedError

    def eval_inputs(self):
        """Evaluation inputs: list of (name, array) with the samples along the first axis."""
        return None

    def reference_arrays(self, outputs):
        return [(k, np.asarray(v, np.float32)) for k, v in outputs.items()]

    def eval_reference_arrays(self, outputs):
        """The evaluation reference: the first output of every sample, stacked (a leading batch
        axis of 1 is dropped)."""
        name = next(iter(outputs[0]))
        rows = [np.asarray(o[name]) for o in outputs]
        if rows[0].ndim > 1 and rows[0].shape[0] == 1:
            rows = [r[0] for r in rows]
        return [(name, np.stack(rows).astype(np.float32))]

    def extra_files(self, ctx):
        """Further variant files (for example GEMM models): list of (variant entry, bytes)."""
        return []

    def param_count(self, graph):
        """Elements of the graph's float tensors other than scalars."""
        return int(sum(a.size for a in graph.inits.values() if a.dtype in (np.float32, np.float16) and a.ndim >= 1 and a.size > 1))


def preprocess_images(images, pre):
    """uint8 NHWC images to float32 as the benchmark prepares evaluation images: every step
    rounded to float32, then NCHW."""
    scale = np.float32(pre.get("scale", 0.00392156862745098))
    v = (images.astype(np.float32) * scale).astype(np.float32)
    if pre.get("mean") is not None:
        mean = np.asarray(pre["mean"], np.float64).astype(np.float32)
        std = np.asarray(pre["std"], np.float64).astype(np.float32)
        v = ((v - mean).astype(np.float32) / std).astype(np.float32)
    if pre.get("layout", "nchw") == "nchw":
        v = np.ascontiguousarray(v.transpose(0, 3, 1, 2))
    return v


def eval_samples(eval_arrays, preprocess, main_inputs, n):
    """The per-sample input maps the benchmark builds from an evaluation set."""
    return [eval_sample(eval_arrays, preprocess, main_inputs, i) for i in range(n)]


def eval_sample(eval_arrays, preprocess, main_inputs, i):
    """The input map of evaluation sample i (images are preprocessed one at a time: every step
    is per element, so the values are those of the whole set preprocessed at once)."""
    main = dict(main_inputs)
    s = {}
    for name, e in eval_arrays:
        if preprocess is not None and e.dtype == np.uint8 and e.ndim == 4:
            e, j = preprocess_images(e[i : i + 1], preprocess), 0
        else:
            j = i
        x = main.get(name)
        if x is None:
            s[name] = np.array(e[j : j + 1])
            continue
        v = e[j] if e.ndim == x.ndim + 1 else e[j : j + 1]
        if v.size == x.size:
            v = v.reshape(x.shape)
        s[name] = np.array(v, dtype=x.dtype)
    return s
