"""Writes a small seed corpus for npy_fuzz: NPY streams of each header version and NPZ archives,
stored and deflated. Usage: /usr/bin/python3 make_corpus.py <folder>"""
import io
import os
import sys

import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
arrays = {
    'f4': np.arange(6, dtype=np.float32).reshape(2, 3),
    'f2': np.array([1.5, -0.0, np.inf], dtype=np.float16),
    'i8': np.array(7, dtype=np.int64),
    'b1': np.array([True, False]),
    'u2': np.zeros((0, 3), dtype=np.uint16),
}
for name, a in arrays.items():
    for version in (1, 2, 3):
        with open(os.path.join(out, '%s_v%d.npy' % (name, version)), 'wb') as f:
            np.lib.format.write_array(f, a, version=(version, 0))
np.savez(os.path.join(out, 'stored.npz'), **arrays)
np.savez_compressed(os.path.join(out, 'deflated.npz'), **arrays)
