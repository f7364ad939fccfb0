"""Evaluation metrics and gate checks, as the benchmark computes them, for the generator's
self-check that every shipped variant passes its workload's gates."""
import numpy as np


def _softmax(v):
    m = np.max(v)
    e = np.exp(v - m)
    return e / np.sum(e)


def _snr(ref, out):
    d = np.sqrt(np.sum((out - ref) ** 2))
    n = np.sqrt(np.sum(ref**2))
    if d == 0:
        return 120.0
    if not n > 0:
        return None
    return min(120.0, 20 * np.log10(n / d))


def _cos(a, b):
    return float(np.dot(a, b) / max(np.linalg.norm(a) * np.linalg.norm(b), 1e-12))


def _top5(v):
    order = np.argsort(v, kind="stable")
    return set(order[-5:].tolist()) if v.size > 5 else set(range(v.size))


def eval_metrics(kind, refs, outputs, inputs):
    names = [k for k in refs if "__" not in k]
    name = names[0]
    ref = np.asarray(refs[name])
    n = ref.shape[0]
    res = {"n": n}
    if kind in ("logits", "lm_logits"):
        rv = ref.reshape(n, -1).astype(np.float64)
        ov = np.stack([np.asarray(o[name], np.float64).reshape(-1) for o in outputs])
        kls, coss, decisive, flips, miss = [], [], 0, 0, 0
        for f, g in zip(rv, ov):
            p, q = _softmax(f), _softmax(g)
            kls.append(float(np.sum(p * (np.log(p + 1e-12) - np.log(q + 1e-12)))))
            coss.append(_cos(f, g))
            ps = np.sort(p)
            if ps[-1] - ps[-2] >= 0.1:
                decisive += 1
                flips += int(np.argmax(f) != np.argmax(g))
            miss += int(int(np.argmax(g)) not in _top5(f))
        res.update(mean_kl=float(np.mean(kls)), snr_db=_snr(rv, ov), mean_cosine=float(np.mean(coss)),
                   n_decisive=decisive, flips=flips, top5_miss=miss)
    elif kind == "dense" and ref.ndim == 3 and ref.dtype == np.uint8:
        mask = refs.get(name + "__low_margin")
        labels, preds = [], []
        for i, o in enumerate(outputs):
            out = np.asarray(o[name], np.float64).reshape(-1, ref.shape[1] * ref.shape[2])
            keep = np.ones(ref.shape[1] * ref.shape[2], bool) if mask is None else mask[i].reshape(-1) == 0
            labels.append(ref[i].reshape(-1)[keep].astype(np.int64))
            preds.append(np.argmax(out, axis=0)[keep])
        lab, pre = np.concatenate(labels), np.concatenate(preds)
        k = 1 + int(max(lab.max(initial=0), pre.max(initial=0)))
        conf = np.zeros((k, k), np.int64)
        np.add.at(conf, (lab, pre), 1)
        ious = []
        for c in range(k):
            union = conf[c].sum() + conf[:, c].sum() - conf[c, c]
            if union > 0:
                ious.append(conf[c, c] / union)
        res.update(miou=float(np.mean(ious)) if ious else float("nan"),
                   pixel_agree=float(np.trace(conf) / lab.size) if lab.size else float("nan"))
    elif kind == "dense":
        e = ref.shape[-1]
        rv = ref.reshape(-1, e).astype(np.float64)
        ov = np.concatenate([np.asarray(o[name], np.float64).reshape(-1, e) for o in outputs])
        cos = np.array([_cos(a, b) for a, b in zip(rv, ov)])
        w = np.asarray(inputs["attention_mask"], np.float64).reshape(-1) if "attention_mask" in inputs else np.ones(len(cos))
        res.update(token_cosine=float(np.sum(cos * w) / max(np.sum(w), 1)), snr_db=_snr(rv, ov))
    elif kind == "embedding":
        rv = ref.reshape(n, -1).astype(np.float64)
        ov = np.stack([np.asarray(o[name], np.float64).reshape(-1) for o in outputs])
        cos = [_cos(a, b) for a, b in zip(rv, ov)]
        res.update(mean_cosine=float(np.mean(cos)), p10_cosine=float(np.percentile(cos, 10)), snr_db=_snr(rv, ov))
    return res


def fidelity(refs, outputs):
    r = np.concatenate([np.asarray(v, np.float64).reshape(-1) for v in refs.values()])
    o = np.concatenate([np.asarray(outputs[k], np.float64).reshape(-1) for k in refs])
    return {"snr_db": _snr(r, o), "cosine": _cos(r, o), "top1": bool(np.argmax(r) == np.argmax(o))}


_BOUNDS = [("min_snr_db", "snr_db", 1), ("max_mean_kl", "mean_kl", -1), ("max_flips", "flips", -1),
           ("max_top5_miss", "top5_miss", -1), ("min_miou", "miou", 1), ("min_token_cosine", "token_cosine", 1),
           ("min_mean_cosine", "mean_cosine", 1), ("min_p10_cosine", "p10_cosine", 1)]


def check_gate(metrics, gate):
    """(pass, tightest bound key, slack) of evaluation metrics against a gate."""
    table = {k: (m, d) for k, m, d in _BOUNDS}
    ok, tight, best = True, None, None
    for key, bound in gate.items():
        if key not in table or bound is None:
            continue
        metric, direction = table[key]
        value = metrics.get(metric)
        if value is None:
            return False, key, None
        slack = (value - bound) * direction
        ok = ok and slack >= 0
        rel = slack if bound == 0 else slack / max(abs(bound), 1e-9)
        if best is None or rel < best:
            best, tight = rel, (key, slack)
    return ok, tight


def passes_gate(fid, gate):
    """Whether the fidelity of one inference passes a gate's single-run bounds."""
    for key, metric in (("min_snr_db", "snr_db"), ("min_cosine", "cosine")):
        if gate.get(key) is not None and (fid.get(metric) is None or fid[metric] < gate[key]):
            return False
    if gate.get("require_top1") and not fid.get("top1", True):
        return False
    return True
