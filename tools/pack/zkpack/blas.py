"""The BLAS library's own thread count, set while the generator runs.

The exact products (exactmath) give the same values whatever the BLAS and its threads, so the
count only decides speed: many threads for the runs the generator makes alone, fewer in each of
several worker processes. Where the BLAS is not OpenBLAS the count stays as the environment set it.
"""
import ctypes


def _library():
    """The OpenBLAS library this process has loaded (numpy's), or None."""
    try:
        with open("/proc/self/maps") as f:
            paths = sorted({line.split()[-1] for line in f if "libopenblas" in line.split()[-1]})
    except OSError:
        return None
    for path in paths:
        try:
            lib = ctypes.CDLL(path)
            lib.openblas_set_num_threads.argtypes = [ctypes.c_int]
            return lib
        except (OSError, AttributeError):
            continue
    return None


_LIB = None


def set_threads(count):
    """Has BLAS calls of this process use count threads (nothing where it cannot)."""
    global _LIB
    if _LIB is None:
        import numpy  # noqa: F401 (loads the BLAS that numpy uses)

        _LIB = _library() or False
    if _LIB:
        _LIB.openblas_set_num_threads(max(1, int(count)))
