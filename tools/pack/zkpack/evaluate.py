"""Runs an ONNX graph of the ops the pack uses, in NumPy, independently of ONNX Runtime.

Two modes:
* exact: float tensors are float64 and every product and transcendental goes through
  exactmath, so the results are the same on every machine (used for the stored references);
* fast: plain NumPy (used to simulate the reduced-precision variants against their gates).

Once a first run has filled its caches, one Evaluator may run several inputs at once in threads.

Float16 tensors (the fp16 variants) are computed in wider precision and rounded back to float16
after every node, which is how a runtime without half-precision kernels runs such a graph.
"""
import threading

import numpy as np
from onnx import numpy_helper

from . import exactmath as em
from .graph import Graph

F16 = np.dtype(np.float16)
# Elements of the column matrix (or of the output) of a convolution that exact mode builds at a time.
CONV_BLOCK = 1 << 20


def _attrs(node):
    out = {}
    for a in node.attribute:
        if a.type == a.INT:
            out[a.name] = a.i
        elif a.type == a.FLOAT:
            out[a.name] = a.f
        elif a.type == a.INTS:
            out[a.name] = list(a.ints)
        elif a.type == a.STRING:
            out[a.name] = a.s.decode()
        elif a.type == a.FLOATS:
            out[a.name] = list(a.floats)
    return out


def _isfloat(a):
    return isinstance(a, np.ndarray) and a.dtype.kind == "f"


class Evaluator:
    def __init__(self, model, exact=True):
        """model: an ONNX model, or a Graph (whose arrays are then used as they are)."""
        self.exact = exact
        # Initializers keep their stored type; exact mode promotes float32 to float64 where a node
        # reads them (_fetch), so no float64 copy of the weights is ever kept.
        if isinstance(model, Graph):
            self.nodes = list(model.nodes)
            self.inits = dict(model.inits)
            self.output_names = [o[0] for o in model.outputs]
        else:
            self.nodes = list(model.graph.node)
            self.inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
            self.output_names = [o.name for o in model.graph.output]
        self._local = threading.local()  # per-thread operation count: runs may go on in parallel
        # Values a run drops after each node: those no later node reads (nor the graph returns).
        last = {}
        for i, node in enumerate(self.nodes):
            for name in list(node.input) + list(node.output):
                if name:
                    last[name] = i
        self._drop = [[] for _ in self.nodes]
        for name, i in last.items():
            if name not in self.output_names and name not in self.inits:
                self._drop[i].append(name)
        self._grids = {}
        self._folded = {}  # outputs of nodes whose inputs are all constant, computed once
        self.const = set(self.inits)

    @property
    def flops(self):
        """Operations of the last run in this thread."""
        return getattr(self._local, "flops", 0)

    @flops.setter
    def flops(self, value):
        self._local.flops = value

    def _promote(self, a):
        """Exact mode computes in float64; fast mode keeps float32 as a runtime does."""
        a = np.asarray(a)
        if a.dtype == np.float32 and self.exact:
            return a.astype(np.float64)
        return a

    # Inputs that exact mode reads in their stored type: constant MatMul weights (promoted a
    # block at a time), the data of Gather and Transpose (the values they pick are promoted).
    _STORED = {("MatMul", 1), ("Gather", 0), ("Transpose", 0)}

    def _fetch(self, node, index, value):
        if value is None or (node.op_type, index) in self._STORED:
            return value
        return self._promote(value)

    # -- arithmetic that differs between the modes -------------------------------------------
    def matmul(self, a, b, weights=None):
        """a @ b; weights names the node when b is its constant weight matrix, whose grid is
        then worked out once."""
        if a.dtype == F16 or b.dtype == F16:
            return np.matmul(a.astype(np.float32), b.astype(np.float32)).astype(F16)
        if not self.exact:
            return np.matmul(a, b)
        if weights is None:
            return em.matmul(a, self._promote(b))
        if weights not in self._grids:
            self._grids[weights] = em.weight_grid_of(b)
        if self._grids[weights] is None:
            return em.matmul(a, self._promote(b))
        return em.matmul_weights(a, b, self._grids[weights])

    def fn(self, name, x):
        if self.exact and x.dtype == np.float64:
            return getattr(em, name)(x)
        x64 = x.astype(np.float64)
        if name == "exp":
            out = np.exp(x64)
        elif name == "sigmoid":
            out = 1.0 / (1.0 + np.exp(-x64))
        else:
            out = em.erf(x64)
        return out.astype(x.dtype)

    # -- driver -----------------------------------------------------------------------------
    def run(self, feeds, observe=None):
        env = dict(self.inits)
        for k, v in feeds.items():
            env[k] = self._promote(v)
        self.flops = 0
        for node, drop in zip(self.nodes, self._drop):
            self._node(node, env, observe)
            for name in drop:
                env.pop(name, None)
        return {n: env[n] for n in self.output_names}

    def _node(self, node, env, observe):
        if node.name in self._folded:
            env.update(self._folded[node.name])
            return
        args = [self._fetch(node, k, env[i]) if i else None for k, i in enumerate(node.input)]
        half = any(_isfloat(a) and a.dtype == F16 for a in args)
        if half:  # computed in float32, rounded to float16 at the node's outputs
            args = [a.astype(np.float32) if _isfloat(a) and a.dtype == F16 else a for a in args]
        outs = getattr(self, "op_" + node.op_type)(node, args, _attrs(node))
        if not isinstance(outs, (list, tuple)):
            outs = [outs]
        for name, value in zip(node.output, outs):
            value = np.asarray(value)
            if half and value.dtype.kind == "f" and not (node.op_type == "Cast" and node.attribute[0].i != 10):
                value = value.astype(np.float16)
            env[name] = value
            if observe is not None:
                observe(name, node, value)
        if all(i in self.const for i in node.input if i):
            self.const.update(node.output)
            self._folded[node.name] = {o: env[o] for o in node.output}

    # -- ops -------------------------------------------------------------------------------
    def op_Identity(self, n, a, at):
        return a[0]

    def op_Cast(self, n, a, at):
        to = at["to"]
        if to == 1:  # FLOAT
            return a[0].astype(np.float64 if self.exact else np.float32)
        if to == 10:
            return a[0].astype(np.float16)
        if to == 7:
            return a[0].astype(np.int64)
        raise NotImplementedError("Cast to %d" % to)

    def op_MatMul(self, n, a, at):
        x, w = a
        self.flops += 2 * int(np.prod(np.broadcast_shapes(x.shape[:-2], w.shape[:-2]) or (1,))) * x.shape[-2] * x.shape[-1] * w.shape[-1]
        return self.matmul(x, w, n.name if n.input[1] in self.const else None)

    def op_Add(self, n, a, at):
        return a[0] + a[1]

    def op_Sub(self, n, a, at):
        return a[0] - a[1]

    def op_Mul(self, n, a, at):
        return a[0] * a[1]

    def op_Div(self, n, a, at):
        return a[0] / a[1]

    def op_Neg(self, n, a, at):
        return -a[0]

    def op_Sqrt(self, n, a, at):
        return np.sqrt(a[0])

    def op_Reciprocal(self, n, a, at):
        return 1.0 / a[0]

    def op_Relu(self, n, a, at):
        return np.maximum(a[0], 0)

    def op_Sigmoid(self, n, a, at):
        return self.fn("sigmoid", a[0])

    def op_Erf(self, n, a, at):
        return self.fn("erf", a[0])

    def op_HardSigmoid(self, n, a, at):
        alpha, beta = at.get("alpha", 0.2), at.get("beta", 0.5)
        return np.clip(a[0] * alpha + beta, 0, 1)

    def op_HardSwish(self, n, a, at):
        x = a[0]
        return x * np.clip(x * (1.0 / 6.0) + 0.5, 0, 1)

    def op_Softmax(self, n, a, at):
        x = a[0]
        axis = at.get("axis", -1)
        m = np.max(x, axis=axis, keepdims=True)
        e = self.fn("exp", x - m)
        return e / np.sum(e, axis=axis, keepdims=True)

    def op_ReduceMean(self, n, a, at):
        axes = tuple(at["axes"])
        keep = bool(at.get("keepdims", 1))
        x = a[0]
        count = int(np.prod([x.shape[i] for i in axes]))
        return np.sum(x, axis=axes, keepdims=keep) / count

    def op_GlobalAveragePool(self, n, a, at):
        x = a[0]
        axes = tuple(range(2, x.ndim))
        return np.sum(x, axis=axes, keepdims=True) / int(np.prod(x.shape[2:]))

    def op_LayerNormalization(self, n, a, at):
        x, scale, bias = a
        eps = at.get("epsilon", 1e-5)
        axis = at.get("axis", -1)
        axes = tuple(range(axis % x.ndim, x.ndim))
        count = int(np.prod([x.shape[i] for i in axes]))
        mean = np.sum(x, axis=axes, keepdims=True) / count
        d = x - mean
        var = np.sum(d * d, axis=axes, keepdims=True) / count
        return d / np.sqrt(var + eps) * scale + bias

    def op_Reshape(self, n, a, at):
        x, shape = a
        shape = [int(s) for s in shape]
        shape = [x.shape[i] if s == 0 else s for i, s in enumerate(shape)]
        return x.reshape(shape)

    def op_Flatten(self, n, a, at):
        x = a[0]
        axis = at.get("axis", 1)
        return x.reshape(int(np.prod(x.shape[:axis])), -1)

    def op_Transpose(self, n, a, at):
        if self.exact and n.input[0] in self.const:
            # A transposed constant (the tied embedding as the head's weights) is kept as a view
            # of the constant: products read it a block of columns at a time.
            return np.transpose(a[0], at["perm"])
        return np.ascontiguousarray(np.transpose(a[0], at["perm"]))

    def op_Concat(self, n, a, at):
        return np.concatenate(a, axis=at["axis"])

    def op_Split(self, n, a, at):
        x = a[0]
        sizes = [int(s) for s in a[1]]
        idx = np.cumsum(sizes)[:-1]
        return np.split(x, idx, axis=at.get("axis", 0))

    def op_Slice(self, n, a, at):
        x, starts, ends = a[0], a[1], a[2]
        axes = a[3] if len(a) > 3 and a[3] is not None else range(len(starts))
        sl = [slice(None)] * x.ndim
        for s, e, ax in zip(starts, ends, axes):
            sl[int(ax)] = slice(int(s), int(min(e, x.shape[int(ax)])))
        return x[tuple(sl)]

    def op_Gather(self, n, a, at):
        return self._promote(np.take(a[0], a[1].astype(np.int64), axis=at.get("axis", 0)))

    def op_Unsqueeze(self, n, a, at):
        x = a[0]
        for ax in sorted(int(v) for v in a[1]):
            x = np.expand_dims(x, ax)
        return x

    def op_Expand(self, n, a, at):
        shape = np.broadcast_shapes(a[0].shape, tuple(int(s) for s in a[1]))
        return np.ascontiguousarray(np.broadcast_to(a[0], shape))

    def op_MaxPool(self, n, a, at):
        x = a[0]
        kh, kw = at["kernel_shape"]
        sh, sw = at.get("strides", [1, 1])
        pt, pl, pb, pr = at.get("pads", [0, 0, 0, 0])
        xp = np.pad(x, ((0, 0), (0, 0), (pt, pb), (pl, pr)), constant_values=-np.inf)
        oh = (xp.shape[2] - kh) // sh + 1
        ow = (xp.shape[3] - kw) // sw + 1
        out = None
        for i in range(kh):
            for j in range(kw):
                v = xp[:, :, i : i + sh * (oh - 1) + 1 : sh, j : j + sw * (ow - 1) + 1 : sw]
                out = v if out is None else np.maximum(out, v)
        return out

    def op_Conv(self, n, a, at):
        x, w = a[0], a[1]
        b = a[2] if len(a) > 2 else None
        group = at.get("group", 1)
        sh, sw = at.get("strides", [1, 1])
        dh, dw = at.get("dilations", [1, 1])
        pt, pl, pb, pr = at.get("pads", [0, 0, 0, 0])
        cout, cin_g, kh, kw = w.shape
        nb, cin, h, wd = x.shape
        xp = np.pad(x, ((0, 0), (0, 0), (pt, pb), (pl, pr)))
        oh = (h + pt + pb - dh * (kh - 1) - 1) // sh + 1
        ow = (wd + pl + pr - dw * (kw - 1) - 1) // sw + 1
        self.flops += 2 * nb * cout * oh * ow * cin_g * kh * kw

        def tap(i, j):
            r0, c0 = i * dh, j * dw
            return xp[:, :, r0 : r0 + sh * (oh - 1) + 1 : sh, c0 : c0 + sw * (ow - 1) + 1 : sw]

        if group == cin and cin_g == 1 and cout == cin:
            out = None
            for i in range(kh):
                for j in range(kw):
                    term = tap(i, j) * w[:, 0, i, j].reshape(1, cout, 1, 1)
                    if out is None:
                        out = term
                    else:
                        out += term
        elif group == 1:
            k = cin * kh * kw
            wm = np.ascontiguousarray(w.reshape(cout, k).T)

            def cols_of(v, r0, r1):  # [N, (r1-r0)*OW, Cin*kh*kw] of output rows r0:r1, input channel major as the weights are
                taps = [v[:, :, i * dh + sh * r0 : i * dh + sh * (r1 - 1) + 1 : sh, j * dw : j * dw + sw * (ow - 1) + 1 : sw]
                        for i in range(kh) for j in range(kw)]
                return np.stack(taps, axis=-1).transpose(0, 2, 3, 1, 4).reshape(nb, (r1 - r0) * ow, k)

            if self.exact and w.dtype == np.float64 and n.input[1] in self.inits:
                # Slices of the whole input on one grid, expanded to columns afterwards (the
                # columns repeat every element kh*kw times, the split does not need to), a block
                # of output rows at a time: every output is computed as from all the columns.
                if n.name not in self._grids:
                    self._grids[n.name] = em.weight_grid(wm)
                wq, wf = self._grids[n.name]
                slices = em.split_tensor(xp, k)
                out = np.empty((nb, cout, oh * ow), np.float64)  # written channel major
                step = max(1, CONV_BLOCK // max(1, nb * ow * max(k, cout)))
                for r0 in range(0, oh, step):
                    r1 = min(oh, r0 + step)
                    total = None
                    for q, f in slices:
                        part = np.matmul(cols_of(q, r0, r1), wq)
                        part *= f * wf
                        if total is None:
                            total = part
                        else:
                            total += part
                    out[:, :, r0 * ow : r1 * ow] = total.transpose(0, 2, 1)
                out = out.reshape(nb, cout, oh, ow)
            else:
                out = self.matmul(cols_of(xp, 0, oh), wm).transpose(0, 2, 1).reshape(nb, cout, oh, ow)
        else:
            raise NotImplementedError("grouped Conv")
        if b is not None:
            if np.result_type(out, b) == out.dtype:
                out += b.reshape(1, cout, 1, 1)  # out is this node's own array
            else:
                out = out + b.reshape(1, cout, 1, 1)
        return out

    def op_Resize(self, n, a, at):
        x, sizes = a[0], a[3]
        assert at.get("mode") == "linear" and at.get("coordinate_transformation_mode") == "align_corners"
        oh, ow = int(sizes[2]), int(sizes[3])

        def interp(v, axis, size):
            m = v.shape[axis]
            pos = np.arange(size, dtype=np.float64) * ((m - 1) / (size - 1)) if size > 1 else np.zeros(1)
            lo = np.minimum(np.floor(pos).astype(np.int64), m - 1)
            hi = np.minimum(lo + 1, m - 1)
            f = pos - lo
            shape = [1] * v.ndim
            shape[axis] = size
            f = f.reshape(shape).astype(v.dtype if v.dtype.kind == "f" else np.float64)
            return np.take(v, lo, axis=axis) * (1 - f) + np.take(v, hi, axis=axis) * f

        return interp(interp(x, 2, oh), 3, ow)

    def op_QuantizeLinear(self, n, a, at):
        x, scale, zp = a
        axis = at.get("axis", 1)
        scale, zp = self._per_axis(scale, x, axis), self._per_axis(zp, x, axis)
        info = np.iinfo(zp.dtype)
        q = np.rint(x.astype(np.float64) / scale) + zp.astype(np.float64)
        return np.clip(q, info.min, info.max).astype(zp.dtype)

    def op_DequantizeLinear(self, n, a, at):
        x, scale = a[0], a[1]
        zp = a[2] if len(a) > 2 and a[2] is not None else np.zeros((), x.dtype)
        axis = at.get("axis", 1)
        scale, zp = self._per_axis(scale, x, axis), self._per_axis(zp, x, axis)
        return ((x.astype(np.float64) - zp.astype(np.float64)) * scale).astype(scale.dtype)

    @staticmethod
    def _per_axis(v, x, axis):
        if v.ndim == 0:
            return v
        shape = [1] * x.ndim
        shape[axis] = v.shape[0]
        return v.reshape(shape)

    def op_Clip(self, n, a, at):
        lo = a[1] if len(a) > 1 and a[1] is not None else -np.inf
        hi = a[2] if len(a) > 2 and a[2] is not None else np.inf
        return np.minimum(np.maximum(a[0], lo), hi)
