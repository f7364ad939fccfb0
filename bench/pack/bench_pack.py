#!/usr/bin/python3
"""Times the generation of the full workload pack: wall time, size and peak resident memory
per workload, and for the whole run.

    /usr/bin/python3 bench/pack/bench_pack.py                        # the whole full pack
    /usr/bin/python3 bench/pack/bench_pack.py --only peak_2048x2048x4 mobilenet_v3
    /usr/bin/python3 bench/pack/bench_pack.py --only ... --baseline OLD/tools/pack/make_pack.py

Every generator runs as its own process writing into a scratch folder (--scratch, removed
after each run). Its resident memory, the proportional set sizes of it and its children summed
(so that pages a generator shares with the workers it forks count once), is sampled every 50 ms,
and each workload is charged with the peak seen while it was being made (a generator prints one
line per finished workload, its id first). With --baseline, every chosen workload is made by the
baseline generator and then by this one, one after the other, so that both meet the
same load; --whole then also makes the chosen set in one run of this generator.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "pack", "make_pack.py")
PYTHON = "/usr/bin/python3"
WORKLOADS = ["peak_2048x2048x4", "peak_512x2048x8", "peak_8192x4096x4", "mobilenet_v3", "resnet50", "deeplabv3",
             "granite_30m", "granite_125m", "llm_prefill", "llm_decode", "bert_base"]
MiB = 1 << 20


def _resident(pid):
    """Resident bytes of pid and its descendants (0 once gone): the sum of their proportional set
    sizes, so that memory a generator's forked workers share with it counts once."""
    total = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return total


def run(generator, args, scratch, label, manifest=None):
    """Runs one generator; returns {workload: (seconds, peak bytes)} and the whole run's figures.
    manifest: where to copy the manifest the run wrote."""
    out = os.path.join(scratch, "pack")
    shutil.rmtree(out, ignore_errors=True)
    cmd = [PYTHON, generator, "--size", "full", "--out", out] + args
    t0 = time.time()
    cpu0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    peak = [0, 0]  # since the last finished workload, whole run
    lock = threading.Lock()

    def sample():
        while proc.poll() is None:
            r = _resident(proc.pid)
            with lock:
                peak[0] = max(peak[0], r)
                peak[1] = max(peak[1], r)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    per = {}
    last = t0
    for line in proc.stderr:
        words = line.split()
        if words and words[0] in WORKLOADS:
            now = time.time()
            with lock:
                per[words[0]] = (now - last, peak[0])
                peak[0] = 0
            last = now
            print("  %-8s %-18s %7.1f s %7.0f MiB" % (label, words[0], per[words[0]][0], per[words[0]][1] / MiB),
                  file=sys.stderr, flush=True)
    rc = proc.wait()
    sampler.join()
    wall = time.time() - t0
    cpu1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(out) for f in fs) if os.path.isdir(out) else 0
    if manifest and os.path.isfile(os.path.join(out, "manifest.json")):
        shutil.copyfile(os.path.join(out, "manifest.json"), manifest)
    shutil.rmtree(out, ignore_errors=True)
    if rc != 0:
        print("%s exited with %d" % (" ".join(cmd), rc), file=sys.stderr)
    return per, (wall, peak[1], size, rc, cpu)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", nargs="*", help="workload ids (default: the whole full pack)")
    ap.add_argument("--baseline", metavar="MAKE_PACK", help="another generator's make_pack.py to compare with")
    ap.add_argument("--baseline-args", default="", help="extra arguments of the baseline generator")
    ap.add_argument("--whole", action="store_true", help="with --baseline: also make the chosen set in one run")
    ap.add_argument("--jobs", type=int, help="threads of this generator (its default otherwise)")
    ap.add_argument("--manifest", metavar="FILE", help="keep the manifest of the one run of this generator")
    ap.add_argument("--scratch", default=os.path.join(os.getcwd(), "bench-pack-scratch"),
                    help="folder for the packs being made (default ./bench-pack-scratch)")
    args = ap.parse_args()
    chosen = args.only or WORKLOADS
    unknown = sorted(set(chosen) - set(WORKLOADS))
    if unknown:
        ap.error("unknown workloads: " + " ".join(unknown))
    os.makedirs(args.scratch, exist_ok=True)
    mine = ["--jobs", str(args.jobs)] if args.jobs else []
    rows, cpus = {}, {}
    try:
        if args.baseline:
            extra = args.baseline_args.split()
            for wid in chosen:
                old, old_total = run(args.baseline, ["--only", wid] + extra, args.scratch, "baseline")
                new, new_total = run(GENERATOR, ["--only", wid] + mine, args.scratch, "this")
                rows[wid] = (old.get(wid, (old_total[0], old_total[1])), new.get(wid, (new_total[0], new_total[1])))
                cpus[wid] = (old_total[4], new_total[4])
        if not args.baseline or args.whole:
            whole, total = run(GENERATOR, (["--only"] + chosen if args.only else []) + mine, args.scratch, "whole",
                               args.manifest)
    finally:
        shutil.rmtree(args.scratch, ignore_errors=True)

    if rows:
        # CPU seconds (user and system, the process and its children) measure the work whatever
        # the load; wall seconds what a user waits on this machine as it was.
        print("| workload | baseline s | baseline CPU s | baseline peak MiB | this s | this CPU s | this peak MiB |"
              " wall ratio | CPU ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        to = tn = co = cn = 0.0
        for wid, ((os_, om), (ns, nm)) in rows.items():
            oc, nc = cpus[wid]
            to, tn, co, cn = to + os_, tn + ns, co + oc, cn + nc
            print("| %s | %.1f | %.0f | %.0f | %.1f | %.0f | %.0f | %.1f | %.1f |" % (
                wid, os_, oc, om / MiB, ns, nc, nm / MiB, os_ / max(ns, 1e-9), oc / max(nc, 1e-9)))
        print("| sum | %.1f | %.0f | | %.1f | %.0f | | %.1f | %.1f |" % (
            to, co, tn, cn, to / max(tn, 1e-9), co / max(cn, 1e-9)))
    if not args.baseline or args.whole:
        print("\n| workload (one run) | s | peak MiB |")
        print("|---|---:|---:|")
        for wid, (s, m) in whole.items():
            print("| %s | %.1f | %.0f |" % (wid, s, m / MiB))
        wall, peak, size, rc, cpu = total
        print("| whole run | %.1f | %.0f |" % (wall, peak / MiB))
        print("\n%d workloads, %.2f GB, %.1f s wall, %.0f CPU s, peak resident %.0f MiB%s" % (
            len(whole), size / 1e9, wall, cpu, peak / MiB, "" if rc == 0 else ", FAILED (exit %d)" % rc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
