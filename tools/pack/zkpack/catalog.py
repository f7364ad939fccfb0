"""The workloads of the pack, in manifest order, at the two sizes."""
from .peak import GEMM_PRECISIONS, PeakChain
from .vision import DeepLabV3, MobileNetV3, ResNet50


def catalog(size):
    full = size == "full"
    peaks = [
        PeakChain("peak_2048x2048x4", *((2048, 2048, 4) if full else (64, 64, 4))),
        PeakChain("peak_512x2048x8", *((512, 2048, 8) if full else (16, 64, 8)),
                  gemm_precisions=tuple(p for p in GEMM_PRECISIONS if p != "fp8")),
        PeakChain("peak_8192x4096x4", *((8192, 4096, 4) if full else (128, 96, 4)), tier="large"),
    ]
    return peaks + [MobileNetV3(full), ResNet50(full), DeepLabV3(full)]
