"""Language models: a Granite-style decoder (RMSNorm, rotary positions, grouped-query
attention, SwiGLU, tied embeddings, Granite's multipliers) in prefill and decode form, and a
BERT-base encoder."""
import math
import weakref

import numpy as np

from . import exactmath as em
from .evaluate import Evaluator
from .layers import Net
from .weights import Weights, pow2_near
from .workload import Workload

NEG = -10000.0


class DecoderConfig:
    def __init__(self, vocab, dim, layers, heads, kv_heads, ffn):
        self.vocab, self.dim, self.layers = vocab, dim, layers
        self.heads, self.kv_heads, self.ffn = heads, kv_heads, ffn
        self.head_dim = dim // heads
        self.embedding_multiplier = 12.0
        self.residual_multiplier = 0.22
        self.attention_multiplier = 1.0 / self.head_dim
        self.eps = 1e-6
        self.rope_base = 10000.0


class DecoderWeights:
    """One set of decoder weights, shared by every graph built on it."""

    def __init__(self, cfg, *seed):
        self.cfg = cfg
        w = Weights("decoder", *seed)
        c = cfg
        kvd = c.kv_heads * c.head_dim
        self.embed = w.grid((c.vocab, c.dim), 1, gain=1.0 / 12.0)
        self.layers = []
        for _ in range(c.layers):
            self.layers.append({
                "norm1": w.gains((c.dim,)), "wq": w.grid((c.dim, c.dim), c.dim, 1.0),
                "wk": w.grid((c.dim, kvd), c.dim, 1.0), "wv": w.grid((c.dim, kvd), c.dim, 1.0),
                "wo": w.grid((c.dim, c.dim), c.dim, 1.0), "norm2": w.gains((c.dim,)),
                "wg": w.grid((c.dim, c.ffn), c.dim, 1.0), "wu": w.grid((c.dim, c.ffn), c.dim, 1.0),
                "wd": w.grid((c.ffn, c.dim), c.ffn, 1.0),
            })
        self.norm = w.gains((c.dim,))
        self.logits_scaling = None
        self.count = w.count


def rope_tables(cfg, positions):
    half = cfg.head_dim // 2
    i = np.arange(half, dtype=np.float64)
    inv = em.exp(-(2.0 * i / cfg.head_dim) * math.log(cfg.rope_base))
    ang = np.asarray(positions, np.float64).reshape(-1, 1) * inv.reshape(1, -1)
    ang = np.concatenate([ang, ang], axis=1)
    return em.cos(ang).astype(np.float32), em.sin(ang).astype(np.float32)


class _Decoder(Net):
    def __init__(self, name, dw):
        super().__init__(name, None)
        self.dw = dw
        self.c = dw.cfg
        g = self.g
        self.eps = g.const("eps", np.array(self.c.eps, np.float32))
        self.axes = {}

    def shape(self, dims):
        key = tuple(dims)
        if key not in self.axes:
            self.axes[key] = self.g.const("shape", np.array(dims, np.int64))
        return self.axes[key]

    def rmsnorm(self, x, gain, stem):
        g = self.g
        ms = g.op("ReduceMean", [g.op("Mul", [x, x], stem=stem + "_sq")], stem=stem + "_ms", axes=[-1], keepdims=1)
        inv = g.op("Reciprocal", [g.op("Sqrt", [g.op("Add", [ms, self.eps], stem=stem + "_eps")])])
        return g.op("Mul", [g.op("Mul", [x, inv], stem=stem + "_n"), g.const(stem + "_g", gain)], stem=stem)

    def rotate(self, x, cos, sin, stem):
        g = self.g
        half = self.c.head_dim // 2
        a, b = g.op("Split", [x, g.const("halves", np.array([half, half], np.int64))], stem=stem + "_split",
                    outputs=2, axis=-1)
        rot = g.op("Concat", [g.op("Neg", [b]), a], axis=-1)
        return g.op("Add", [g.op("Mul", [x, cos]), g.op("Mul", [rot, sin])], stem=stem)

    def heads(self, x, seq, count, stem):
        g = self.g
        y = g.op("Reshape", [x, self.shape([1, seq, count, self.c.head_dim])], stem=stem + "_split")
        return g.op("Transpose", [y], stem=stem, perm=[0, 2, 1, 3])

    def repeat_kv(self, x, seq, stem):
        g = self.g
        c = self.c
        rep = c.heads // c.kv_heads
        if rep == 1:
            return x
        y = g.op("Unsqueeze", [x, g.const("axis2", np.array([2], np.int64))])
        y = g.op("Expand", [y, self.shape([1, c.kv_heads, rep, seq, c.head_dim])])
        return g.op("Reshape", [y, self.shape([1, c.heads, seq, c.head_dim])], stem=stem)

    def block(self, x, i, seq, total, cos, sin, mask, past=None):
        """One decoder layer on seq new tokens attending to total positions (past included)."""
        g, c, L = self.g, self.c, self.dw.layers[i]
        s = "layer%d" % i
        n = self.rmsnorm(x, L["norm1"], s + "_norm1")
        q = self.heads(g.op("MatMul", [n, g.const(s + "_wq", L["wq"])], stem=s + "_q"), seq, c.heads, s + "_qh")
        k = self.heads(g.op("MatMul", [n, g.const(s + "_wk", L["wk"])], stem=s + "_k"), seq, c.kv_heads, s + "_kh")
        v = self.heads(g.op("MatMul", [n, g.const(s + "_wv", L["wv"])], stem=s + "_v"), seq, c.kv_heads, s + "_vh")
        q = self.rotate(q, cos, sin, s + "_qrot")
        k = self.rotate(k, cos, sin, s + "_krot")
        self.present = getattr(self, "present", []) + [(k, v)]
        if past is not None:
            k = g.op("Concat", [past[0], k], stem=s + "_kcat", axis=2)
            v = g.op("Concat", [past[1], v], stem=s + "_vcat", axis=2)
        k = self.repeat_kv(k, total, s + "_krep")
        v = self.repeat_kv(v, total, s + "_vrep")
        kt = g.op("Transpose", [k], stem=s + "_kt", perm=[0, 1, 3, 2])
        att = g.op("Mul", [g.op("MatMul", [q, kt], stem=s + "_qk"), self.att_mult], stem=s + "_scores")
        if mask is not None:
            att = g.op("Add", [att, mask], stem=s + "_masked")
        p = g.op("Softmax", [att], stem=s + "_probs", axis=-1)
        o = g.op("Transpose", [g.op("MatMul", [p, v], stem=s + "_ctx")], perm=[0, 2, 1, 3])
        o = g.op("Reshape", [o, self.shape([1, seq, c.dim])], stem=s + "_merge")
        o = g.op("MatMul", [o, g.const(s + "_wo", L["wo"])], stem=s + "_o")
        x = g.op("Add", [x, g.op("Mul", [o, self.res_mult])], stem=s + "_res1")
        n = self.rmsnorm(x, L["norm2"], s + "_norm2")
        gate = g.op("MatMul", [n, g.const(s + "_wg", L["wg"])], stem=s + "_gate")
        up = g.op("MatMul", [n, g.const(s + "_wu", L["wu"])], stem=s + "_up")
        h = g.op("Mul", [g.op("Mul", [gate, g.op("Sigmoid", [gate])], stem=s + "_silu"), up], stem=s + "_glu")
        d = g.op("MatMul", [h, g.const(s + "_wd", L["wd"])], stem=s + "_down")
        return g.op("Add", [x, g.op("Mul", [d, self.res_mult])], stem=s + "_res2")

    def graph(self, seq, past_len=0):
        """Logits of the next token after seq new tokens (and past_len cached positions)."""
        g, c, dw = self.g, self.c, self.dw
        total = seq + past_len
        ids = g.input("input_ids", np.int64, [1, seq])
        past = []
        for i in range(c.layers if past_len else 0):
            shape = [1, c.kv_heads, past_len, c.head_dim]
            past.append((g.input("past_key_%d" % i, np.float32, shape), g.input("past_value_%d" % i, np.float32, shape)))
        emb = g.const("embed", dw.embed)
        x = g.op("Mul", [g.op("Gather", [emb, ids], axis=0), g.const("emb_mult", np.array(c.embedding_multiplier, np.float32))])
        self.att_mult = g.const("att_mult", np.array(c.attention_multiplier, np.float32))
        self.res_mult = g.const("res_mult", np.array(c.residual_multiplier, np.float32))
        cos, sin = rope_tables(c, np.arange(past_len, total))
        cos, sin = g.const("rope_cos", cos), g.const("rope_sin", sin)
        mask = None
        if seq > 1:
            m = np.triu(np.full((seq, total), NEG, np.float32), 1 + past_len)
            mask = g.const("causal_mask", m)
        for i in range(c.layers):
            x = self.block(x, i, seq, total, cos, sin, mask, past[i] if past else None)
        x = self.rmsnorm(x, dw.norm, "final_norm")
        last = g.op("Gather", [x, g.const("last", np.array(seq - 1, np.int64))], axis=1)
        head = g.op("Transpose", [emb], stem="lm_head_w", perm=[1, 0])
        logits = g.op("MatMul", [last, head], stem="lm_head")
        scale = 1.0 if dw.logits_scaling is None else dw.logits_scaling
        logits = g.op("Mul", [logits, g.const("logits_scaling", np.array(1.0 / scale, np.float32))])
        g.output(logits, "logits", np.float32, [1, c.vocab])
        return g


def tokens(vocab, count, seq, *seed):
    """Token sequences with a skewed distribution and repeated phrases, as text has."""
    rng = Weights("tokens", vocab, count, seq, *seed).rng
    out = np.empty((count, seq), np.int64)
    for n in range(count):
        r = rng.integers(0, 1 << 16, seq)
        ids = (((r * r) >> 16) * vocab) >> 16
        for _ in range(seq // 16):
            a, b, ln = (int(v) for v in rng.integers(0, seq, 3))
            ln = ln % 8 + 2
            if a + ln <= seq and b + ln <= seq:
                ids[b : b + ln] = ids[a : a + ln]
        out[n] = ids
    return out


def calibrate_logits(dw, build, feeds, target=8.0):
    """Sets the decoder's logits scaling (a power of two) so that next-token logits of the main
    input have a standard deviation near target: decisive, like a trained model's."""
    dw.logits_scaling = 1.0
    out = Evaluator(build(), exact=True).run(feeds)["logits"]
    dw.logits_scaling = 1.0 / pow2_near(target / max(float(np.std(out)), 1e-12))


# Weights shared by the workloads built on them, kept only while one of those is alive.
_DECODERS = weakref.WeakValueDictionary()


def decoder_weights(key, cfg):
    dw = _DECODERS.get(key)
    if dw is None:
        dw = _DECODERS[key] = DecoderWeights(cfg, key)
    return dw


class DecoderLM(Workload):
    """Next-token logits of a prompt (prefill)."""

    category = "language"
    output_kind = "lm_logits"
    onnx_precisions = ("fp32", "fp16", "a8w8")
    calibration_samples = 4

    def __init__(self, wid, name, cfg, weights_key, seq, eval_n, tokens_key, precisions=None):
        self.id, self.name = wid, name
        self.cfg = cfg
        self.dw = decoder_weights(weights_key, cfg)
        self.seq = seq
        self.eval_n = eval_n
        self.tokens_per_inference = seq
        if precisions:
            self.onnx_precisions = precisions
        self.decision_gates()
        if "w4" in self.onnx_precisions:
            # 4-bit weights move the distribution more than a trained model's would; the gate
            # still catches a broken variant.
            self.gate = {"min_snr_db": 15.0, "max_mean_kl": 0.25, "max_flips": max(1, eval_n // 8)}
        toks = tokens(cfg.vocab, 1 + eval_n, seq, tokens_key)
        self._main = [("input_ids", toks[:1])]
        self._eval = [("input_ids", toks[1:])] if eval_n else None
        self.description = "Decoder-only language model (%d layers, width %d, vocabulary %d), %d-token prompt" % (
            cfg.layers, cfg.dim, cfg.vocab, seq)

    def inputs(self):
        return self._main

    def eval_inputs(self):
        return self._eval

    def graph(self):
        if self.dw.logits_scaling is None:
            calibrate_logits(self.dw, lambda: _Decoder(self.id, self.dw).graph(self.seq), dict(self._main))
        return _Decoder(self.id, self.dw).graph(self.seq)

    def param_count(self, graph):
        return self.dw.count


class DecoderStep(DecoderLM):
    """One decode step: the next token's logits given a cached past of kv_len positions."""

    def __init__(self, wid, name, cfg, weights_key, past_len, tokens_key, precisions=None):
        super().__init__(wid, name, cfg, weights_key, past_len + 1, 0, tokens_key, precisions)
        self.past_len = past_len
        self.tokens_per_inference = 1
        self.description = "Decoder-only language model (%d layers, width %d), one decode step after %d cached tokens" % (
            cfg.layers, cfg.dim, past_len)
        self.extra_keys = {"kv_len": past_len}
        self.gate = {"min_snr_db": 20.0, "min_cosine": 0.99, "require_top1": True}
        self.gate_strict = {"min_snr_db": 35.0, "min_cosine": 0.9999, "require_top1": True}
        self._prompt = self._main[0][1]

    def graph(self):
        if self.dw.logits_scaling is None:
            calibrate_logits(self.dw, lambda: _Decoder(self.id, self.dw).graph(self.seq), {"input_ids": self._prompt})
        return _Decoder(self.id, self.dw).graph(1, self.past_len)

    def inputs(self):
        """The last prompt token, and the keys and values of the earlier ones as the prefill
        graph computes them."""
        if not hasattr(self, "_step"):
            prefill = _Decoder(self.id, self.dw)
            g = prefill.graph(self.past_len)
            names = {}
            for i, (k, v) in enumerate(prefill.present):
                names[k], names[v] = "past_key_%d" % i, "past_value_%d" % i
            kept = {}

            def observe(name, node, value):
                if name in names:
                    kept[names[name]] = value.astype(np.float32)

            Evaluator(g, exact=True).run({"input_ids": self._prompt[:, : self.past_len]}, observe)
            feeds = [("input_ids", self._prompt[:, self.past_len :])]
            for i in range(self.cfg.layers):
                feeds += [("past_key_%d" % i, kept["past_key_%d" % i]), ("past_value_%d" % i, kept["past_value_%d" % i])]
            self._step = feeds
        return self._step


class BertBase(Workload):
    """BERT-base encoder: the last hidden state of every token."""

    id = "bert_base"
    name = "BERT-base"
    category = "language"
    output_kind = "dense"
    scored = False
    download = "on-demand"
    onnx_precisions = ("fp32", "fp16")
    gate = {"min_snr_db": 20.0, "min_token_cosine": 0.99}
    gate_strict = {"min_snr_db": 40.0, "min_token_cosine": 0.9999}

    def __init__(self, full):
        if full:
            self.vocab, self.dim, self.layers, self.heads, self.ffn, self.seq, self.eval_n = 30522, 768, 12, 12, 3072, 128, 32
        else:
            self.vocab, self.dim, self.layers, self.heads, self.ffn, self.seq, self.eval_n = 512, 32, 2, 4, 64, 16, 4
        self.tokens_per_inference = None
        self.description = "BERT-base encoder (%d layers, width %d), %d tokens" % (self.layers, self.dim, self.seq)
        w = Weights("bert", self.vocab, self.dim)
        self.w = w
        count = 1 + self.eval_n
        ids = tokens(self.vocab, count, self.seq, "bert") % (self.vocab - 1) + 1
        lengths = w.ints((count,), self.seq // 4, self.seq)
        lengths[0] = self.seq
        mask = (np.arange(self.seq).reshape(1, -1) < lengths.reshape(-1, 1)).astype(np.int64)
        ids = ids * mask
        types = (np.arange(self.seq).reshape(1, -1) >= (lengths // 2).reshape(-1, 1)).astype(np.int64) * mask
        arrays = [("input_ids", ids), ("attention_mask", mask), ("token_type_ids", types)]
        self._main = [(k, a[:1]) for k, a in arrays]
        self._eval = [(k, a[1:]) for k, a in arrays]

    def inputs(self):
        return self._main

    def eval_inputs(self):
        return self._eval

    def graph(self):
        n = Net(self.id, self.w)
        g, w = n.g, self.w
        self._g = g
        d, s, h = self.dim, self.seq, self.heads
        dh = d // h
        ids = g.input("input_ids", np.int64, [1, s])
        mask = g.input("attention_mask", np.int64, [1, s])
        types = g.input("token_type_ids", np.int64, [1, s])
        x = g.op("Gather", [g.const("word_emb", w.grid((self.vocab, d), 1, 1.0)), ids], axis=0)
        pos = g.op("Gather", [g.const("pos_emb", w.grid((512 if d > 64 else 64, d), 1, 1.0)),
                              g.const("positions", np.arange(s, dtype=np.int64).reshape(1, s))], axis=0)
        typ = g.op("Gather", [g.const("type_emb", w.grid((2, d), 1, 1.0)), types], axis=0)
        x = self.layernorm(g.op("Add", [g.op("Add", [x, pos]), typ]), "emb_ln")
        m = g.op("Cast", [mask], to=1)
        m = g.op("Mul", [g.op("Sub", [g.const("one", np.array(1, np.float32)), m]), g.const("neg", np.array(NEG, np.float32))])
        m = g.op("Unsqueeze", [m, g.const("mask_axes", np.array([1, 2], np.int64))], stem="mask")
        split = g.const("heads_shape", np.array([1, s, h, dh], np.int64))
        merge = g.const("merge_shape", np.array([1, s, d], np.int64))
        scale = g.const("att_scale", np.array(1.0 / math.sqrt(dh), np.float32))
        for i in range(self.layers):
            p = "layer%d" % i

            def heads(t, stem):
                return g.op("Transpose", [g.op("Reshape", [t, split])], stem=stem, perm=[0, 2, 1, 3])

            q = heads(n.dense(x, d, d, stem=p + "_q"), p + "_qh")
            k = heads(n.dense(x, d, d, stem=p + "_k"), p + "_kh")
            v = heads(n.dense(x, d, d, stem=p + "_v"), p + "_vh")
            att = g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])]), scale])
            probs = g.op("Softmax", [g.op("Add", [att, m])], axis=-1, stem=p + "_probs")
            ctx = g.op("Reshape", [g.op("Transpose", [g.op("MatMul", [probs, v])], perm=[0, 2, 1, 3]), merge])
            x = self.layernorm(g.op("Add", [x, n.dense(ctx, d, d, stem=p + "_o")]), p + "_ln1")
            f = n.dense(x, d, self.ffn, stem=p + "_ffn1")
            erf = g.op("Erf", [g.op("Div", [f, g.const("sqrt2", np.array(math.sqrt(2.0), np.float32))])])
            f = g.op("Mul", [g.op("Mul", [f, g.op("Add", [erf, g.const("one_f", np.array(1, np.float32))])]),
                             g.const("half", np.array(0.5, np.float32))], stem=p + "_gelu")
            x = self.layernorm(g.op("Add", [x, n.dense(f, self.ffn, d, stem=p + "_ffn2")]), p + "_ln2")
        g.output(x, "last_hidden_state", np.float32, [1, s, d])
        return g

    def layernorm(self, x, stem):
        g = self._g
        return g.op("LayerNormalization", [x, g.const(stem + "_g", self.w.gains((self.dim,))),
                                           g.const(stem + "_b", self.w.offsets((self.dim,), 0.05))],
                    stem=stem, axis=-1, epsilon=1e-12)
