"""The workloads of the pack, in manifest order, at the two sizes."""
from .peak import GEMM_PRECISIONS, PeakChain
from .language import BertBase, DecoderConfig, DecoderLM, DecoderStep
from .vision import DeepLabV3, MobileNetV3, ResNet50


def catalog(size):
    full = size == "full"
    peaks = [
        PeakChain("peak_2048x2048x4", *((2048, 2048, 4) if full else (64, 64, 4))),
        PeakChain("peak_512x2048x8", *((512, 2048, 8) if full else (16, 64, 8)),
                  gemm_precisions=tuple(p for p in GEMM_PRECISIONS if p != "fp8")),
        PeakChain("peak_8192x4096x4", *((8192, 4096, 4) if full else (128, 96, 4)), tier="large"),
    ]
    if full:
        g30, g125, llm = (DecoderConfig(49152, 384, 6, 6, 2, 1024), DecoderConfig(49152, 768, 12, 12, 4, 2048),
                          DecoderConfig(49152, 1024, 8, 16, 4, 2816))
        seq, n, llm_seq, llm_n = 128, 64, 512, 8
    else:
        g30, g125, llm = (DecoderConfig(512, 32, 2, 4, 2, 64), DecoderConfig(512, 48, 2, 4, 2, 96),
                          DecoderConfig(512, 64, 2, 4, 2, 128))
        seq, n, llm_seq, llm_n = 16, 8, 32, 4
    granite_125m = DecoderLM("granite_125m", "Granite 125M", g125, "granite-125m", seq, n, "granite",
                             ("fp32", "fp16", "w8", "w4"))
    llm_prefill = DecoderLM("llm_prefill", "LLM prefill", llm, "llm", llm_seq, llm_n, "llm", ("fp16", "w8", "w4"))
    llm_decode = DecoderStep("llm_decode", "LLM decode", llm, "llm", llm_seq - 1, "llm-decode", ("fp16", "w8", "w4"))
    for w in (granite_125m, llm_prefill, llm_decode):
        w.scored, w.download = False, "on-demand"
    return peaks + [
        MobileNetV3(full), ResNet50(full), DeepLabV3(full),
        DecoderLM("granite_30m", "Granite 30M", g30, "granite-30m", seq, n, "granite"),
        granite_125m, llm_prefill, llm_decode, BertBase(full),
    ]
