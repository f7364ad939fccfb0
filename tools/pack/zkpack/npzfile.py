"""NPZ files with fixed bytes: the same arrays always give the same file.

numpy.savez stamps each member with the current time; the pack digests its files, so members
here carry a fixed timestamp. The layout is otherwise what numpy.savez writes: one stored
(uncompressed) ZIP member "<name>.npy" per array, in the given order.

A member can also be written a block of rows at a time (NpzWriter.member), which gives the same
bytes as writing the whole array: an array too large to hold is never built.
"""
import zipfile

import numpy as np

_EPOCH = (1980, 1, 1, 0, 0, 0)


def _info(name):
    info = zipfile.ZipInfo(name + ".npy", date_time=_EPOCH)
    info.compress_type = zipfile.ZIP_STORED
    info.external_attr = 0o644 << 16
    return info


def write_npz(target, arrays):
    """target: a path or a binary file; arrays: (name, ndarray) pairs, written in that order."""
    with NpzWriter(target) as npz:
        for name, array in arrays:
            npz.array(name, array)


class NpzWriter:
    """An NPZ file written member by member (target: a path or a seekable binary file)."""

    def __init__(self, target):
        self.zf = zipfile.ZipFile(target, "w", compression=zipfile.ZIP_STORED, allowZip64=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.zf.close()

    def array(self, name, array):
        with self.zf.open(_info(name), "w", force_zip64=True) as member:
            np.lib.format.write_array(member, np.ascontiguousarray(array), allow_pickle=False)

    def member(self, name, shape, dtype):
        """A member of the given shape and type, open for its rows in order: write(block) takes
        C-ordered blocks whose sizes add up to the whole; closing checks that they did."""
        return _Member(self.zf.open(_info(name), "w", force_zip64=True), shape, np.dtype(dtype))


class _Member:
    def __init__(self, stream, shape, dtype):
        self.stream, self.dtype = stream, dtype
        self.left = int(np.prod(shape)) * dtype.itemsize
        header = np.lib.format.header_data_from_array_1_0(np.empty((0,), dtype))
        header["shape"] = tuple(int(d) for d in shape)
        np.lib.format._write_array_header(stream, header, None)

    def write(self, block):
        data = np.ascontiguousarray(block, self.dtype).tobytes()
        if len(data) > self.left:
            raise ValueError("npz member: more data than its shape holds")
        self.left -= len(data)
        self.stream.write(data)

    def close(self):
        self.stream.close()
        if self.left:
            raise ValueError("npz member: %d bytes short of its shape" % self.left)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
