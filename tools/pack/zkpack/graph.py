"""A small builder for ONNX graphs (opset 17) with named, deterministic initializers."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
ELEM = {
    np.dtype(np.float32): TensorProto.FLOAT,
    np.dtype(np.float16): TensorProto.FLOAT16,
    np.dtype(np.int64): TensorProto.INT64,
    np.dtype(np.int32): TensorProto.INT32,
    np.dtype(np.int8): TensorProto.INT8,
    np.dtype(np.uint8): TensorProto.UINT8,
    np.dtype(np.bool_): TensorProto.BOOL,
}


class Graph:
    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.inits = {}
        self.inputs = []
        self.outputs = []
        self._count = {}

    def fresh(self, stem):
        n = self._count.get(stem, 0)
        self._count[stem] = n + 1
        return stem if n == 0 else "%s_%d" % (stem, n)

    def input(self, name, dtype, shape):
        self.inputs.append((name, np.dtype(dtype), list(shape)))
        return name

    def output(self, value, name, dtype, shape):
        """Declares a graph output; value is renamed through an Identity when it differs."""
        if value != name:
            self.nodes.append(helper.make_node("Identity", [value], [name], name=name + "_out"))
        self.outputs.append((name, np.dtype(dtype), list(shape)))
        return name

    def const(self, name, array):
        name = self.fresh(name)
        self.inits[name] = np.asarray(array)
        return name

    def op(self, op_type, inputs, stem=None, outputs=1, **attrs):
        stem = self.fresh(stem or op_type.lower())
        names = [stem] if outputs == 1 else ["%s_%d" % (stem, i) for i in range(outputs)]
        self.nodes.append(helper.make_node(op_type, list(inputs), names, name=stem, **attrs))
        return names[0] if outputs == 1 else names

    def model(self, doc="", metadata=None, skip=(), convert=None):
        """The ONNX model. skip: initializers left out; convert(array): the array stored for
        each initializer (its own by default). Initializers are added one at a time, so the
        model's weights are never held twice."""

        def vi(name, dtype, shape):
            return helper.make_tensor_value_info(name, ELEM[dtype], shape)

        g = helper.make_graph(self.nodes, self.name, [vi(*i) for i in self.inputs], [vi(*o) for o in self.outputs])
        m = helper.make_model(
            g,
            opset_imports=[helper.make_opsetid("", OPSET)],
            producer_name="zentrik-pack",
            producer_version="1",
            ir_version=IR_VERSION,
            doc_string=doc,
        )
        del g
        for n, a in self.inits.items():
            if n not in skip:
                m.graph.initializer.append(numpy_helper.from_array(convert(a) if convert else a, n))
        for k, v in (metadata or {}).items():
            entry = m.metadata_props.add()
            entry.key, entry.value = k, v
        return m
