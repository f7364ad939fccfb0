#!/usr/bin/python3
"""Records the component table of a slim build: one row per object that the application downloads.

From a generated workload pack whose manifest.json is the build's manifest, every file that the
linux-x64 bundle ships is checked against its manifest digest and gzipped the way the download
server holds it (level 9, no file name, modification time 0). The table is written as compact JSON
with sorted keys. With --nvidia the pinned NVIDIA libraries found in that folder are recorded too.
With --objects the compressed objects are written as <sha>.gz and checked against an existing
table instead.
"""
import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLATFORM = "linux-x64"

# The formats and precisions that the linux-x64 bundle ships, and whether it ships the large-batch
# peak workload: the application's bundles table for this platform.
SHIPPED_PRECISIONS = {
    "onnx": ["fp32", "tf32", "fp16", "a8w8", "w8", "w4"],
    "cublaslt": ["fp16", "bf16", "tf32", "fp8", "a8w8"],
}
SHIPS_LARGE_PEAK = True

# The NVIDIA library files a linux-x64 slim build downloads, under their file names.
NVIDIA_FILES = [
    "libcublas.so.13", "libcublasLt.so.13", "libcudart.so.13", "libcudnn.so.9",
    "libcudnn_adv.so.9", "libcudnn_cnn.so.9", "libcudnn_engines_precompiled.so.9",
    "libcudnn_engines_runtime_compiled.so.9", "libcudnn_engines_tensor_ir.so.9",
    "libcudnn_ext.so.9", "libcudnn_graph.so.9", "libcudnn_heuristic.so.9", "libcudnn_ops.so.9",
    "libnvrtc-builtins.so.13.4", "libnvrtc.so.13", "libonnxruntime_providers_cuda.so",
]

BLOCK = 4 << 20


class Fail(Exception):
    pass


def ships_workload(workload):
    download = workload.get("download")
    if download is not None and download != "bundled":
        return False
    return SHIPS_LARGE_PEAK or workload.get("tier") != "large"


def ships_variant(variant):
    if variant.get("precision") not in SHIPPED_PRECISIONS.get(variant.get("format"), []):
        return False
    if variant.get("validated") is False:
        return variant.get("report_only") is True
    return True


def variant_files(pack, workload, variant):
    """The (relative path, digest) pairs one step of the variant reads, in the application's order."""
    files = [(variant["path"], variant.get("sha256"))]
    data = variant["path"] + ".data"
    if variant.get("format") == "onnx" and (
            variant.get("data_sha256") is not None or os.path.lexists(os.path.join(pack, data))):
        files.append((data, variant.get("data_sha256")))
    files.append((workload["inputs"], workload.get("inputs_sha256")))
    if workload.get("reference") is not None:
        files.append((workload["reference"], workload.get("reference_sha256")))
    evaluation = workload.get("eval")
    if evaluation is not None:
        digests = evaluation.get("sha256") or {}
        files.append((evaluation["inputs"], digests.get("inputs")))
        files.append((evaluation["reference"], digests.get("reference")))
    return files


def shipped_files(pack, manifest):
    """Every file of the shipped variants once, by digest: {digest: relative path of its first use}."""
    by_digest = {}
    for workload in manifest["workloads"]:
        if not ships_workload(workload):
            continue
        for variant in workload["variants"]:
            if not ships_variant(variant):
                continue
            for path, digest in variant_files(pack, workload, variant):
                if digest is None:
                    raise Fail("the manifest gives no digest for %s" % path)
                by_digest.setdefault(digest, path)
    return by_digest


def record(path, objects=None, object_name=None, tag=None):
    """The row of one file: SHA-256 and size of the file and of its gzip object.

    With `objects`, the object is also written there as "<object_name>.tmp.<tag>"; that name is
    returned beside the row.
    """
    if not os.path.isfile(path):
        raise Fail("%s is not a file (folder components are not recorded by this tool)" % path)
    raw = hashlib.sha256()
    size = 0

    class Sink:
        def __init__(self, out):
            self.digest = hashlib.sha256()
            self.size = 0
            self.out = out

        def write(self, data):
            self.digest.update(data)
            self.size += len(data)
            if self.out is not None:
                self.out.write(data)
            return len(data)

        def flush(self):
            pass

    tmp = None
    out = None
    if objects is not None:
        tmp = os.path.join(objects, "%s.tmp.%s" % (object_name, tag))
        out = open(tmp, "wb")
    try:
        sink = Sink(out)
        with open(path, "rb") as f, gzip.GzipFile(filename="", mode="wb", compresslevel=9,
                                                  fileobj=sink, mtime=0) as z:
            while True:
                block = f.read(BLOCK)
                if not block:
                    break
                raw.update(block)
                size += len(block)
                z.write(block)
        if out is not None:
            out.flush()
            os.fsync(out.fileno())
            out.close()
            out = None
    except BaseException:
        if out is not None:
            out.close()
        if tmp is not None and os.path.exists(tmp):
            os.remove(tmp)
        raise
    row = {"gz_sha": sink.digest.hexdigest(), "gz_size": sink.size, "kind": "file",
           "sha": raw.hexdigest(), "size": size}
    return row, tmp


def check_objects(rows, table_path):
    try:
        with open(table_path, "rb") as f:
            table = json.loads(f.read())
    except (OSError, ValueError) as e:
        raise Fail("cannot read the table %s: %s" % (table_path, e))
    known = {row["sha"]: row for row in table.get("components", [])}
    for row in rows:
        listed = known.get(row["sha"])
        if listed is None:
            raise Fail("%s has no row in %s" % (row["sha"], table_path))
        if listed != row:
            raise Fail("object %s.gz differs from its row in %s: %s, not %s" % (
                row["sha"], table_path, json.dumps(row, sort_keys=True),
                json.dumps(listed, sort_keys=True)))


def write_atomic(path, data):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pack", required=True, help="the generated workload pack folder")
    ap.add_argument("--manifest", default=os.path.join(ROOT, "tools", "pack", "full-manifest.json"),
                    help="the build's manifest; the pack's manifest.json must equal it "
                         "(default: tools/pack/full-manifest.json)")
    ap.add_argument("--nvidia", metavar="DIR", help="folder holding the NVIDIA library files to pin")
    ap.add_argument("--out", default=os.path.join(ROOT, "tools", "components", "components.json"),
                    help="the table to write, or with --objects to check against "
                         "(default: tools/components/components.json)")
    ap.add_argument("--objects", metavar="DIR",
                    help="write the objects <sha>.gz into DIR and check them against the table")
    ap.add_argument("--jobs", type=int, default=4, help="files compressed at once (default 4)")
    args = ap.parse_args()

    try:
        with open(args.manifest, "rb") as f:
            manifest_bytes = f.read()
        with open(os.path.join(args.pack, "manifest.json"), "rb") as f:
            if f.read() != manifest_bytes:
                raise Fail("%s/manifest.json differs from %s" % (args.pack, args.manifest))
        manifest = json.loads(manifest_bytes)

        jobs = []  # (path, expected digest or None, pin name or None)
        for digest, relative in sorted(shipped_files(args.pack, manifest).items()):
            jobs.append((os.path.join(args.pack, relative), digest, None))
        if args.nvidia:
            for name in NVIDIA_FILES:
                path = os.path.join(args.nvidia, name)
                if os.path.isfile(path):
                    jobs.append((path, None, name))
                else:
                    print("record: %s is not in %s; not pinned" % (name, args.nvidia),
                          file=sys.stderr)
        if args.objects:
            os.makedirs(args.objects, exist_ok=True)

        rows = {}
        pins = {}
        made = []  # (temporary object file, sha)
        with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {}
            for path, digest, pin in jobs:
                name = (digest + ".gz") if digest else None
                futures[pool.submit(record, path, args.objects, name or os.path.basename(path),
                                    os.getpid())] = (path, digest, pin)
            for future in concurrent.futures.as_completed(futures):
                path, digest, pin = futures[future]
                row, tmp = future.result()
                if tmp is not None:
                    made.append((tmp, row["sha"]))
                if digest is not None and row["sha"] != digest:
                    raise Fail("%s does not match the manifest: %s, not %s" % (path, row["sha"], digest))
                if pin is not None:
                    pins[pin] = row["sha"]
                rows[row["sha"]] = row
        ordered = [rows[sha] for sha in sorted(rows)]

        if args.objects:
            check_objects(ordered, args.out)
            for tmp, sha in made:
                os.replace(tmp, os.path.join(args.objects, sha + ".gz"))
            print("record: %d objects in %s" % (len(made), args.objects), file=sys.stderr)
            return 0
        document = {"components": ordered, "nvidia": {PLATFORM: pins} if pins else {}}
        text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        write_atomic(args.out, (text + "\n").encode("ascii"))
        print("record: %d rows, %d NVIDIA pins in %s" % (len(ordered), len(pins), args.out),
              file=sys.stderr)
        return 0
    except (Fail, OSError) as e:
        print("record: " + str(e), file=sys.stderr)
        return 1
    finally:
        if args.objects and os.path.isdir(args.objects):
            suffix = ".tmp.%d" % os.getpid()
            for name in os.listdir(args.objects):
                if name.endswith(suffix):
                    os.remove(os.path.join(args.objects, name))


if __name__ == "__main__":
    sys.exit(main())
