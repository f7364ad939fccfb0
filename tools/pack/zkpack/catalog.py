"""The workloads of the pack, in manifest order, at the two sizes."""
from .peak import GEMM_PRECISIONS, PeakChain
from .language import BertBase, DecoderConfig, DecoderLM, DecoderStep
from .vision import DeepLabV3, MobileNetV3, ResNet50


def catalog(size):
    """The workloads in manifest order, each made only when it is reached, so that a caller that
    drops every workload when done holds one workload's weights at a time."""
    full = size == "full"
    yield PeakChain("peak_2048x2048x4", *((2048, 2048, 4) if full else (64, 64, 4)))
    yield PeakChain("peak_512x2048x8", *((512, 2048, 8) if full else (16, 64, 8)),
                    gemm_precisions=tuple(p for p in GEMM_PRECISIONS if p != "fp8"))
    yield PeakChain("peak_8192x4096x4", *((8192, 4096, 4) if full else (128, 96, 4)), tier="large")
    yield MobileNetV3(full)
    yield ResNet50(full)
    yield DeepLabV3(full)
    if full:
        g30, g125, llm = (DecoderConfig(49152, 384, 6, 6, 2, 1024), DecoderConfig(49152, 768, 12, 12, 4, 2048),
                          DecoderConfig(49152, 1024, 8, 16, 4, 2816))
        seq, n, llm_seq, llm_n = 128, 64, 512, 8
    else:
        g30, g125, llm = (DecoderConfig(512, 32, 2, 4, 2, 64), DecoderConfig(512, 48, 2, 4, 2, 96),
                          DecoderConfig(512, 64, 2, 4, 2, 128))
        seq, n, llm_seq, llm_n = 16, 8, 32, 4
    yield DecoderLM("granite_30m", "Granite 30M", g30, "granite-30m", seq, n, "granite")
    yield _on_demand(DecoderLM("granite_125m", "Granite 125M", g125, "granite-125m", seq, n, "granite",
                               ("fp32", "fp16", "w8", "w4")))
    # Made together: the decode step takes the logit scaling that the prefill's build calibrates
    # on their shared weights.
    pair = [_on_demand(DecoderLM("llm_prefill", "LLM prefill", llm, "llm", llm_seq, llm_n, "llm", ("fp16", "w8", "w4"))),
            _on_demand(DecoderStep("llm_decode", "LLM decode", llm, "llm", llm_seq - 1, "llm-decode",
                                   ("fp16", "w8", "w4")))]
    while pair:
        yield pair.pop(0)
    yield BertBase(full)


def _on_demand(w):
    w.scored, w.download = False, "on-demand"
    return w
