"""Precision variants of a float32 ONNX model: tf32, fp16, QDQ int8 and weight-only int8/int4.

Each builds its model from the workload's Graph: a variant's own weights (float16, quantised) are
made a tensor at a time as the model is built, and the float32 weights it replaces are never
added, so memory holds one model of the variant's size beside the Graph's arrays.
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper


def _meta(model, precision, recipe):
    del model.metadata_props[:]
    for k, v in (("zentrik.precision", precision), ("zentrik.recipe", recipe)):
        e = model.metadata_props.add()
        e.key, e.value = k, v
    return model


def fp32(graph, doc):
    return _meta(graph.model(doc=doc), "fp32", "float32")


def tf32(graph, doc):
    """The float32 graph; the label lets a runtime use TF32 matrix units for it."""
    return _meta(graph.model(doc=doc), "tf32", "float32 graph, TF32 math allowed")


def _half(a):
    return a.astype(np.float16) if a.dtype == np.float32 else a


def fp16(graph, doc):
    """Every float tensor, initializer and graph input/output in float16."""
    m = graph.model(doc=doc, convert=_half)
    g = m.graph
    for vi in list(g.input) + list(g.output) + list(g.value_info):
        if vi.type.tensor_type.elem_type == TensorProto.FLOAT:
            vi.type.tensor_type.elem_type = TensorProto.FLOAT16
    for n in g.node:
        for a in n.attribute:
            if n.op_type == "Cast" and a.name == "to" and a.i == TensorProto.FLOAT:
                a.i = TensorProto.FLOAT16
    return _meta(m, "fp16", "float16 weights and activations")


def _weight_scale(w, axis):
    """Per-channel symmetric int8 scales; the grid step itself when the weights sit on it."""
    red = tuple(i for i in range(w.ndim) if i != axis)
    amax = np.max(np.abs(w), axis=red)
    return np.maximum(amax / 127.0, 1e-30).astype(np.float32)


def _per_channel(w, axis, levels):
    scale = _weight_scale(w, axis) * np.float32(127.0 / levels)
    shape = [1] * w.ndim
    shape[axis] = -1
    q = np.clip(np.rint(w / scale.reshape(shape)), -levels, levels).astype(np.int8)
    return q, scale


def _act_qparams(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = np.float32(max(hi - lo, 1e-12) / 255.0)
    zp = int(np.clip(np.rint(-lo / float(scale)), 0, 255))
    return scale, np.uint8(zp)


class _Editor:
    """A variant's model built from a Graph without the weights in replaced, which it reads
    from the Graph's arrays and must replace (dq_weight, drop)."""

    def __init__(self, graph, doc, replaced):
        self.arrays = {name: graph.inits[name] for name in replaced}
        self.m = graph.model(doc=doc, skip=self.arrays)
        self.g = self.m.graph
        self.inits = {t.name: t for t in self.g.initializer}
        self.new_nodes = []
        self.done = {}

    def constant(self, name):
        return name in self.inits or name in self.arrays

    def init(self, name, array):
        t = numpy_helper.from_array(np.asarray(array), name)
        self.g.initializer.append(t)
        self.inits[name] = t
        return name

    def array(self, name):
        if name in self.arrays:
            return self.arrays[name]
        return numpy_helper.to_array(self.inits[name])

    def drop(self, name):
        if self.arrays.pop(name, None) is not None:
            return
        t = self.inits.pop(name)
        self.g.initializer.remove(t)

    def qdq_act(self, name, ranges):
        if name in self.done:
            return self.done[name]
        scale, zp = _act_qparams(*ranges[name])
        s = self.init(name + "_scale", scale)
        z = self.init(name + "_zp", zp)
        q = helper.make_node("QuantizeLinear", [name, s, z], [name + "_q"], name=name + "_q")
        d = helper.make_node("DequantizeLinear", [name + "_q", s, z], [name + "_dq"], name=name + "_dq")
        self.new_nodes += [q, d]
        self.done[name] = name + "_dq"
        return name + "_dq"

    def dq_weight(self, name, axis, levels):
        w = self.array(name)
        q, scale = _per_channel(w, axis, levels)
        self.drop(name)
        qn = self.init(name + "_q", q)
        sn = self.init(name + "_scale", scale)
        zn = self.init(name + "_zp", np.zeros(scale.shape, np.int8))
        self.new_nodes.append(helper.make_node("DequantizeLinear", [qn, sn, zn], [name], name=name + "_dq", axis=axis))
        return scale

    def finish(self, ordered):
        assert not self.arrays, "weights left out of the model but not replaced: %s" % sorted(self.arrays)
        del self.g.node[:]
        self.g.node.extend(ordered)
        return self.m


def _weights_of(graph, ops):
    """The constant weights (second inputs) of the graph's nodes of the given types."""
    return [n.input[1] for n in graph.nodes if n.op_type in ops and n.input[1] in graph.inits]


def qdq(graph, doc, ranges, residual_adds=False):
    """Static QDQ int8: uint8 per-tensor activations (min/max calibration) into every Conv and
    MatMul with constant weights (and residual Adds when asked), int8 symmetric per-channel
    weights, int32 Conv biases on the product scale."""
    ed = _Editor(graph, doc, _weights_of(graph, ("Conv", "MatMul")))
    ordered = []
    for node in list(ed.g.node):
        ed.new_nodes = []
        if node.op_type in ("Conv", "MatMul") and ed.constant(node.input[1]):
            source = node.input[0]
            x = ed.qdq_act(source, ranges)
            axis = 0 if node.op_type == "Conv" else 1
            wname = node.input[1]
            w_scale = ed.dq_weight(wname, axis, 127)
            node.input[0] = x
            if node.op_type == "Conv" and len(node.input) > 2 and ed.constant(node.input[2]):
                bname = node.input[2]
                b = ed.array(bname).astype(np.float64)
                x_scale = float(_act_qparams(*ranges[source])[0])
                bs = (x_scale * w_scale.astype(np.float64)).astype(np.float32)
                bq = np.rint(b / bs).astype(np.int32)
                ed.drop(bname)
                qn = ed.init(bname + "_q", bq)
                sn = ed.init(bname + "_scale", bs)
                zn = ed.init(bname + "_zp", np.zeros(bs.shape, np.int32))
                ed.new_nodes.append(helper.make_node("DequantizeLinear", [qn, sn, zn], [bname], name=bname + "_dq", axis=0))
        elif residual_adds and node.op_type == "Add" and not any(ed.constant(i) for i in node.input):
            node.input[0] = ed.qdq_act(node.input[0], ranges)
            node.input[1] = ed.qdq_act(node.input[1], ranges)
        ordered += ed.new_nodes + [node]
    return _meta(ed.finish(ordered), "a8w8", "QDQ: uint8 per-tensor activations (min/max), int8 per-channel weights")


def weight_only(graph, doc, bits):
    """Weight-only quantisation of every MatMul with constant weights: per-output-channel
    symmetric integers of the given width, dequantised in the graph."""
    ed = _Editor(graph, doc, _weights_of(graph, ("MatMul",)))
    levels = (1 << (bits - 1)) - 1
    ordered = []
    for node in list(ed.g.node):
        ed.new_nodes = []
        if node.op_type == "MatMul" and ed.constant(node.input[1]):
            ed.dq_weight(node.input[1], 1, levels)
        ordered += ed.new_nodes + [node]
    label = "w%d" % bits
    return _meta(ed.finish(ordered), label, "weight-only int%d per-channel symmetric, float32 activations" % bits)
