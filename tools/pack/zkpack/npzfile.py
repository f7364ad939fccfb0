"""NPZ files with fixed bytes: the same arrays always give the same file.

numpy.savez stamps each member with the current time; the pack digests its files, so members
here carry a fixed timestamp. The layout is otherwise what numpy.savez writes: one stored
(uncompressed) ZIP member "<name>.npy" per array, in the given order.
"""
import zipfile

import numpy as np

_EPOCH = (1980, 1, 1, 0, 0, 0)


def write_npz(target, arrays):
    """target: a path or a binary file; arrays: (name, ndarray) pairs, written in that order."""
    with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as zf:
        for name, array in arrays:
            info = zipfile.ZipInfo(name + ".npy", date_time=_EPOCH)
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = 0o644 << 16
            with zf.open(info, "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.ascontiguousarray(array), allow_pickle=False)
