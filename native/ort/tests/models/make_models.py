"""Writes the small ONNX models that the ONNX Runtime library's tests and benchmark run.

Usage: make_models.py <output folder>

Every model is deterministic (fixed seeds), so two runs write the same bytes. Opset 17, IR 8.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def save(folder, name, graph):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="zentrik-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name))


def weight(name, rng, shape, scale=0.5):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def mlp(folder):
    """float32 x[batch, 16] -> MatMul, Add, Relu, MatMul, Add -> y[batch, 4]."""
    rng = np.random.default_rng(1)
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["h1"], name="fc1"),
        helper.make_node("Add", ["h1", "b1"], ["h2"], name="bias1"),
        helper.make_node("Relu", ["h2"], ["h3"], name="relu1"),
        helper.make_node("MatMul", ["h3", "w2"], ["h4"], name="fc2"),
        helper.make_node("Add", ["h4", "b2"], ["y"], name="bias2"),
    ]
    graph = helper.make_graph(
        nodes, "mlp",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 4])],
        [weight("w1", rng, (16, 32)), weight("b1", rng, (32,)),
         weight("w2", rng, (32, 4)), weight("b2", rng, (4,))])
    save(folder, "mlp.onnx", graph)


def two_io(folder):
    """a, b float32[2, 3] -> sum = a + b, diff = a - b."""
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["sum"], name="add"),
         helper.make_node("Sub", ["a", "b"], ["diff"], name="sub")],
        "two_io",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("sum", TensorProto.FLOAT, [2, 3]),
         helper.make_tensor_value_info("diff", TensorProto.FLOAT, [2, 3])])
    save(folder, "two_io.onnx", graph)


ELEMENT_TYPES = [
    ("float32", TensorProto.FLOAT), ("float16", TensorProto.FLOAT16),
    ("bfloat16", TensorProto.BFLOAT16), ("int8", TensorProto.INT8),
    ("uint8", TensorProto.UINT8), ("int16", TensorProto.INT16),
    ("int32", TensorProto.INT32), ("int64", TensorProto.INT64), ("bool", TensorProto.BOOL),
]


def dtypes(folder):
    """One Identity per element type of the interface: x_<type>[2, 3] -> y_<type>[2, 3]."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x_" + n], ["y_" + n], name="id_" + n)
         for n, _ in ELEMENT_TYPES],
        "dtypes",
        [helper.make_tensor_value_info("x_" + n, t, [2, 3]) for n, t in ELEMENT_TYPES],
        [helper.make_tensor_value_info("y_" + n, t, [2, 3]) for n, t in ELEMENT_TYPES])
    save(folder, "dtypes.onnx", graph)


def float64_out(folder):
    """x float32[2] -> y float64[2]: an output type the interface has no code for."""
    graph = helper.make_graph(
        [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.DOUBLE, name="cast")],
        "float64_out",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("y", TensorProto.DOUBLE, [2])])
    save(folder, "float64_out.onnx", graph)


def odd_shapes(folder):
    """x float32[2, 3] -> total (a scalar) and empty (shape [0, 3])."""
    graph = helper.make_graph(
        [helper.make_node("ReduceSum", ["x"], ["total"], keepdims=0, name="total"),
         helper.make_node("Slice", ["x", "zero", "zero", "axis0"], ["empty"], name="empty")],
        "odd_shapes",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("total", TensorProto.FLOAT, []),
         helper.make_tensor_value_info("empty", TensorProto.FLOAT, [0, 3])],
        [numpy_helper.from_array(np.array([0], np.int64), "zero"),
         numpy_helper.from_array(np.array([0], np.int64), "axis0")])
    save(folder, "odd_shapes.onnx", graph)


def reshape(folder):
    """x float32[6] reshaped to the int64 shape s: fails at run time for a shape other than 6
    elements."""
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "s"], ["y"], name="reshape")],
        "reshape",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [6]),
         helper.make_tensor_value_info("s", TensorProto.INT64, [2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["rows", "cols"])])
    save(folder, "reshape.onnx", graph)


def flaky(folder):
    """x float32[6] -> y: a seeded random draw per run decides whether the reshape fails. The
    draws of one session form a fixed sequence; the first runs succeed, a later one fails."""
    graph = helper.make_graph(
        [helper.make_node("RandomUniform", [], ["r"], shape=[1], seed=28.0, low=0.0, high=1.0,
                          name="draw"),
         helper.make_node("Greater", ["r", "limit"], ["over"], name="over"),
         helper.make_node("Cast", ["over"], ["step"], to=TensorProto.INT64, name="step"),
         helper.make_node("Mul", ["step", "grow"], ["extra"], name="extra"),
         helper.make_node("Add", ["base", "extra"], ["shape"], name="shape"),
         helper.make_node("Reshape", ["x", "shape"], ["y"], name="reshape")],
        "flaky",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [6])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["rows", "cols"])],
        [numpy_helper.from_array(np.array([0.9], np.float32), "limit"),
         numpy_helper.from_array(np.array([2, 3], np.int64), "base"),
         numpy_helper.from_array(np.array([1, 0], np.int64), "grow")])
    save(folder, "flaky.onnx", graph)


def constant(folder):
    """No inputs: c float32[2] = [1.5, -2]."""
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["c"], name="const",
                          value=numpy_helper.from_array(np.array([1.5, -2], np.float32)))],
        "constant", [], [helper.make_tensor_value_info("c", TensorProto.FLOAT, [2])])
    save(folder, "constant.onnx", graph)


def sequence_out(folder):
    """x float32[2] -> s, a sequence of tensors: an output that is not a tensor."""
    graph = helper.make_graph(
        [helper.make_node("SequenceConstruct", ["x", "x"], ["s"], name="seq")],
        "sequence_out",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [helper.make_tensor_sequence_value_info("s", TensorProto.FLOAT, [2])])
    save(folder, "sequence_out.onnx", graph)


def tiny(folder):
    """x float32[1, 4] -> Relu -> y: a few microseconds per inference."""
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"], name="relu")], "tiny",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    save(folder, "tiny.onnx", graph)


def matmul_chain(folder):
    """x float32[1, 128] through 300 layers of MatMul (one shared 128x128 weight) and Relu: about
    a millisecond per inference on a desktop CPU, in steps small enough to stay on one thread."""
    rng = np.random.default_rng(2)
    nodes, last = [], "x"
    for i in range(300):
        nodes.append(helper.make_node("MatMul", [last, "w"], ["m%d" % i], name="mm%d" % i))
        nodes.append(helper.make_node("Relu", ["m%d" % i], ["r%d" % i], name="relu%d" % i))
        last = "r%d" % i
    nodes.append(helper.make_node("Identity", [last], ["y"], name="out"))
    graph = helper.make_graph(
        nodes, "matmul_chain",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 128])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 128])],
        [weight("w", rng, (128, 128), scale=0.09)])
    save(folder, "matmul_chain.onnx", graph)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for make in (mlp, two_io, dtypes, float64_out, odd_shapes, reshape, flaky, constant,
                 sequence_out, tiny, matmul_chain):
        make(folder)


if __name__ == "__main__":
    main()
