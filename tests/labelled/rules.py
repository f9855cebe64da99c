"""Models in numpy of the rules scored on the labelled set: graycmp's
window tolerance, clusters and what the labelled set led to, and the
rules of three peers as their documentation and sources describe them.

Each rule is a function (expected, actual, maxval) -> True when the pair
passes. Images are 2-D integer arrays.
"""

import numpy as np
from scipy import ndimage

EIGHT = np.ones((3, 3), bool)


def scaled(levels, maxval):
    """A tolerance given in 8-bit levels, for an image of this maxval:
    levels x maxval / 255, rounded down (3 levels is 771 at 65535)."""
    return levels * maxval // 255


def window(img, radius):
    """The least and greatest sample of the (2R+1)^2 window around each
    position, clipped to the image."""
    size = 2 * radius + 1
    return (ndimage.minimum_filter(img, size, mode="nearest"),
            ndimage.maximum_filter(img, size, mode="nearest"))


def box_sums(img, m):
    """The sum of the (2M+1)^2 samples around each position, the image's
    edge samples standing in beyond it (coordinates clamped)."""
    k = 2 * m + 1
    pad = np.pad(img, m, mode="edge")
    c = np.cumsum(np.cumsum(np.pad(pad, ((1, 0), (1, 0))), 0), 1)
    h, w = img.shape
    return c[k:k + h, k:k + w] - c[:h, k:k + w] - c[k:k + h, :w] + c[:h, :w]


def outside(x, lo, hi, tol):
    return (x < lo - tol) | (x > hi + tol)


def differing(e, a, t, radius, mean_radius=0, contrast=0, mean_reach=100):
    """The mask of differing positions.

    Window rule (--radius=R): p passes when
        min A(q) - T_A(p) <= E(p) <= max A(q) + T_A(p)  and
        min E(q) - T_E(p) <= A(p) <= max E(q) + T_E(p)
    over the (2R+1)^2 window q around p, clipped to the image, where
    T_X(p) = t + floor(contrast x (max X(q) - min X(q)) / 100) (--contrast,
    the same window). With R = 0 and no contrast: |E - A| > t.

    Mean rule (--mean-radius=M): a position the window rule finds differs
    only when the local sums S_X(p) (of the (2M+1)^2 = n samples around p,
    coordinates clamped) differ by the same rule, over the same window, with
    tolerance n x T_X(p).

    mean_reach=P (a rule graycmp does not have, modelled for the trade-off
    in docs/robust.md; 100 is graycmp's own): the sums' bounds are taken P %
    of the way from the position's own sum to the window's least and
    greatest, S_X(p) + P x (min S_X(q) - S_X(p)) / 100 and likewise above,
    compared exactly (times 100).
    """
    mask, means = tests(e, a, t, radius, mean_radius, contrast, mean_reach)
    return mask & means


def tests(e, a, t, radius, mean_radius=0, contrast=0, mean_reach=100):
    """(the window test's failures, the test of the local means' failures)
    as two masks, the second all true without --mean-radius."""
    e = e.astype(np.int64)
    a = a.astype(np.int64)
    lo_a, hi_a = window(a, radius)
    lo_e, hi_e = window(e, radius)
    ta = t + (contrast * (hi_a - lo_a)) // 100
    te = t + (contrast * (hi_e - lo_e)) // 100
    mask = outside(e, lo_a, hi_a, ta) | outside(a, lo_e, hi_e, te)
    if not mean_radius:
        return mask, np.ones(mask.shape, bool)
    n = (2 * mean_radius + 1) ** 2
    se, sa = box_sums(e, mean_radius), box_sums(a, mean_radius)
    slo_a, shi_a = window(sa, radius)
    slo_e, shi_e = window(se, radius)
    if mean_reach == 100:
        return mask, outside(se, slo_a, shi_a, n * ta) | outside(sa, slo_e, shi_e, n * te)
    p = mean_reach

    def reached(s, lo, hi):
        return 100 * s + p * (lo - s), 100 * s + p * (hi - s)

    return mask, (outside(100 * se, *reached(sa, slo_a, shi_a), 100 * n * ta)
                  | outside(100 * sa, *reached(se, slo_e, shi_e), 100 * n * te))


def cluster_sizes(mask):
    """The sizes of the mask's 8-connected clusters."""
    labels, n = ndimage.label(mask, EIGHT)
    return np.bincount(labels.ravel())[1:] if n else np.zeros(0, np.int64)


def counted(mask, min_cluster):
    """Samples in 8-connected clusters of at least min_cluster samples."""
    if min_cluster <= 1:
        return int(mask.sum())
    sizes = cluster_sizes(mask)
    return int(sizes[sizes >= min_cluster].sum())


def graycmp(t=3, radius=1, min_cluster=8, mean_radius=0, contrast=0, max_pixels=0, mean_reach=100):
    """graycmp with these options, t in 8-bit levels (scaled for the
    image's maxval); mean_reach as differing() says."""

    def rule(e, a, maxval):
        mask = differing(e, a, scaled(t, maxval), radius, mean_radius, contrast, mean_reach)
        return counted(mask, min_cluster) <= max_pixels

    return rule


def cluster_vote(t=4, radius=1, mean_radius=1, contrast=8, min_cluster=6, votes=2):
    """A rule graycmp does not have, modelled for the trade-off in
    docs/robust.md: the clusters are those of the window test's failures,
    and one of at least min_cluster samples counts when at least `votes`
    of its samples fail the test of the local means too (where graycmp
    clusters the samples that fail both)."""

    def rule(e, a, maxval):
        mask, means = tests(e, a, scaled(t, maxval), radius, mean_radius, contrast)
        labels, n = ndimage.label(mask, EIGHT)
        if not n:
            return True
        sizes = np.bincount(labels.ravel())[1:]
        voted = np.bincount(labels[mask & means], minlength=n + 1)[1:]
        return not ((sizes >= min_cluster) & (voted >= votes)).any()

    return rule


# --- peers -----------------------------------------------------------------


def to8(img, maxval):
    """What an 8-bit RGBA tool is given: the image scaled to 0..255."""
    if maxval == 255:
        return img.astype(np.int64)
    return np.rint(img.astype(np.float64) * 255 / maxval).astype(np.int64)


def pixelmatch(threshold=0.1):
    """pixelmatch on grey pixels: YIQ delta 0.5053 * dY^2 (dY the grey
    difference, I = Q = 0) against 35215 * threshold^2, pixels above it
    counted unless the anti-aliasing test (its antialiased() and
    hasManySiblings(), 3x3, either image against the other) takes them;
    the pair passes with no pixel counted."""
    max_delta = 35215 * threshold * threshold

    def rule(e, a, maxval):
        e8, a8 = to8(e, maxval), to8(a, maxval)
        over = 0.5053 * (e8 - a8) ** 2 > max_delta
        if not over.any():
            return True
        for y, x in zip(*np.nonzero(over)):
            if not (antialiased(e8, x, y, a8) or antialiased(a8, x, y, e8)):
                return False
        return True

    return rule


def many_siblings(img, x1, y1):
    h, w = img.shape
    x0, y0, x2, y2 = max(x1 - 1, 0), max(y1 - 1, 0), min(x1 + 1, w - 1), min(y1 + 1, h - 1)
    zeroes = 1 if (x1 == x0 or x1 == x2 or y1 == y0 or y1 == y2) else 0
    for x in range(x0, x2 + 1):
        for y in range(y0, y2 + 1):
            if x == x1 and y == y1:
                continue
            if img[y, x] == img[y1, x1]:
                zeroes += 1
            if zeroes > 2:
                return True
    return False


def antialiased(img, x1, y1, img2):
    h, w = img.shape
    x0, y0, x2, y2 = max(x1 - 1, 0), max(y1 - 1, 0), min(x1 + 1, w - 1), min(y1 + 1, h - 1)
    zeroes = 1 if (x1 == x0 or x1 == x2 or y1 == y0 or y1 == y2) else 0
    lo = hi = 0
    lo_at = hi_at = None
    c = int(img[y1, x1])
    for x in range(x0, x2 + 1):
        for y in range(y0, y2 + 1):
            if x == x1 and y == y1:
                continue
            delta = c - int(img[y, x])  # its brightness delta, Y of grey
            if delta == 0:
                zeroes += 1
                if zeroes > 2:
                    return False
            elif delta < lo:
                lo, lo_at = delta, (x, y)
            elif delta > hi:
                hi, hi_at = delta, (x, y)
    if lo == 0 or hi == 0:
        return False
    return ((many_siblings(img, *lo_at) and many_siblings(img2, *lo_at))
            or (many_siblings(img, *hi_at) and many_siblings(img2, *hi_at)))


def itk(t=3, radius=1, pixels=0):
    """ITK's comparison (itk::Testing::ComparisonImageFilter): a baseline
    pixel passes when some test pixel within the radius is within the
    tolerance; the test fails when more than `pixels` pixels do not. One
    sided: the baseline looks into the test image only."""

    def rule(e, a, maxval):
        tt = scaled(t, maxval)
        e = e.astype(np.int64)
        a = a.astype(np.int64)
        best = np.full(e.shape, np.iinfo(np.int64).max)
        h, w = e.shape
        pad = np.pad(a, radius, mode="edge")
        for dy in range(-radius, radius + 1):
            for dx in range(-radius, radius + 1):
                q = pad[radius + dy:radius + dy + h, radius + dx:radius + dx + w]
                best = np.minimum(best, np.abs(e - q))
        return int((best > tt).sum()) <= pixels

    return rule


def idiff(fail=0.016, failpercent=1.0):
    """OpenImageIO's idiff: a pixel fails when |E - A| / maxval > fail; the
    pair fails when more than failpercent % of the pixels do (Blender's
    render tests: -fail 0.016 -failpercent 1)."""

    def rule(e, a, maxval):
        d = np.abs(e.astype(np.float64) - a.astype(np.float64)) / maxval
        return (d > fail).sum() <= failpercent / 100.0 * e.size

    return rule

