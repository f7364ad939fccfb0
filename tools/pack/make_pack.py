#!/usr/bin/python3
"""Generates a Zentrik workload pack folder (manifest, models, inputs, references, eval sets)."""
import argparse
import json
import os
import sys

# BLAS threads: one for the small pack (tiny matrices), at most eight otherwise.
_size = "full" if "full" in sys.argv else "small"
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_var, "1" if _size == "small" else str(min(8, os.cpu_count() or 1)))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zkpack.pack import generate, generator_digest  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--size", choices=("small", "full"), default="small")
    ap.add_argument("--out", help="pack folder to write")
    ap.add_argument("--manifest-only", metavar="FILE",
                    help="compute every file but keep only the manifest, written to FILE")
    ap.add_argument("--only", nargs="*", help="workload ids to generate (a partial pack)")
    ap.add_argument("--no-check", action="store_true", help="skip the gate simulation of the variants")
    ap.add_argument("--report", metavar="FILE", help="write the gate simulation of every variant as JSON")
    ap.add_argument("--digest", action="store_true", help="print the generator digest and exit")
    args = ap.parse_args()
    if args.digest:
        print(generator_digest())
        return 0
    if not args.out and not args.manifest_only:
        ap.error("--out or --manifest-only is required")
    text, failures, report = generate(args.size, args.out, keep=not args.manifest_only, only=args.only,
                                      check=not args.no_check)
    if args.report:
        with open(args.report, "w") as f:
            json.dump(report, f, indent=2)
    if args.manifest_only:
        with open(args.manifest_only, "wb") as f:
            f.write(text)
    for f in failures:
        print("gate simulation failed: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
