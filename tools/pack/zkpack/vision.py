"""Image networks: ResNet-50, MobileNetV3-Large and DeepLabV3 (MobileNetV2 backbone, ASPP)."""
import math

import numpy as np

from .evaluate import Evaluator
from .images import scenes
from .layers import Net, make_divisible
from .weights import Weights, pow2_near
from .workload import Workload, preprocess_images

IMAGENET = {"scale": 0.00392156862745098, "mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225],
            "layout": "nchw"}


class ImageWorkload(Workload):
    category = "vision"
    preprocess = IMAGENET
    residual_adds = True
    logit_std = 8.0

    def __init__(self, size, eval_n):
        self.side = size
        self.eval_n = eval_n
        self.w = Weights(self.id, "weights", size)
        imgs = scenes(Weights(self.id, "images", size), 1 + eval_n, size, size)
        self._main = [("input", preprocess_images(imgs[:1], self.preprocess))]
        self._eval = [("input", imgs[1:])]

    def inputs(self):
        return self._main

    def eval_inputs(self):
        return self._eval

    def finish(self, net, y, out_shape, head):
        """Declares the output and scales the head (a power of two) so that the logits of the
        main input have a standard deviation near logit_std: decisive, like a trained model's."""
        g = net.g
        g.output(y, "logits", np.float32, out_shape)
        out = Evaluator(g, exact=True).run(dict(self._main))["logits"]
        f = pow2_near(self.logit_std / max(float(np.std(out)), 1e-12))
        for name in head:
            g.inits[name] = (g.inits[name] * np.float32(f)).astype(np.float32)
        return g


class ResNet50(ImageWorkload):
    id = "resnet50"
    name = "ResNet-50"
    output_kind = "logits"
    onnx_precisions = ("fp32", "fp16", "a8w8")
    description = "ResNet-50 v1.5 image classifier, 1000 classes"

    def __init__(self, full):
        self.width = 64 if full else 8
        super().__init__(224 if full else 64, 64 if full else 8)
        self.decision_gates()

    def graph(self):
        n = Net(self.id, self.w)
        g = n.g
        x = g.input("input", np.float32, [1, 3, self.side, self.side])
        c = self.width
        x = n.conv(x, 3, c, 7, stride=2, act="relu", stem="conv1")
        x = g.op("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
        cin = c
        for stage, blocks in enumerate((3, 4, 6, 3)):
            mid = c * 2**stage
            for b in range(blocks):
                stride = 2 if b == 0 and stage > 0 else 1
                s = "layer%d_%d" % (stage + 1, b)
                y = n.conv(x, cin, mid, 1, act="relu", stem=s + "_conv1")
                y = n.conv(y, mid, mid, 3, stride=stride, act="relu", stem=s + "_conv2")
                y = n.conv(y, mid, mid * 4, 1, gain=0.5, stem=s + "_conv3")
                sc = x if b > 0 else n.conv(x, cin, mid * 4, 1, stride=stride, gain=1.0, stem=s + "_down")
                x = g.op("Relu", [g.op("Add", [y, sc], stem=s + "_add")], stem=s + "_out")
                cin = mid * 4
        x = g.op("Flatten", [g.op("GlobalAveragePool", [x])], axis=1)
        y = n.dense(x, cin, 1000, stem="fc")
        return self.finish(n, y, [1, 1000], ["fc_w", "fc_b"])


_MBV3 = [  # kernel, expansion, out, squeeze-excite, activation, stride
    (3, 16, 16, False, "relu", 1), (3, 64, 24, False, "relu", 2), (3, 72, 24, False, "relu", 1),
    (5, 72, 40, True, "relu", 2), (5, 120, 40, True, "relu", 1), (5, 120, 40, True, "relu", 1),
    (3, 240, 80, False, "hswish", 2), (3, 200, 80, False, "hswish", 1), (3, 184, 80, False, "hswish", 1),
    (3, 184, 80, False, "hswish", 1), (3, 480, 112, True, "hswish", 1), (3, 672, 112, True, "hswish", 1),
    (5, 672, 160, True, "hswish", 2), (5, 960, 160, True, "hswish", 1), (5, 960, 160, True, "hswish", 1),
]


class MobileNetV3(ImageWorkload):
    id = "mobilenet_v3"
    name = "MobileNetV3-Large"
    output_kind = "logits"
    onnx_precisions = ("fp32", "fp16")
    description = "MobileNetV3-Large image classifier, 1000 classes"

    def __init__(self, full):
        self.mult = 1.0 if full else 0.25
        super().__init__(224 if full else 64, 64 if full else 8)
        self.decision_gates()

    def graph(self):
        n = Net(self.id, self.w)
        g = n.g
        ch = lambda c: make_divisible(c * self.mult)  # noqa: E731
        x = g.input("input", np.float32, [1, 3, self.side, self.side])
        cin = ch(16)
        x = n.conv(x, 3, cin, 3, stride=2, act="hswish", stem="stem")
        for i, (k, exp, out, se, act, stride) in enumerate(_MBV3):
            s = "block%d" % i
            exp, out = ch(exp), ch(out)
            y = x
            if exp != cin:
                y = n.conv(y, cin, exp, 1, act=act, stem=s + "_expand")
            y = n.conv(y, exp, exp, k, stride=stride, groups=exp, act=act, stem=s + "_dw")
            if se:
                sq = make_divisible(exp // 4)
                p = g.op("GlobalAveragePool", [y], stem=s + "_pool")
                p = n.conv(p, exp, sq, 1, act="relu", stem=s + "_se1")
                p = n.conv(p, sq, exp, 1, act="hsigmoid", gain=1.0, stem=s + "_se2")
                y = g.op("Mul", [y, p], stem=s + "_scale")
            y = n.conv(y, exp, out, 1, gain=1.0, stem=s + "_project")
            if stride == 1 and cin == out:
                y = g.op("Add", [y, x], stem=s + "_add")
            x, cin = y, out
        last = ch(960)
        x = n.conv(x, cin, last, 1, act="hswish", stem="last")
        x = g.op("GlobalAveragePool", [x])
        x = n.conv(x, last, 1280, 1, act="hswish", stem="head")
        x = n.conv(x, 1280, 1000, 1, gain=1.0, stem="classifier")
        y = g.op("Flatten", [x], axis=1)
        return self.finish(n, y, [1, 1000], ["classifier_w", "classifier_b"])


_MBV2 = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1), (6, 160, 3, 2), (6, 320, 1, 1)]


class DeepLabV3(ImageWorkload):
    id = "deeplabv3"
    name = "DeepLabV3"
    output_kind = "dense"
    onnx_precisions = ("fp32", "fp16")
    description = "DeepLabV3 semantic segmentation (MobileNetV2 backbone, output stride 16, ASPP), 21 classes"
    classes = 21
    gate = {"min_miou": 0.9}
    gate_strict = {"min_miou": 0.98}
    logit_std = 3.0

    def __init__(self, full):
        self.mult = 1.0 if full else 0.25
        self.aspp = 256 if full else 32
        super().__init__(513 if full else 65, 32 if full else 4)

    def graph(self):
        n = Net(self.id, self.w)
        g = n.g
        ch = lambda c: make_divisible(c * self.mult)  # noqa: E731
        x = g.input("input", np.float32, [1, 3, self.side, self.side])
        cin = ch(32)
        x = n.conv(x, 3, cin, 3, stride=2, act="relu6", stem="stem")
        stride_total, dilation = 2, 1
        for si, (t, c, reps, s) in enumerate(_MBV2):
            out = ch(c)
            for r in range(reps):
                stride = s if r == 0 else 1
                if stride == 2 and stride_total == 16:
                    dilation, stride = dilation * 2, 1
                elif stride == 2:
                    stride_total *= 2
                name = "ir%d_%d" % (si, r)
                hidden = cin * t
                y = x
                if t != 1:
                    y = n.conv(y, cin, hidden, 1, act="relu6", stem=name + "_expand")
                y = n.conv(y, hidden, hidden, 3, stride=stride, dilation=dilation, groups=hidden, act="relu6",
                           stem=name + "_dw")
                y = n.conv(y, hidden, out, 1, gain=1.0, stem=name + "_project")
                if stride == 1 and cin == out:
                    y = g.op("Add", [y, x], stem=name + "_add")
                x, cin = y, out
        side = -(-self.side // 16)
        a = self.aspp
        branches = [n.conv(x, cin, a, 1, act="relu", stem="aspp0")]
        for i, rate in enumerate((6, 12, 18)):
            branches.append(n.conv(x, cin, a, 3, dilation=rate, act="relu", stem="aspp%d" % (i + 1)))
        p = g.op("GlobalAveragePool", [x], stem="aspp_pool")
        p = n.conv(p, cin, a, 1, act="relu", stem="aspp_pool_conv")
        branches.append(g.op("Expand", [p, g.const("aspp_shape", np.array([1, a, side, side], np.int64))]))
        y = g.op("Concat", branches, axis=1)
        y = n.conv(y, 5 * a, a, 1, act="relu", stem="aspp_project")
        y = n.conv(y, a, a, 3, act="relu", stem="head")
        y = n.conv(y, a, self.classes, 1, gain=1.0, stem="classifier")
        sizes = g.const("resize_sizes", np.array([1, self.classes, self.side, self.side], np.int64))
        y = g.op("Resize", [y, "", "", sizes], mode="linear", coordinate_transformation_mode="align_corners")
        return self.finish(n, y, [1, self.classes, self.side, self.side], ["classifier_w", "classifier_b"])

    def eval_reference_arrays(self, outputs):
        """Per-pixel class labels, and the pixels whose two best classes are too close to call."""
        labels, low = [], []
        for o in outputs:
            v = np.asarray(o["logits"], np.float64)[0]
            top = np.sort(v, axis=0)
            labels.append(np.argmax(v, axis=0).astype(np.uint8))
            margin = top[-1] - top[-2]
            low.append((margin < 0.02 * float(np.max(np.abs(v)))).astype(np.uint8))
        return [("logits", np.stack(labels)), ("logits__low_margin", np.stack(low))]
