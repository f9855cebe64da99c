#!/usr/bin/env python3
"""Checks one graycmp --json result against figures computed here with numpy.

    graycmp_reference.py EXPECTED ACTUAL TOLERANCE MASK|- IGNORE... < RESULT_JSON

IGNORE is X,Y,W,H. Exits 0 when every figure agrees, 1 (saying which) when
not, 77 when numpy is missing."""
import json
import math
import sys

try:
    import numpy as np
    from pgm_file import load
except ImportError:
    sys.exit(77)


e, maxval = load(sys.argv[1])
a, _ = load(sys.argv[2])
tolerance = int(sys.argv[3])
keep = np.ones(e.shape, bool)
if sys.argv[4] != "-":
    keep &= load(sys.argv[4])[0] != 0
for rect in sys.argv[5:]:
    x, y, w, h = map(int, rect.split(","))
    keep[y:y + h, x:x + w] = False

d = np.abs(e.astype(np.int64) - a.astype(np.int64))
d[~keep] = 0
compared = int(keep.sum())
differ = d > tolerance
differing = int(differ.sum())
total, squares = int(d.sum()), int((d * d).sum())
mse = squares / compared if compared else 0.0
want = {
    "compared": compared,
    "differing": differing,
    "ratio": differing / compared if compared else 0.0,
    "max_difference": int(d.max()),
    "mean_absolute_error": total / compared if compared else 0.0,
    "rmse": math.sqrt(mse),
    "psnr": 10 * math.log10(maxval * maxval / mse) if mse else None,
    "bounds": None,
    "first": None,
}
if differing:
    ys, xs = np.nonzero(differ)
    want["bounds"] = {"x": int(xs.min()), "y": int(ys.min()),
                      "width": int(xs.max() - xs.min() + 1), "height": int(ys.max() - ys.min() + 1)}
    want["first"] = {"x": int(xs[0]), "y": int(ys[0])}

got = json.load(sys.stdin)
wrong = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
if wrong:
    print("differ (got, want):", wrong)
    sys.exit(1)
