#!/usr/bin/python3
"""Generates a Zentrik workload pack folder (manifest, models, inputs, references, eval sets)."""
import argparse
import json
import os
import signal
import sys

# One BLAS thread: the pack runs worker processes (--jobs), each on whole blocks of work; the
# references do not depend on it (their products are exact), only the speed does.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ[_var] = "1"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zkpack import pack  # noqa: E402
from zkpack.pack import FULL_MANIFEST, generate, generator_digest, manifest_text, record_manifest  # noqa: E402


def _interrupt(signum, frame):
    pack.interrupted = True
    raise KeyboardInterrupt

# Worker processes by default: one per CPU this process may run on. The pack starts fewer where
# their memory would not fit its budget (pack.MEMORY_BUDGET).
DEFAULT_JOBS = len(os.sched_getaffinity(0))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--size", choices=("small", "full"), default="small")
    ap.add_argument("--out", help="pack folder to write")
    ap.add_argument("--manifest-only", metavar="FILE",
                    help="compute every file but keep only the manifest, written to FILE")
    ap.add_argument("--only", nargs="*", help="workload ids to generate (a partial pack)")
    ap.add_argument("--check", action="store_true",
                    help="run the gate simulation of every reduced-precision variant (fails when one misses its gate)")
    ap.add_argument("--record", action="store_true",
                    help="check the full pack and record its manifest as tools/pack/full-manifest.json")
    ap.add_argument("--jobs", type=int, default=DEFAULT_JOBS, help="worker processes, at most (default %d)" % DEFAULT_JOBS)
    ap.add_argument("--report", metavar="FILE", help="write the gate simulation of every variant as JSON")
    ap.add_argument("--digest", action="store_true", help="print the generator digest and exit")
    args = ap.parse_args()
    if args.digest:
        print(generator_digest())
        return 0
    if not args.out and not args.manifest_only:
        ap.error("--out or --manifest-only is required")
    if args.record and (args.size != "full" or not args.out or args.only):
        ap.error("--record needs --size full, --out and every workload")
    if args.jobs < 1:
        ap.error("--jobs must be at least 1")
    signal.signal(signal.SIGINT, _interrupt)
    try:
        manifest, failures, report = generate(args.size, args.out, keep=not args.manifest_only, only=args.only,
                                              check=args.check or args.record, jobs=args.jobs)
        if args.report:
            with open(args.report, "w") as f:
                json.dump(report, f, indent=2)
        for f in failures:
            print("gate simulation failed: " + f, file=sys.stderr)
        if failures:
            return 1
        text = manifest_text(manifest, manifest["generated"]["generator_sha256"])
        if args.manifest_only:
            with open(args.manifest_only, "wb") as f:
                f.write(text)
        if args.record:
            text = record_manifest(manifest, args.out)
            with open(FULL_MANIFEST + ".tmp", "wb") as f:
                f.write(text)
            os.replace(FULL_MANIFEST + ".tmp", FULL_MANIFEST)
    except KeyboardInterrupt:
        print("make_pack: interrupted", file=sys.stderr)
        return 130
    except OSError as e:
        print("make_pack: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
