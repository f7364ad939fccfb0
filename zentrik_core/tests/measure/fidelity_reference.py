# Reference computation of output fidelity and evaluation metrics with NumPy, for the
# differential tests. Reads one case per line on standard input and prints one canonical result
# per line (see canon()).
#
# Case lines:
#   F <kind> <arrays: reference> <arrays: outputs>
#   E <kind> <arrays: references> <sample count> (<arrays: outputs>)... <arrays: inputs>
# where <arrays> is a count followed by, per array, name dtype ndim dims... hexbytes ("-" for
# none) and <kind> is "-" for no kind.
#
# Sums of the formulas run left to right from +0.0 in one accumulator; means and percentiles
# are NumPy's; exp and log are the C library's (through the math module).
import math
import struct
import sys
import warnings

import numpy as np

warnings.simplefilter('ignore')
np.seterr(all='ignore')

INF = float('inf')


def lsum(values):
    s = 0.0
    for x in values:
        s += x
    return s


def fdiv(a, b):
    return float(np.float64(a) / np.float64(b))


def ln(x):
    if x == 0.0:
        return -INF
    return math.log(x)


def log10(x):
    return fdiv(ln(x), 2.302585092994046)


def norm(v):
    return math.sqrt(lsum(x * x for x in v))


def dot(a, b):
    return lsum(x * y for x, y in zip(a, b))


def norm_diff(a, b):
    return math.sqrt(lsum((x - y) * (x - y) for x, y in zip(a, b)))


def snr(ref, out):
    d = norm_diff(out, ref)
    if d == 0.0:
        return 120.0
    nr = norm(ref)
    if not nr > 0.0:
        return None
    db = 20.0 * log10(fdiv(nr, d))
    return 120.0 if db > 120.0 else db


def np_mean(values):
    return float(np.mean(np.array(values, dtype=np.float64)))


def np_percentile(values, q):
    a = np.array(values, dtype=np.float64)
    if not np.isnan(a).any():
        return float(np.percentile(a, q))
    # NumPy answers NaN as soon as one value is NaN; the statistics here sort NaN last and
    # interpolate as NumPy's linear method does.
    return percentile_sorted_nan_last(a, q)


def percentile_sorted_nan_last(a, q):
    s = np.sort(a)
    n = len(s)
    x = (n - 1) * (q / 100.0)
    f = math.floor(x)
    lo, hi = float(s[min(max(f, 0), n - 1)]), float(s[min(max(f + 1, 0), n - 1)])
    g = x - f
    if g >= 0.5:
        return hi - (hi - lo) * (1 - g)
    return lo + (hi - lo) * g


def argmax(v):
    # NumPy's argmax: the first largest value, and a NaN wins (the first NaN).
    return int(np.argmax(np.array(v, dtype=np.float64)))


def cos_row(a, b, start, n):
    ra, rb = a[start:start + n], b[start:start + n]
    p = norm(ra) * norm(rb)
    return fdiv(dot(ra, rb), max(p, 1e-12))


def softmax1(v):
    finite = [x for x in v if not math.isnan(x)]
    m = max(finite) if finite else -INF
    e = [math.exp(x - m) for x in v]
    s = lsum(e)
    return [fdiv(x, s) for x in e]


def top_k(v):
    a = np.array(v, dtype=np.float64)
    negative_zero = (a == 0) & np.signbit(a)
    order = np.lexsort((np.arange(len(a)), np.where(negative_zero, 0, 1), a))
    return set(int(i) for i in order[-5:])


def decisive_mask(v, rows):
    width = len(v) // rows
    mask = []
    for r in range(rows):
        if width == 0:
            mask.append(False)
            continue
        p = np.sort(np.array(softmax1(v[r * width:(r + 1) * width])))
        runner_up = float(p[-2]) if width > 1 else 0.0
        mask.append(float(p[-1]) - runner_up >= 0.1)
    return mask


def argmax_agree(ref, out, shape, axis):
    classes = shape[axis]
    inner = int(np.prod(shape[axis + 1:])) if axis + 1 < len(shape) else 1
    outer = len(ref) // (classes * inner)
    r = np.array(ref).reshape(outer, classes, inner)
    o = np.array(out).reshape(outer, classes, inner)
    agree = int(np.count_nonzero(np.argmax(r, axis=1) == np.argmax(o, axis=1)))
    return agree / (outer * inner)


def values(array):
    return array.astype(np.float64).ravel().tolist()


def output_fidelity(reference, outputs, kind):
    pairs = []
    for name, ref in reference.items():
        out = outputs.get(name)
        if out is None or ref.size == 0 or ref.size != out.size:
            continue
        if ref.dtype.kind != 'f' or out.dtype.kind != 'f':
            continue
        pairs.append((values(ref), values(out), list(ref.shape)))
    if not pairs:
        return None
    r = [x for p in pairs for x in p[0]]
    o = [x for p in pairs for x in p[1]]
    nr, no, d = norm(r), norm(o), norm_diff(o, r)
    if not (math.isfinite(nr) and math.isfinite(d) and math.isfinite(no)):
        return None
    result = {}
    if d == 0.0:
        result['snr_db'] = 120.0
    else:
        if nr == 0.0:
            return None
        db = 20.0 * log10(fdiv(nr, d))
        result['snr_db'] = 120.0 if db > 120.0 else db
    result['cosine'] = fdiv(dot(r, o), nr * no) if no > 0.0 else 0.0
    main = max(pairs, key=lambda p: len(p[0]))  # the first of equals
    mr, mo, shape = main
    result['top1'] = None if len(mr) < 2 else argmax(mr) == argmax(mo)
    if kind == 'logits' and len(mr) >= 6:
        p = np.sort(np.array(softmax1(mr)))
        result['top1_margin'] = float(p[-1]) - float(p[-2])
        result['top5'] = argmax(mo) in top_k(mr)
    if kind == 'dense' and len(shape) == 4:
        result['argmax_agree'] = argmax_agree(mr, mo, shape, 1)
    elif kind == 'dense' and len(shape) == 3:
        e = shape[2]
        rows = len(mr) // e
        result['token_cosine'] = np_mean([cos_row(mr, mo, e * k, e) for k in range(rows)])
    elif kind == 'lm_logits' and len(shape) >= 2:
        result['argmax_agree'] = argmax_agree(mr, mo, shape, len(shape) - 1)
    return result


class StateError(Exception):
    """A case the metrics refuse, with the text the system gives it."""


def output_of(out, i, name):
    if name not in out:
        raise StateError('sample %d has no output %s' % (i, name))
    return out[name]


def stack(outputs, name, c):
    rows = []
    for i, out in enumerate(outputs):
        a = output_of(out, i, name)
        if a.size != c:
            raise StateError('output %s has %d values, want %d' % (name, a.size, c))
        rows.extend(values(a))
    return rows


def eval_metrics(kind, references, outputs, inputs):
    names = [k for k in references if '__' not in k]
    if not names or not outputs:
        return None
    name = names[0]
    ref = references[name]
    if ref.ndim == 0:
        raise StateError('reference %s has no sample dimension' % name)
    n = ref.shape[0]
    if n != len(outputs):
        return None
    result = {'n': n}
    if kind in ('logits', 'lm_logits'):
        rv = values(ref)
        c = len(rv) // n
        if c == 0:
            raise StateError('reference %s holds no values per sample' % name)
        ov = stack(outputs, name, c)
        decisive = decisive_mask(rv, n)
        kl, cos = [], []
        n_decisive = flips = top5_miss = 0
        for i in range(n):
            f, g = rv[c * i:c * i + c], ov[c * i:c * i + c]
            p, q = softmax1(f), softmax1(g)
            kl.append(lsum(pj * (ln(pj + 1e-12) - ln(qj + 1e-12)) for pj, qj in zip(p, q)))
            cos.append(cos_row(rv, ov, c * i, c))
            predicted = argmax(g)
            if decisive[i]:
                n_decisive += 1
                if argmax(f) != predicted:
                    flips += 1
            if predicted not in top_k(f):
                top5_miss += 1
        result['mean_kl'] = np_mean(kl)
        result['snr_db'] = snr(rv, ov)
        result['mean_cosine'] = np_mean(cos)
        result['n_decisive'] = n_decisive
        result['flips'] = flips
        result['top5_miss'] = top5_miss
    elif kind == 'dense' and ref.ndim == 3 and ref.dtype == np.uint8:
        mask = references.get(name + '__low_margin')
        hw = ref.shape[1] * ref.shape[2]
        labels_kept, predicted_kept = [], []
        for i, out in enumerate(outputs):
            if hw == 0:
                break
            scores = output_of(out, i, name).astype(np.float64).ravel()
            k = scores.size // hw
            if k == 0:
                raise StateError('output %s has %d values, want at least %d' % (name, scores.size, hw))
            planes = scores[:k * hw].reshape(k, hw)
            best = planes[0].copy()
            index = np.zeros(hw, dtype=np.int64)
            for plane in range(1, k):
                better = planes[plane] > best  # a NaN never compares greater
                best[better] = planes[plane][better]
                index[better] = plane
            labels = ref[i].ravel().astype(np.int64)
            keep = np.ones(hw, dtype=bool)
            if mask is not None:
                keep = mask.ravel()[hw * i:hw * i + hw].astype(np.float64) == 0
            labels_kept.append(labels[keep])
            predicted_kept.append(index[keep])
        lab = np.concatenate(labels_kept) if labels_kept else np.zeros(0, np.int64)
        pred = np.concatenate(predicted_kept) if predicted_kept else np.zeros(0, np.int64)
        classes = 1 + int(max(lab.max(initial=0), pred.max(initial=0)))
        table = np.bincount(lab * classes + pred, minlength=classes * classes)
        table = table.reshape(classes, classes)
        diag = np.diag(table)
        union = table.sum(axis=1) + table.sum(axis=0) - diag
        iou = diag[union > 0] / union[union > 0]
        result['miou'] = float(np.mean(iou)) if iou.size else float('nan')
        kept = int(lab.size)
        result['pixel_agree'] = int(np.count_nonzero(lab == pred)) / kept if kept else float('nan')
    elif kind == 'dense':
        rv = values(ref)
        c = len(rv) // n
        ov = stack(outputs, name, c)
        e = ref.shape[-1]
        if e == 0:
            raise StateError('reference %s has a last dimension of 0' % name)
        rows = len(rv) // e
        cos = [cos_row(rv, ov, e * r, e) for r in range(rows)]
        if 'attention_mask' in inputs:
            w = values(inputs['attention_mask'])
            if len(w) < rows:
                raise StateError('attention_mask has %d values, want %d' % (len(w), rows))
            w = w[:rows]
        else:
            w = [1.0] * rows
        result['token_cosine'] = fdiv(lsum(cr * wr for cr, wr in zip(cos, w)), max(lsum(w), 1.0))
        result['snr_db'] = snr(rv, ov)
    elif kind == 'embedding':
        rv = values(ref)
        c = len(rv) // n
        ov = stack(outputs, name, c)
        cos = [cos_row(rv, ov, c * i, c) for i in range(n)]
        result['mean_cosine'] = np_mean(cos)
        result['p10_cosine'] = np_percentile(cos, 10)
        result['snr_db'] = snr(rv, ov)
    else:
        return None
    return result


def canon(v):
    if v is None:
        return 'N'
    if isinstance(v, (bool, np.bool_)):
        return 'T' if v else 'F'
    if isinstance(v, int):
        return 'I%d' % v
    if isinstance(v, float):
        if math.isnan(v):
            return 'NaN'
        return 'D' + struct.pack('>d', v).hex()
    if isinstance(v, dict):
        return '{' + ','.join(k + ':' + canon(x) for k, x in v.items()) + '}'
    raise TypeError(type(v))


def read_arrays(tokens, i):
    count = int(tokens[i])
    i += 1
    arrays = {}
    for _ in range(count):
        name, dtype, ndim = tokens[i], tokens[i + 1], int(tokens[i + 2])
        shape = [int(t) for t in tokens[i + 3:i + 3 + ndim]]
        data = tokens[i + 3 + ndim]
        i += 4 + ndim
        raw = b'' if data == '-' else bytes.fromhex(data)
        arrays[name] = np.frombuffer(raw, dtype=np.dtype(dtype).newbyteorder('<')).reshape(shape)
    return arrays, i


def failure(e):
    # The system's refusals print as "E StateError <text>"; anything else is a fault of this
    # script or a case it handles differently, and prints as such, never matching.
    kind = 'StateError' if isinstance(e, StateError) else 'unexpected ' + type(e).__name__
    return 'E %s %s' % (kind, e)


def run(line):
    tokens = line.split()
    kind = '' if tokens[1] == '-' else tokens[1]
    if tokens[0] == 'F':
        reference, i = read_arrays(tokens, 2)
        outputs, i = read_arrays(tokens, i)
        # The system answers none only where this returns None: it raises nothing here.
        try:
            return canon(output_fidelity(reference, outputs, kind))
        except Exception as e:
            return failure(e)
    references, i = read_arrays(tokens, 2)
    samples = int(tokens[i])
    i += 1
    outputs = []
    for _ in range(samples):
        out, i = read_arrays(tokens, i)
        outputs.append(out)
    inputs, i = read_arrays(tokens, i)
    try:
        return canon(eval_metrics(kind, references, outputs, inputs))
    except Exception as e:
        return failure(e)


def self_check():
    # The NaN path interpolates exactly as NumPy does on lists without NaN.
    rng = np.random.default_rng(7)
    for n in range(1, 200):
        a = rng.normal(size=n)
        assert percentile_sorted_nan_last(a, 10) == float(np.percentile(a, 10)), n


self_check()
out = sys.stdout
for line in sys.stdin.read().split('\n'):
    if line:
        out.write(run(line) + '\n')
