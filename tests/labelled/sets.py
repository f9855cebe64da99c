"""Labelled image pairs for graycmp's noise-robust settings, made anew on
every run from fixed seeds (no image file is kept in the repository).

Three sets, made by one generator with different seeds, sizes, shapes
and parameters: "tuning", on which the rules were chosen, "held-out", on
which they were not, and "other-build", of other sizes, sampling
patterns, offsets, widths and blurs again (within the same kinds of
images and changes), made to score the rules on a set built unlike the
first two. Each case is a pair (expected, actual) with a label:
"harmless" pairs must pass (another sampling pattern a fraction of a pixel
off, noise, JPEG, gamma, a scan acquired again, a depth map rendered
again), "real" pairs must fail (a patch, a line, a missing glyph, ...).
Every real change is made on top of a harmless variant, so that a rule
must find it through the noise; one that shows nowhere (a ring's gap
under another shape) is drawn again, and a set that still has one is
refused.

    python3 sets.py OUT_DIR [tuning|held-out|other-build ...]

writes OUT_DIR/SET/NAME.expected.pgm and NAME.actual.pgm (the depth maps
as 16-bit PNG) and OUT_DIR/SET/cases.tsv (name, label, category, family,
maxval).
"""

import io
import math
import os
import sys

import numpy as np
from scipy import ndimage

try:
    from PIL import Image
except ImportError:  # pragma: no cover - CI installs python3-pil
    Image = None

# ---------------------------------------------------------------------------
# Sampling patterns: sample positions inside the unit pixel.


def pattern(name, rng=None):
    if name.startswith("grid"):
        n = int(name[4:])
        g = (np.arange(n) + 0.5) / n
        x, y = np.meshgrid(g, g)
        return np.stack([x.ravel(), y.ravel()], 1)
    if name == "rgss":  # rotated grid, 4 samples
        return np.array([[0.125, 0.625], [0.375, 0.125], [0.625, 0.875], [0.875, 0.375]])
    if name.startswith("rooks"):  # n-rooks: one sample a row and a column
        n = int(name[5:])
        perm = rng.permutation(n)
        return np.stack([(np.arange(n) + rng.random(n)) / n, (perm + rng.random(n)) / n], 1)
    if name.startswith("jitter"):  # stratified, n = k*k
        k = int(math.isqrt(int(name[6:])))
        g = np.arange(k)
        x, y = np.meshgrid(g, g)
        return np.stack([(x.ravel() + rng.random(k * k)) / k, (y.ravel() + rng.random(k * k)) / k], 1)
    if name.startswith("halton"):
        n = int(name[6:])

        def halton(i, b):
            f, r = 1.0, 0.0
            while i > 0:
                f /= b
                r += f * (i % b)
                i //= b
            return r

        return np.array([[halton(i + 1, 2), halton(i + 1, 3)] for i in range(n)])
    raise ValueError(name)


# ---------------------------------------------------------------------------
# Scenes: shapes tested at sample points (x, y arrays), painted in order.


def seg_dist(x, y, x0, y0, x1, y1):
    dx, dy = x1 - x0, y1 - y0
    L2 = dx * dx + dy * dy
    t = np.clip(((x - x0) * dx + (y - y0) * dy) / L2, 0.0, 1.0) if L2 > 0 else 0.0
    return np.hypot(x - (x0 + t * dx), y - (y0 + t * dy))


def inside(shape, x, y):
    kind = shape["kind"]
    if kind == "disc":
        return np.hypot(x - shape["cx"], y - shape["cy"]) <= shape["r"]
    if kind == "rect":
        c, s = math.cos(shape["angle"]), math.sin(shape["angle"])
        u = (x - shape["cx"]) * c + (y - shape["cy"]) * s
        v = -(x - shape["cx"]) * s + (y - shape["cy"]) * c
        return (np.abs(u) <= shape["w"] / 2) & (np.abs(v) <= shape["h"] / 2)
    if kind == "ring":
        d = np.abs(np.hypot(x - shape["cx"], y - shape["cy"]) - shape["r"]) <= shape["width"] / 2
        if "gap" in shape:  # an arc left out: (start angle, length in radians)
            a = np.mod(np.arctan2(y - shape["cy"], x - shape["cx"]) - shape["gap"][0], 2 * math.pi)
            d &= a > shape["gap"][1]
        return d
    if kind == "strokes":  # polylines of one width: a glyph, a line
        hit = np.zeros(np.broadcast(x, y).shape, bool)
        for (x0, y0), (x1, y1) in shape["segments"]:
            lo_x, hi_x = min(x0, x1) - shape["width"], max(x0, x1) + shape["width"]
            lo_y, hi_y = min(y0, y1) - shape["width"], max(y0, y1) + shape["width"]
            near = (x >= lo_x) & (x <= hi_x) & (y >= lo_y) & (y <= hi_y)
            if near.any():
                hit[near] |= seg_dist(x[near], y[near], x0, y0, x1, y1) <= shape["width"] / 2
        return hit
    raise ValueError(kind)


def render(scene, w, h, pat, offset=(0.0, 0.0)):
    """Supersampled render: each sample takes the last shape that covers it
    (or the background), the pixel the mean of its samples."""
    px, py = np.meshgrid(np.arange(w, dtype=float), np.arange(h, dtype=float))
    out = np.zeros((h, w))
    for sx, sy in pat:
        x = px + sx + offset[0]
        y = py + sy + offset[1]
        bg = scene["bg"]
        v = bg[0] + bg[1] * (x / w) + bg[2] * (y / h)
        for shape in scene["shapes"]:
            m = inside(shape, x, y)
            v = np.where(m, shape["level"], v)
        out += v
    return out / len(pat)


def render_depth(scene, w, h, pat, offset=(0.0, 0.0)):
    """A depth map: each sample takes the nearest surface; the pixel the mean
    of its samples, as a renderer's filtered depth."""
    px, py = np.meshgrid(np.arange(w, dtype=float), np.arange(h, dtype=float))
    out = np.zeros((h, w))
    for sx, sy in pat:
        x = px + sx + offset[0]
        y = py + sy + offset[1]
        z = scene["floor"][0] + scene["floor"][1] * (1.0 - y / h)  # a floor receding upward
        for shape in scene["shapes"]:
            m = inside(shape, x, y)
            if shape["kind"] == "disc":  # a sphere
                rho2 = (x - shape["cx"]) ** 2 + (y - shape["cy"]) ** 2
                zs = shape["depth"] - shape["bulge"] * np.sqrt(np.clip(1 - rho2 / shape["r"] ** 2, 0, 1))
            else:  # a box face, slanted
                zs = shape["depth"] + shape["slope"] * (x - shape["cx"])
            z = np.where(m & (zs < z), zs, z)
        out += z
    return out / len(pat)


# Glyph strokes in a unit box (x right, y down).
GLYPHS = {
    "E": [((1, 0), (0, 0)), ((0, 0), (0, 1)), ((0, 1), (1, 1)), ((0, 0.5), (0.8, 0.5))],
    "T": [((0, 0), (1, 0)), ((0.5, 0), (0.5, 1))],
    "L": [((0, 0), (0, 1)), ((0, 1), (0.9, 1))],
    "A": [((0, 1), (0.5, 0)), ((0.5, 0), (1, 1)), ((0.25, 0.55), (0.75, 0.55))],
    "H": [((0, 0), (0, 1)), ((1, 0), (1, 1)), ((0, 0.5), (1, 0.5))],
    "N": [((0, 1), (0, 0)), ((0, 0), (1, 1)), ((1, 1), (1, 0))],
    "V": [((0, 0), (0.5, 1)), ((0.5, 1), (1, 0))],
    "Z": [((0, 0), (1, 0)), ((1, 0), (0, 1)), ((0, 1), (1, 1))],
    "X": [((0, 0), (1, 1)), ((1, 0), (0, 1))],
    "K": [((0, 0), (0, 1)), ((1, 0), (0, 0.55)), ((0.3, 0.4), (1, 1))],
    "Y": [((0, 0), (0.5, 0.5)), ((1, 0), (0.5, 0.5)), ((0.5, 0.5), (0.5, 1))],
    "M": [((0, 1), (0, 0)), ((0, 0), (0.5, 0.6)), ((0.5, 0.6), (1, 0)), ((1, 0), (1, 1))],
}


def glyph(ch, x, y, size, width, level, aspect=0.65):
    segs = [((x + a * size * aspect, y + b * size), (x + c * size * aspect, y + d * size))
            for (a, b), (c, d) in GLYPHS[ch]]
    return {"kind": "strokes", "segments": segs, "width": width, "level": level, "glyph": True}


def line(x0, y0, x1, y1, width, level):
    return {"kind": "strokes", "segments": [((x0, y0), (x1, y1))], "width": width, "level": level}


# ---------------------------------------------------------------------------
# Degradations.


def quantise(img, maxval=255):
    return np.clip(np.rint(img), 0, maxval).astype(np.uint16 if maxval > 255 else np.uint8)


def jpeg(img8, quality):
    buf = io.BytesIO()
    Image.fromarray(img8, "L").save(buf, "JPEG", quality=int(quality))
    buf.seek(0)
    return np.asarray(Image.open(buf).convert("L")).copy()


def gamma(img, g):
    return 255.0 * (np.clip(img, 0, 255) / 255.0) ** g


# ---------------------------------------------------------------------------
# The families of images, each with its harmless variants and real changes.


class Params:
    """What differs between the two sets."""

    def __init__(self, name, seed=None):
        self.name = name
        if name == "tuning":
            self.seed = 1234
            self.sizes = [(160, 160), (192, 144), (176, 176)]
            self.glyphs = "ETLAHN"
            self.patterns = ["grid4", "rgss", "rooks8", "jitter16"]
            self.offsets = [0.25, 0.5, 0.33, 0.45]
            self.qualities = [80, 85, 90, 92]
            self.noise = [2, 3]
            self.scan_blur = (0.8, 1.2)
            self.line_widths = (0.6, 1.4)
            self.stroke_widths = (1.1, 1.8)
            self.glyph_sizes = (10, 15)
            self.ring_widths = (0.8, 1.5)
        elif name == "other-build":  # other parameters, the same kinds of images and changes
            self.seed = 271828
            self.sizes = [(256, 192), (144, 144), (208, 232)]
            self.glyphs = "ETLAHNVZXKYM"
            self.patterns = ["grid6", "rooks16", "jitter4", "rgss", "halton8"]
            self.offsets = [0.2, 0.55, 0.35, 0.6, 0.45]
            self.qualities = [80, 84, 87, 92]
            self.noise = [2, 3]
            self.scan_blur = (0.6, 1.5)
            self.line_widths = (0.5, 1.8)
            self.stroke_widths = (1.0, 2.2)
            self.glyph_sizes = (8, 18)
            self.ring_widths = (0.6, 1.8)
        else:
            self.seed = 98765
            self.sizes = [(224, 168), (200, 200), (240, 180)]
            self.glyphs = "VZXKYM"
            self.patterns = ["grid3", "halton16", "rooks12", "jitter9", "grid5"]
            self.offsets = [0.5, 0.4, 0.3, 0.6, 0.5]
            self.qualities = [82, 88, 80, 91]
            self.noise = [3, 2]
            self.scan_blur = (0.7, 1.4)
            self.line_widths = (0.5, 1.6)
            self.stroke_widths = (1.0, 2.0)
            self.glyph_sizes = (9, 17)
            self.ring_widths = (0.7, 1.7)
        if seed is not None:
            self.seed = seed


def render_scene(P, rng, w, h):
    """Anti-aliased shapes, thin lines, rings and a line of glyphs."""
    base = rng.uniform(40, 90)
    bg = (base, rng.uniform(-20, 20), rng.uniform(-20, 20))
    shapes = []
    for _ in range(3):
        lvl = rng.uniform(120, 220)
        if rng.random() < 0.5:
            shapes.append({"kind": "disc", "cx": rng.uniform(20, w - 20), "cy": rng.uniform(20, h - 20),
                           "r": rng.uniform(6, 18), "level": lvl})
        else:
            shapes.append({"kind": "rect", "cx": rng.uniform(25, w - 25), "cy": rng.uniform(25, h - 25),
                           "w": rng.uniform(10, 35), "h": rng.uniform(8, 30), "angle": rng.uniform(0, math.pi),
                           "level": lvl})
    for _ in range(3):  # thin lines
        x0, y0 = rng.uniform(5, w - 5), rng.uniform(5, h - 5)
        a = rng.uniform(0, math.pi)
        L = rng.uniform(30, 80)
        shapes.append(line(x0, y0, np.clip(x0 + L * math.cos(a), 2, w - 2), np.clip(y0 + L * math.sin(a), 2, h - 2),
                           rng.uniform(*P.line_widths), rng.uniform(150, 250)))
    for _ in range(2):  # rings
        r = rng.uniform(8, 22)
        shapes.append({"kind": "ring", "cx": rng.uniform(r + 4, w - r - 4), "cy": rng.uniform(r + 4, h - r - 4),
                       "r": r, "width": rng.uniform(*P.ring_widths), "level": rng.uniform(170, 250)})
    size = rng.uniform(*P.glyph_sizes)
    width = rng.uniform(*P.stroke_widths)
    gx, gy = rng.uniform(6, w / 3), rng.uniform(h * 0.55, h - size - 6)
    lvl = rng.uniform(200, 245)
    for i, ch in enumerate(rng.choice(list(P.glyphs), 5)):
        shapes.append(glyph(ch, gx + i * size * 0.95, gy, size, width, lvl))
    return {"bg": bg, "shapes": shapes}


def scan_base(P, rng, w, h):
    """A page: paper with texture, printed text and shapes, a photo-like patch."""
    low = ndimage.gaussian_filter(rng.normal(0, 1, (h, w)), 10)
    low *= 8 / (np.abs(low).max() + 1e-9)
    fine = ndimage.gaussian_filter(rng.normal(0, 1, (h, w)), 0.8)
    fine *= 3 / (fine.std() + 1e-9) / 3
    paper = rng.uniform(185, 215) + low + fine
    scene = {"bg": (0.0, 0.0, 0.0), "shapes": []}
    size = rng.uniform(*P.glyph_sizes) + 2
    width = rng.uniform(*P.stroke_widths) + 0.3
    for row in range(2):
        gx, gy = rng.uniform(6, 20), 8 + row * (size + 8)
        for i, ch in enumerate(rng.choice(list(P.glyphs), 7)):
            scene["shapes"].append(glyph(ch, gx + i * size * 0.9, gy, size, width, rng.uniform(30, 70)))
    for _ in range(2):
        scene["shapes"].append({"kind": "rect", "cx": rng.uniform(30, w - 30), "cy": rng.uniform(h / 2, h - 25),
                                "w": rng.uniform(12, 30), "h": rng.uniform(10, 25), "angle": rng.uniform(-0.1, 0.1),
                                "level": rng.uniform(60, 140)})
    return paper, scene


def scan_render(paper, scene, pat, offset, w, h):
    out = paper.copy()
    for shape in scene["shapes"]:  # each shape's coverage over the paper
        c = render({"bg": (0.0, 0.0, 0.0), "shapes": [dict(shape, level=1.0)]}, w, h, pat, offset)
        out = out * (1 - c) + shape["level"] * c
    return out


def acquire(page, rng, shift, blur, sd):
    """A scanner's acquisition: the page a fraction of a pixel off, the
    optics' blur, the sensor's own noise."""
    img = ndimage.shift(page, shift, order=3, mode="nearest") if shift != (0, 0) else page
    img = ndimage.gaussian_filter(img, blur)
    return img + rng.normal(0, sd, img.shape)


def depth_scene(rng, w, h):
    shapes = []
    for _ in range(3):
        shapes.append({"kind": "rect", "cx": rng.uniform(30, w - 30), "cy": rng.uniform(30, h - 30),
                       "w": rng.uniform(15, 40), "h": rng.uniform(15, 40), "angle": rng.uniform(0, 0.6),
                       "depth": rng.uniform(4000, 9000), "slope": rng.uniform(-30, 30)})
    for _ in range(2):
        shapes.append({"kind": "disc", "cx": rng.uniform(25, w - 25), "cy": rng.uniform(25, h - 25),
                       "r": rng.uniform(8, 20), "depth": rng.uniform(5000, 12000), "bulge": rng.uniform(300, 1500)})
    return {"floor": (rng.uniform(3000, 6000), rng.uniform(15000, 30000)), "shapes": shapes}


def depth_noise(z, rng, rel):
    return z + rng.normal(0, 1, z.shape) * (rel * z + 20)


# ---------------------------------------------------------------------------
# Real changes on an image (after the render, before the degradations).


def brighter_patch(img, rng, size, delta, maxval=255):
    h, w = img.shape
    for _ in range(50):  # a place where the patch does not clip
        x, y = rng.integers(2, w - size - 2), rng.integers(2, h - size - 2)
        region = img[y:y + size, x:x + size]
        if region.max() + delta <= maxval * 0.98:
            break
    out = img.copy()
    out[y:y + size, x:x + size] += delta
    return out


def bright_region(img, rng, delta=None, scale=None):
    """A region of about a sixth of the image, on its brighter part, so
    that 4% is at least 5 levels."""
    h, w = img.shape
    rw, rh = w // 3, h // 2
    best = None
    for _ in range(30):
        x, y = rng.integers(0, w - rw), rng.integers(0, h - rh)
        m = img[y:y + rh, x:x + rw].mean()
        if best is None or m > best[0]:
            best = (m, x, y)
    _, x, y = best
    out = img.copy()
    if scale:
        out[y:y + rh, x:x + rw] = np.maximum(out[y:y + rh, x:x + rw] * scale, out[y:y + rh, x:x + rw] + 5)
    else:
        out[y:y + rh, x:x + rw] += delta
    return out


def dot(img, rng, size, contrast):
    h, w = img.shape
    x, y = rng.integers(4, w - size - 4), rng.integers(4, h - size - 4)
    out = img.copy()
    out[y:y + size, x:x + size] += contrast if img[y:y + size, x:x + size].mean() < 160 else -contrast
    return out


# ---------------------------------------------------------------------------


class Case:
    def __init__(self, name, label, category, family, expected, actual, maxval=255, change=None):
        self.name, self.label, self.category, self.family = name, label, category, family
        self.expected, self.actual, self.maxval = expected, actual, maxval
        # A real change's own difference, before noise and compression
        # (what was added to the actual image, or taken from the expected).
        self.change = change


def visible(change, maxval=255):
    """Whether a change shows at all before noise: 4.5 levels of 255 at
    one sample at least, where the least of the real changes is a region 5
    levels brighter (a little less once a scanner's blur has rounded it).
    A ring's gap under a later shape, or a small object of the level it
    stands on, changes nothing, and is no real change."""
    return np.abs(change).max() >= 4.5 * maxval / 255


def redraws(rng, seed, case, tries=20):
    """The generators a placement is drawn from: the set's own first, then,
    while what it drew does not show, ones of the case's own (the set's
    later draws stay as they were)."""
    yield rng
    for attempt in range(1, tries):
        yield np.random.default_rng([seed, case, attempt])


def make_set(which, seed=None):
    P = Params(which, seed)
    rng = np.random.default_rng(P.seed)
    cases = []

    def add(label, category, family, e, a, maxval=255, change=None):
        if label == "real" and not visible(change, maxval):
            raise ValueError(f"set {which}, seed {P.seed}: case {len(cases)} ({family} {category}) changes nothing")
        cases.append(Case(f"{len(cases):03d}-{family}-{category}", label, category, family,
                          quantise(e, maxval) if e.dtype.kind == "f" else e,
                          quantise(a, maxval) if a.dtype.kind == "f" else a, maxval, change))

    def other_pattern(i):
        pats = P.patterns
        return pattern(pats[(i + 1) % len(pats)], rng), pats[(i + 1) % len(pats)]

    # Renders: 20 scenes; each gives harmless variants, and real changes.
    n_renders = 10
    for i in range(n_renders):
        w, h = P.sizes[i % len(P.sizes)]
        scene = render_scene(P, rng, w, h)
        pe = pattern(P.patterns[i % len(P.patterns)], rng)
        E = render(scene, w, h, pe)
        pa, _ = other_pattern(i)
        off = P.offsets[i % len(P.offsets)]
        offset = (off * rng.choice([-1, 1]), rng.uniform(0, off) * rng.choice([-1, 1]))
        A = render(scene, w, h, pa, offset)
        q = P.qualities[i % len(P.qualities)]
        amp = P.noise[i % len(P.noise)]

        def noisy(img):
            return img + rng.integers(-amp, amp + 1, img.shape)

        # harmless
        add("harmless", "resample", "render", E, A)
        add("harmless", "resample+noise", "render", E, noisy(A))
        add("harmless", "jpeg", "render", E, jpeg(quantise(E), q))
        add("harmless", "resample+jpeg", "render", E, jpeg(quantise(A), q))
        add("harmless", "gamma", "render", E, gamma(noisy(A), 1.015 if i % 2 else 1 / 1.015))

        def degrade(img, k):  # the harmless variant a real change rides on
            if k % 3 == 0:
                return noisy(img)
            if k % 3 == 1:
                return jpeg(quantise(img), q)
            return gamma(noisy(img), 1.015)

        # real changes, a few each scene
        k = i
        kinds = ["patch30", "line22", "line50", "glyph", "region4%", "region+5", "moved3", "ringgap",
                 "dot4", "patch8", "missing"]
        for kind in [kinds[(2 * i) % len(kinds)], kinds[(2 * i + 1) % len(kinds)], kinds[(2 * i + 5) % len(kinds)]]:
            s2 = {"bg": scene["bg"], "shapes": [dict(s) for s in scene["shapes"]]}
            img = None
            if kind == "patch30":
                img = brighter_patch(A, rng, 30, 24)
            elif kind == "patch8":
                img = brighter_patch(A, rng, 8, 14)
            elif kind == "region4%":
                img = bright_region(A, rng, scale=1.04)
            elif kind == "region+5":
                img = bright_region(A, rng, delta=5)
            elif kind == "dot4":
                img = dot(A, rng, 4, 40)
            elif kind in ("line22", "line50"):
                x0, y0 = rng.uniform(10, w - 10), rng.uniform(10, h - 10)
                a = rng.uniform(0, math.pi)
                L = rng.uniform(25, 50)
                c = 22 if kind == "line22" else 50
                stroke = line(x0, y0, np.clip(x0 + L * math.cos(a), 3, w - 3),
                              np.clip(y0 + L * math.sin(a), 3, h - 3), 1.0, 1.0)
                img = A + c * render({"bg": (0.0, 0.0, 0.0), "shapes": [stroke]}, w, h, pa, offset)
            elif kind == "glyph":
                idx = [j for j, s in enumerate(s2["shapes"]) if s.get("glyph")]
                del s2["shapes"][idx[rng.integers(len(idx))]]
                img = render(s2, w, h, pa, offset)
            elif kind == "moved3":
                j = [j for j, s in enumerate(s2["shapes"]) if s["kind"] in ("disc", "rect")][0]
                ang = rng.uniform(0, 2 * math.pi)
                s2["shapes"][j]["cx"] += 3 * math.cos(ang)
                s2["shapes"][j]["cy"] += 3 * math.sin(ang)
                img = render(s2, w, h, pa, offset)
            elif kind == "ringgap":
                j = [j for j, s in enumerate(s2["shapes"]) if s["kind"] == "ring"][0]
                r = s2["shapes"][j]["r"]
                for draw in redraws(rng, P.seed, len(cases)):
                    gap_px = draw.uniform(8, 12)
                    s2["shapes"][j]["gap"] = (draw.uniform(0, 2 * math.pi), gap_px / r)
                    img = render(s2, w, h, pa, offset)
                    if visible(img - A):
                        break
            elif kind == "missing":
                for draw in redraws(rng, P.seed, len(cases)):
                    r = draw.uniform(2.5, 4)
                    cx, cy = draw.uniform(10, w - 10), draw.uniform(10, h - 10)
                    obj = {"kind": "disc", "cx": cx, "cy": cy, "r": r, "level": scene["bg"][0] + 60}
                    se = {"bg": scene["bg"], "shapes": scene["shapes"] + [obj]}
                    E2 = render(se, w, h, pe)
                    if visible(E - E2):
                        break
                add("real", kind, "render", E2, degrade(A, k), change=E - E2)
                k += 1
                continue
            add("real", kind, "render", E, degrade(img, k), change=img - A)
            k += 1

    # Scans: 6 pages, each acquired twice.
    for i in range(6):
        w, h = P.sizes[(i + 1) % len(P.sizes)]
        paper, scene = scan_base(P, rng, w, h)
        pat = pattern("grid4")
        page = scan_render(paper, scene, pat, (0, 0), w, h)
        blur = rng.uniform(*P.scan_blur)
        sd = rng.uniform(1.0, 2.0)
        E = acquire(page, rng, (0, 0), blur, sd)
        shift = (rng.uniform(0.2, 0.7) * rng.choice([-1, 1]), rng.uniform(0.2, 0.7) * rng.choice([-1, 1]))
        add("harmless", "rescan", "scan", E, acquire(page, rng, (0, 0), blur, sd))
        add("harmless", "rescan-shifted", "scan", E, acquire(page, rng, shift, blur, sd))
        add("harmless", "rescan-jpeg", "scan", E,
            jpeg(quantise(acquire(page, rng, shift, blur, sd)), P.qualities[i % len(P.qualities)]))
        kinds = ["patch30", "dot4", "patch8", "region+5", "region4%", "glyph", "moved3"]
        for kind in [kinds[(2 * i) % len(kinds)], kinds[(2 * i + 1) % len(kinds)]]:
            if kind == "glyph":
                s2 = {"bg": scene["bg"], "shapes": list(scene["shapes"])}
                idx = [j for j, s in enumerate(s2["shapes"]) if s.get("glyph")]
                del s2["shapes"][idx[rng.integers(len(idx))]]
                p2 = scan_render(paper, s2, pat, (0, 0), w, h)
            elif kind == "moved3":
                s2 = {"bg": scene["bg"], "shapes": [dict(s) for s in scene["shapes"]]}
                s2["shapes"][-1]["cx"] += 3
                p2 = scan_render(paper, s2, pat, (0, 0), w, h)
            elif kind == "patch30":
                p2 = brighter_patch(page, rng, 30, 24)
            elif kind == "patch8":
                p2 = brighter_patch(page, rng, 8, 14)
            elif kind == "dot4":
                p2 = dot(page, rng, 4, 40)
            elif kind == "region+5":
                p2 = bright_region(page, rng, delta=5)
            else:
                p2 = bright_region(page, rng, scale=1.04)
            add("real", kind, "scan", E, acquire(p2, rng, shift, blur, sd),
                change=ndimage.gaussian_filter(p2 - page, blur))

    # Depth maps, 16-bit: 5 scenes rendered again with depth noise.
    for i in range(5):
        w, h = P.sizes[(i + 2) % len(P.sizes)]
        scene = depth_scene(rng, w, h)
        pe = pattern(P.patterns[i % len(P.patterns)], rng)
        pa, _ = other_pattern(i)
        off = P.offsets[i % len(P.offsets)]
        E = render_depth(scene, w, h, pe)
        A = render_depth(scene, w, h, pa, (off, -off / 2))
        rel = 0.002 + 0.001 * (i % 3)
        add("harmless", "depth-rerender", "depth", E, depth_noise(A, rng, rel), 65535)
        add("harmless", "depth-noise", "depth", E, depth_noise(E, rng, rel), 65535)
        kinds = ["step20", "missing", "moved3"]
        for kind in kinds[:2] if i % 2 else kinds[1:] + kinds[:1]:
            s2 = {"floor": scene["floor"], "shapes": [dict(s) for s in scene["shapes"]]}
            if kind == "step20":
                img = A.copy()
                x, y = rng.integers(5, w - 25), rng.integers(5, h - 25)
                img[y:y + 20, x:x + 20] -= rng.uniform(1500, 3000)
                add("real", kind, "depth", E, depth_noise(img, rng, rel), 65535, change=img - A)
            elif kind == "missing":
                obj = {"kind": "rect", "cx": rng.uniform(20, w - 20), "cy": rng.uniform(20, h - 20), "w": 6, "h": 5,
                       "angle": 0.0, "depth": 2500, "slope": 0.0}
                se = {"floor": scene["floor"], "shapes": scene["shapes"] + [obj]}
                add("real", kind, "depth", render_depth(se, w, h, pe), depth_noise(A, rng, rel), 65535,
                    change=E - render_depth(se, w, h, pe))
            else:
                # The first object that the move shows (one behind the floor or
                # another object would change nothing), moved right, or else
                # down, left or up.
                for dx, dy in ((3, 0), (0, 3), (-3, 0), (0, -3)):
                    for j in range(len(s2["shapes"])):
                        s2 = {"floor": scene["floor"], "shapes": [dict(s) for s in scene["shapes"]]}
                        s2["shapes"][j]["cx"] += dx
                        s2["shapes"][j]["cy"] += dy
                        moved = render_depth(s2, w, h, pa, (off, -off / 2))
                        if (np.abs(moved - A) > 2000).sum() >= 30:
                            break
                    else:
                        continue
                    break
                add("real", kind, "depth", E, depth_noise(moved, rng, rel), 65535, change=moved - A)
    return cases


def write_pgm(path, img, maxval):
    h, w = img.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (w, h, maxval))
        f.write(img.astype(">u2" if maxval > 255 else "u1").tobytes())


def write_png16(path, img):
    Image.fromarray(img.astype(np.uint16)).save(path)


def write_set(out, which):
    """The set's pairs as files: the depth maps as 16-bit PNG, the rest as
    PGM; each case's files are its path + ".expected" or ".actual" and its
    ext."""
    cases = make_set(which)
    d = os.path.join(out, which)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "cases.tsv"), "w") as f:
        for c in cases:
            c.path = os.path.join(d, c.name)
            c.ext = ".png" if c.family == "depth" else ".pgm"
            for part, img in ((".expected", c.expected), (".actual", c.actual)):
                if c.ext == ".png":
                    write_png16(c.path + part + c.ext, img)
                else:
                    write_pgm(c.path + part + c.ext, img, c.maxval)
            f.write(f"{c.name}\t{c.label}\t{c.category}\t{c.family}\t{c.maxval}\n")
    return cases


if __name__ == "__main__":
    out = sys.argv[1]
    for which in sys.argv[2:] or ["tuning", "held-out"]:
        write_set(out, which)
