#!/usr/bin/env python3
"""The SSIM of image pairs as scikit-image computes it, one pair a line.

    ssim_reference.py CASES

Each line of the file CASES is

    uniform|gaussian EXPECTED ACTUAL MASK|- [X,Y,W,H]...

with EXPECTED, ACTUAL and MASK binary PGM files (8 or 16 bits a sample)
and X,Y,W,H rectangles left out. For each line it prints the mean of
structural_similarity's map (data_range = maxval; the uniform window as by
default, the Gaussian one with gaussian_weights=True, sigma=1.5,
use_sample_covariance=False) over the positions whose window lies inside
the image and that the mask and rectangles leave in, with repr(); or
"null" when there is none. Exits 77 when scikit-image is missing."""
import sys

try:
    import numpy as np
    from pgm_file import load
    from skimage.metrics import structural_similarity
except ImportError:
    sys.exit(77)


for line in open(sys.argv[1]):
    window, expected, actual, mask, *rectangles = line.split()
    e, maxval = load(expected)
    a, _ = load(actual)
    keep = np.ones(e.shape, bool)
    if mask != "-":
        keep &= load(mask)[0] != 0
    for rect in rectangles:
        x, y, w, h = map(int, rect.split(","))
        keep[y:y + h, x:x + w] = False
    r = 3 if window == "uniform" else 5
    if min(e.shape) < 2 * r + 1:
        print("null")
        continue
    options = {} if window == "uniform" else {
        "gaussian_weights": True, "sigma": 1.5, "use_sample_covariance": False}
    _, s = structural_similarity(e, a, data_range=maxval, full=True, **options)
    inner = np.s_[r:e.shape[0] - r, r:e.shape[1] - r]
    chosen = s[inner][keep[inner]]
    print(repr(float(chosen.mean(dtype=np.float64))) if chosen.size else "null")
