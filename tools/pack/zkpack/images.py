"""Synthetic 8-bit RGB scenes: gradients, filled rectangles and ellipses, and noise.

Integer arithmetic only, so every machine draws the same pixels."""
import numpy as np


def scenes(weights, count, height, width):
    rng = weights.rng
    out = np.empty((count, height, width, 3), np.uint8)
    yy = np.arange(height, dtype=np.int64).reshape(-1, 1)
    xx = np.arange(width, dtype=np.int64).reshape(1, -1)
    for n in range(count):
        c0 = rng.integers(0, 256, 3)
        c1 = rng.integers(0, 256, 3)
        img = np.empty((height, width, 3), np.int64)
        if rng.integers(0, 2):
            t, span = yy + 0 * xx, max(height - 1, 1)
        else:
            t, span = xx + 0 * yy, max(width - 1, 1)
        for c in range(3):
            img[:, :, c] = (c0[c] * (span - t) + c1[c] * t) // span
        for _ in range(int(rng.integers(3, 9))):
            colour = rng.integers(0, 256, 3)
            cy, cx = int(rng.integers(0, height)), int(rng.integers(0, width))
            ry = int(rng.integers(max(height // 16, 1), max(height // 3, 2)))
            rx = int(rng.integers(max(width // 16, 1), max(width // 3, 2)))
            if rng.integers(0, 2):
                mask = (np.abs(yy - cy) <= ry) & (np.abs(xx - cx) <= rx)
            else:
                mask = (xx - cx) ** 2 * ry * ry + (yy - cy) ** 2 * rx * rx <= rx * rx * ry * ry
            img[mask] = colour
        img += rng.integers(-10, 11, (height, width, 3))
        out[n] = np.clip(img, 0, 255).astype(np.uint8)
    return out
