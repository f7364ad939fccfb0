"""Writes a pack folder: per workload its models, inputs, references and evaluation set, and
the manifest that lists every file with its size and SHA-256.

Workloads are written one at a time and each file as soon as it is known, so memory holds one
workload's model and one block of its data: the references of the evaluation samples (and, for
the peak chains, of blocks of rows) are computed by worker processes forked from this one, which
share its weights, and written in order as they come.
"""
import collections
import contextlib
import ctypes
import gc
import hashlib
import json
import multiprocessing
import os
import shutil
import signal
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx

from . import blas, metrics, variants
from .evaluate import Evaluator
from .npzfile import NpzWriter, write_npz
from .workload import eval_sample, eval_samples

SUITE = "zentrik"
SUITE_VERSION = "3.3.0"
PEAK_VERSION = "1"
# The recorded manifest of the full pack; its generator digest names the pack content.
FULL_MANIFEST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "full-manifest.json")
# Elements of input rows that one task of a row-independent workload computes.
ROW_BLOCK = 1 << 20

_ACT_WEIGHTS = {
    "fp32": ("fp32", "fp32", None),
    "tf32": ("tf32", "fp32", None),
    "fp16": ("fp16", "fp16", None),
    "a8w8": ("int8", "int8", "qdq"),
    "w8": ("fp32", "int8", "w8"),
    "w4": ("fp32", "int4", "w4"),
}


def generator_digest():
    """SHA-256 over the generator's own sources (their names and bytes, in name order)."""
    here = os.path.dirname(os.path.abspath(__file__))
    files = [os.path.join(here, f) for f in sorted(os.listdir(here)) if f.endswith(".py")]
    files.append(os.path.join(os.path.dirname(here), "make_pack.py"))
    h = hashlib.sha256()
    for f in files:
        h.update(os.path.basename(f).encode() + b"\0")
        with open(f, "rb") as fh:
            h.update(hashlib.sha256(fh.read()).hexdigest().encode() + b"\n")
    return h.hexdigest()


def content_digest():
    """The generator digest the manifests carry: that of the generator which made the content of
    the recorded full pack. A change of the generator that keeps every byte of the pack (a faster
    or leaner computation) keeps it; recording a pack of new content sets the digest of the
    current sources (record_manifest)."""
    try:
        with open(FULL_MANIFEST, "rb") as f:
            return json.loads(f.read())["generated"]["generator_sha256"]
    except FileNotFoundError:
        return generator_digest()


def manifest_text(manifest, digest):
    m = dict(manifest)
    m["generated"] = dict(m["generated"], generator_sha256=digest)
    return (json.dumps(m, indent=2) + "\n").encode()


class Sink:
    """Writes pack files below root and remembers the size and digest of each."""

    def __init__(self, root):
        self.root = root
        self.bytes = 0

    @contextlib.contextmanager
    def file(self, rel, result, check=None):
        """A binary file open for writing, made new beside its place and moved there when the
        block ends without error (and check, given the written file's path, passes); result
        gets [size, sha256] of what was written."""
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        try:
            with os.fdopen(fd, "w+b") as f:
                yield f
                f.flush()
                f.seek(0)
                h = hashlib.sha256()
                size = 0
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
                    size += len(chunk)
            if check is not None:
                check(tmp)
        except BaseException:
            os.unlink(tmp)
            raise
        os.replace(tmp, path)
        self.bytes += size
        result[:] = [size, h.hexdigest()]

    def put(self, rel, data, check=None):
        return self.put_chunks(rel, [data], check)

    def put_chunks(self, rel, chunks, check=None):
        result = []
        with self.file(rel, result, check) as f:
            for chunk in chunks:
                f.write(chunk)
            chunk = None  # noqa: F841 (the last piece is not kept while the file is checked)
        return tuple(result)

    def npz(self, rel, arrays):
        result = []
        with self.file(rel, result) as f:
            write_npz(f, arrays)
        return tuple(result)


class Context:
    """What a workload's extra files may read: calibration ranges of named tensors."""

    def __init__(self, ranges):
        self.ranges = ranges


def _collect(ranges):
    def observe(name, node, value):
        if value.dtype.kind != "f":
            return
        lo, hi = float(np.min(value)), float(np.max(value))
        old = ranges.get(name)
        ranges[name] = (lo, hi) if old is None else (min(old[0], lo), max(old[1], hi))

    return observe


def _merge(ranges, part):
    """Adds the ranges one run observed (runs are merged in the order they were made)."""
    for name, (lo, hi) in part.items():
        old = ranges.get(name)
        ranges[name] = (lo, hi) if old is None else (min(old[0], lo), max(old[1], hi))


def _variant_model(precision, graph, ranges, w):
    doc = w.description
    if precision == "fp32":
        return variants.fp32(graph, doc)
    if precision == "tf32":
        return variants.tf32(graph, doc)
    if precision == "fp16":
        return variants.fp16(graph, doc)
    if precision == "a8w8":
        return variants.qdq(graph, doc, ranges, residual_adds=w.residual_adds)
    if precision in ("w8", "w4"):
        return variants.weight_only(graph, doc, int(precision[1]))
    raise ValueError(precision)


def _log(msg):
    print(msg, file=sys.stderr, flush=True)


def _release():
    """Hands freed memory back to the system between the phases of a workload."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


# The task of the worker processes being forked: they inherit it, so it need not be pickled.
_TASK = None


def _run_task(arg):
    return _TASK(arg)


# Resident memory that a generation keeps within: the parent and its workers together.
MEMORY_BUDGET = 2 << 30
# Kept free of the budget for what the estimate of a run's memory does not see.
MEMORY_MARGIN = 160 << 20


def _status(field):
    """A field of /proc/self/status in bytes, or None where it cannot be read."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _reset_peak():
    """Starts the peak resident size (VmHWM) afresh at the current size."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def _workers_for(jobs, run_bytes):
    """Worker processes that fit the memory budget beside this one, at least one and at most
    jobs. run_bytes: what one run added to this process at its peak. A worker needs up to a
    third more (its heap starts as a copy of this one's, partly in use), so that is counted."""
    rss = _status("VmRSS")
    if rss is None or run_bytes is None:
        return jobs
    room = MEMORY_BUDGET - MEMORY_MARGIN - rss
    return max(1, min(jobs, room // max(run_bytes * 4 // 3, 1 << 20)))


def _worker_start(parent, blas_threads):
    # An interruption is the parent's to handle: it stops the workers. A worker also ends with
    # its parent, however the parent ends.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)
    _keep_freed_memory()
    blas.set_threads(blas_threads)


@contextlib.contextmanager
def _interruptions_deferred():
    """An interruption (SIGINT) that comes while the block runs is taken when it ends: never
    inside the pool's own bookkeeping, and the workers made here start with it blocked."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


# Set once an interruption has been taken: one raised where Python drops exceptions (a
# finaliser) is raised again at the next workload or result.
interrupted = False


def check_interrupted():
    if interrupted:
        raise KeyboardInterrupt


def _keep_freed_memory():
    """Has malloc keep freed blocks of up to 32 MiB for reuse: the evaluator makes and drops
    arrays of a few MiB at every node, and mapping each afresh costs more than computing it."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD
        libc.mallopt(-1, 256 << 20)  # M_TRIM_THRESHOLD
    except (OSError, AttributeError):
        pass


class _Workers:
    """Processes forked from this one that run task(arg) for the args given, with at most window
    of them sent and not yet taken. They share the parent's memory as it was when they were made
    (the workload's weights, the caches of its first run), so the numerical work of a workload
    runs on several cores without Python's lock and without copies of its weights."""

    def __init__(self, task, workers, cores):
        """workers processes, which share cores CPUs through their BLAS threads."""
        global _TASK
        _TASK = task
        try:
            with _interruptions_deferred():
                self.pool = multiprocessing.get_context("fork").Pool(
                    workers, initializer=_worker_start, initargs=(os.getpid(), max(1, cores // workers)))
        finally:
            _TASK = None
        self.window = 2 * workers

    def in_order(self, args):
        """task(arg) for every arg (made lazily), in their order."""
        pending = collections.deque()
        for arg in args:
            pending.append(self.pool.apply_async(_run_task, (arg,)))
            if len(pending) >= self.window:
                yield pending.popleft().get()
                check_interrupted()
        while pending:
            yield pending.popleft().get()
            check_interrupted()

    def close(self):
        """Stops the workers, dropping what they had not done."""
        with _interruptions_deferred():
            self.pool.terminate()
            self.pool.join()


class _References:
    """The reference outputs of a workload, computed by the exact evaluator: its first run in
    this process (it fills the evaluator's caches), the others by worker processes."""

    def __init__(self, w, model, sink, jobs):
        self.w, self.sink = w, sink
        self.ev = Evaluator(model, exact=True)
        self.ranges = {}
        self.flops = 0
        self.jobs = jobs
        self.run_bytes = None  # memory the first run added at its peak: what a worker needs
        self.workers = None
        self.files = {}  # rel -> (size, sha256)
        self.ref64 = None  # float64 references of the main input (kept for a check without eval set)

    def run(self, feeds, observe):
        """One exact run: outputs, ranges it observed (or None), operations."""
        part = {} if observe else None
        out = self.ev.run(feeds, _collect(part) if observe else None)
        return out, part, self.ev.flops

    def first_run(self, feeds, observe):
        """The first run, in this process: it fills the evaluator's caches, which the workers
        inherit, and shows the memory a run needs."""
        _release()
        _reset_peak()
        result = self.run(feeds, observe)
        peak = _status("VmHWM")
        _release()
        after = _status("VmRSS")  # what stays: the caches, which the workers share
        if after is not None and peak is not None:
            self.run_bytes = peak - after
        return result

    def write(self, keep_ref64):
        try:
            if self.w.rows is not None:
                self._rows()
            else:
                self._samples(keep_ref64)
        finally:
            if self.workers is not None:
                self.workers.close()

    def _in_order(self, task, args):
        """task(arg) for every arg, in order, by the worker processes. They are made on first
        use, after the first run has filled the caches they inherit, and run that one task."""
        if self.workers is None:
            self.workers = _Workers(task, _workers_for(self.jobs, self.run_bytes), self.jobs)
            self.task = task
        assert task is self.task
        return self.workers.in_order(args)

    def _put(self, rel, arrays):
        self.files[rel] = self.sink.npz(rel, arrays)

    def _samples(self, keep_ref64):
        w, wid = self.w, self.w.id
        main = w.inputs()
        for name, a in main:
            _collect(self.ranges)(name, None, a.astype(np.float64))
        ref, part, self.flops = self.first_run(dict(main), True)
        _merge(self.ranges, part)
        self._put(wid + "/inputs.npz", main)
        self._put(wid + "/reference.npz", w.reference_arrays(ref))
        if keep_ref64:
            self.ref64 = {k: np.asarray(v, np.float64) for k, v in ref.items()}
        del ref
        ev_arrays = w.eval_inputs()
        if ev_arrays is None:
            return
        self._put(wid + "/eval_inputs.npz", ev_arrays)

        def task(i):
            out, part, _ = self.run(eval_sample(ev_arrays, w.preprocess, main, i), i < w.calibration_samples)
            return w.eval_reference_arrays([out]), part

        names, blocks = None, []
        for arrays, part in self._in_order(task, range(w.eval_n)):
            if part is not None:
                _merge(self.ranges, part)
            names = [n for n, _ in arrays]
            blocks.append([a for _, a in arrays])
        self._put(wid + "/eval_ref.npz", [(n, np.concatenate([b[j] for b in blocks])) for j, n in enumerate(names)])

    def _rows(self):
        """Row-independent workloads: one input x and one output y, a block of rows per task
        (blocks small enough that every worker has some)."""
        w, wid = self.w, self.w.id
        k = w.k
        step = max(1, min(w.rows, ROW_BLOCK // k, -(-w.rows // self.jobs)))
        blocks = [min(step, w.rows - r) for r in range(0, w.rows, step)]
        observe_x = _collect(self.ranges)

        def task(arg):
            x, observe = arg
            return self.run({"x": x}, observe)

        def args(member, samples, observe, main):
            for s in range(samples):
                for count in blocks:
                    x = w.input_rows(count)
                    member.write(x)
                    if main:
                        observe_x("x", None, x.astype(np.float64))
                    yield x, observe(s)

        def write(rel_in, rel_out, samples, observe):
            shape = (w.rows, k) if samples is None else (samples, w.rows, k)
            n = 1 if samples is None else samples
            a, b = [], []
            with self.sink.file(rel_in, a) as fin, self.sink.file(rel_out, b) as fout:
                with NpzWriter(fin) as zin, NpzWriter(fout) as zout:
                    with zin.member("x", shape, np.float32) as xin, zout.member("y", shape, np.float32) as yout:
                        todo = args(xin, n, observe, samples is None)
                        if samples is None:
                            x, observe_first = next(todo)
                            out, part, flops = self.first_run({"x": x}, observe_first)
                            yout.write(out["y"])
                            _merge(self.ranges, part)
                            self.flops += flops
                        for out, part, flops in self._in_order(task, todo):
                            yout.write(out["y"])
                            if part is not None:
                                _merge(self.ranges, part)
                            if samples is None:
                                self.flops += flops
            self.files[rel_in], self.files[rel_out] = tuple(a), tuple(b)

        write(wid + "/inputs.npz", wid + "/reference.npz", None, lambda s: True)
        write(wid + "/eval_inputs.npz", wid + "/eval_ref.npz", w.eval_n, lambda s: s < w.calibration_samples)


def write_workload(w, sink, check=False, jobs=1):
    t0 = time.time()
    start_bytes = sink.bytes
    wid = w.id
    # What this process computes alone (the graph's own runs, the first reference run) uses
    # every core through BLAS; the gate simulation's threads use one each.
    blas.set_threads(jobs)
    graph = w.graph()
    refs = _References(w, graph, sink, jobs)
    refs.write(keep_ref64=check)
    blas.set_threads(1)
    ranges, flops, files, ref64 = refs.ranges, refs.flops, refs.files, refs.ref64
    del refs
    _release()
    has_eval = w.rows is not None or w.eval_inputs() is not None

    entry = {"id": wid, "name": w.name, "kind": w.kind, "tier": w.tier, "category": w.category,
             "description": w.description, "scored": w.scored}
    if w.download:
        entry["download"] = w.download
    entry["flops"] = int(flops)
    entry["params"] = w.param_count(graph)
    if w.tokens_per_inference:
        entry["tokens_per_inference"] = w.tokens_per_inference
    for k, v in getattr(w, "extra_keys", {}).items():
        entry[k] = v
    if w.shape is not None:
        entry["shape"] = list(w.shape)
    entry["output_kind"] = w.output_kind
    entry["license"] = "synthetic weights and data, generated by the Zentrik pack tooling"
    entry["inputs"], entry["inputs_sha256"] = wid + "/inputs.npz", files[wid + "/inputs.npz"][1]
    entry["reference"], entry["reference_sha256"] = wid + "/reference.npz", files[wid + "/reference.npz"][1]
    entry["gate"] = dict(w.gate)
    if w.gate_strict:
        entry["gate_strict"] = dict(w.gate_strict)
    if has_eval:
        ev_entry = {"inputs": wid + "/eval_inputs.npz", "reference": wid + "/eval_ref.npz", "n": w.eval_n}
        if w.preprocess is not None:
            ev_entry["preprocess"] = dict(w.preprocess)
        ev_entry["sha256"] = {"inputs": files[wid + "/eval_inputs.npz"][1], "reference": files[wid + "/eval_ref.npz"][1]}
        entry["eval"] = ev_entry

    gate = _Gate(w, sink, has_eval, ref64, jobs) if check else None
    input_names = [name for name, _, _ in graph.inputs]
    output_names = [name for name, _, _ in graph.outputs]
    entry["variants"] = []
    for precision in w.onnx_precisions:
        # Each variant builds its own model: one model's weights are held at a time beside
        # the workload's arrays.
        vm = _variant_model(precision, graph, ranges, w)
        pieces = [vm.SerializeToString()]
        recipe = vm.metadata_props[1].value
        if gate is None or precision in ("fp32", "tf32"):
            del vm
        rel = "%s/%s_%s.onnx" % (wid, wid, precision)
        # Checked from the written file, so that the serialised bytes are freed first.
        size, sha = sink.put_chunks(rel, _drain(pieces), check=onnx.checker.check_model)
        act, weights, quant = _ACT_WEIGHTS[precision]
        entry["variants"].append({
            "id": "%s.onnx.%s" % (wid, precision), "format": "onnx", "precision": precision,
            "act": act, "weights": weights, "quant": quant, "path": rel, "bytes": size, "sha256": sha,
            "recipe": recipe, "division": "standard", "validated": True,
            "inputs": input_names, "outputs": output_names,
        })
        if gate is not None and precision not in ("fp32", "tf32"):
            gate.variant(precision, vm)
            del vm
        _release()
    for ventry, chunks in w.extra_files(Context(ranges)):
        rel = "%s/%s" % (wid, ventry.pop("file"))
        size, sha = sink.put_chunks(rel, chunks)
        v = {"id": "%s.%s.%s" % (wid, ventry["format"], ventry["precision"])}
        v.update(ventry)
        v.update({"path": rel, "bytes": size, "sha256": sha, "division": "standard", "validated": True,
                  "inputs": input_names, "outputs": output_names})
        entry["variants"].append(v)
    report = {}
    if gate is not None:
        gate.extra(Context(ranges))
        report = gate.report
    del graph
    _release()
    summary = "  ".join(_summary(k, r) for k, r in report.items())
    _log(("%-18s %7.1f s %9.1f MB  %s" % (wid, time.time() - t0, (sink.bytes - start_bytes) / 1e6, summary)).rstrip())
    return entry, report


def _drain(pieces):
    """The pieces of a file in order, each dropped from the list as it is taken."""
    pieces.reverse()
    while pieces:
        yield pieces.pop()


class _Gate:
    """The gate simulation of a workload's reduced-precision variants: each runs, in plain NumPy
    with its storage formats, on the evaluation set as the pack files hold it (or on the main
    input when there is none) and is judged against its workload's gate."""

    def __init__(self, w, sink, has_eval, ref64, jobs):
        self.w, self.jobs, self.report = w, jobs, {}
        wid = w.id
        load = lambda rel: _load_npz(os.path.join(sink.root, rel))  # noqa: E731
        main = list(load(wid + "/inputs.npz").items())
        if has_eval:
            self.ev_in = load(wid + "/eval_inputs.npz")
            self.refs = load(wid + "/eval_ref.npz")
            self.samples = eval_samples(list(self.ev_in.items()), w.preprocess, main, w.eval_n)
        else:
            self.samples, self.main, self.refs = None, dict(main), ref64

    def _runs(self, vm):
        fast = Evaluator(vm, exact=False)
        first = fast.run(self.samples[0])  # alone: fills the evaluator's caches
        with ThreadPoolExecutor(max_workers=self.jobs) as pool:
            return [first] + list(pool.map(fast.run, self.samples[1:]))

    def variant(self, precision, vm):
        if self.samples is None:
            fid = metrics.fidelity(self.refs, Evaluator(vm, exact=False).run(self.main))
            self.report[precision] = {"pass": metrics.passes_gate(fid, self.w.gate), "fidelity": fid}
        else:
            self.report[precision] = _judge(self.w, self.refs, self._runs(vm), self.ev_in)

    def extra(self, ctx):
        if self.samples is None:
            return
        for label, outs in getattr(self.w, "simulate_extra", lambda s, c: [])(self.samples, ctx):
            self.report[label] = _judge(self.w, self.refs, outs, self.ev_in)


def _load_npz(path):
    with np.load(path, allow_pickle=False) as z:
        return {k: z[k] for k in z.files}


def _summary(label, r):
    tight = r.get("tightest")
    if tight:
        return "%s %s (%s %.3g)" % (label, "ok" if r["pass"] else "FAILS", tight[0], tight[1] if tight[1] is not None else float("nan"))
    return "%s %s (snr %.1f dB)" % (label, "ok" if r["pass"] else "FAILS", r["fidelity"]["snr_db"])


def _judge(w, refs, outs, inputs):
    m = metrics.eval_metrics(w.output_kind, refs, outs, inputs)
    ok, tight = metrics.check_gate(m, w.gate)
    keep = {k: (round(v, 4) if isinstance(v, float) else v) for k, v in m.items()}
    return {"pass": ok, "tightest": tight, "metrics": keep}


def generate(size, out_dir, keep=True, only=None, check=False, jobs=1):
    """Writes the pack (keep=False: digests every file and keeps none, a workload's files living
    in a scratch folder until it is done). Returns the manifest (its generator digest is
    content_digest()), the failures of the gate simulation and its report."""
    from .catalog import catalog

    t0 = time.time()
    _keep_freed_memory()
    scratch = None
    if not keep:
        scratch = out_dir = tempfile.mkdtemp(prefix="zkpack-")
    try:
        sink = Sink(out_dir)
        workloads = []
        failures = []
        reports = {}
        for w in catalog(size):
            check_interrupted()
            if only and w.id not in only:
                continue
            entry, report = write_workload(w, sink, check=check, jobs=jobs)
            workloads.append(entry)
            reports[w.id] = report
            failures += ["%s %s" % (w.id, p) for p, r in report.items() if not r["pass"]]
            if scratch:
                shutil.rmtree(os.path.join(scratch, w.id))
            del w, entry
        manifest = {
            "suite": SUITE,
            "suite_version": SUITE_VERSION,
            "peak_version": PEAK_VERSION,
            "generated": {"by": "tools/pack", "size": size, "generator_sha256": content_digest()},
            "exporters": {"numpy": np.__version__, "onnx": onnx.__version__},
            "workloads": workloads,
        }
        if keep:
            sink.put("manifest.json", manifest_text(manifest, content_digest()))
        _log("%-18s %7.1f s %9.1f MB  (%d workloads)" % ("total", time.time() - t0, sink.bytes / 1e6, len(workloads)))
        return manifest, failures, reports
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


def record_manifest(manifest, out_dir):
    """The manifest to record for a newly generated full pack: the recorded one when the content
    is unchanged, else one that names the current generator digest (also written into out_dir)."""
    text = manifest_text(manifest, content_digest())
    try:
        with open(FULL_MANIFEST, "rb") as f:
            if f.read() == text:
                return text
    except FileNotFoundError:
        pass
    text = manifest_text(manifest, generator_digest())
    with open(os.path.join(out_dir, "manifest.json"), "wb") as f:
        f.write(text)
    return text
