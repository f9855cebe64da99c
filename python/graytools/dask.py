"""graycmp's comparison over Dask arrays: a stack of frames, or one mosaic
too large for one machine, compared chunk by chunk on Dask's workers.

compare_stack(E, A, **options): E and A 3-D (frames x height x width),
chunked along the frames; a list of one dict a frame, each the dict of
graytools.compare on that frame.

compare(E, A, **options): E and A 2-D, in chunks of any shape; one dict,
the one graytools.compare (and graycmp --json) gives for the whole image.
Each chunk is compared with the halo of neighbouring samples its windows
need (the window test's radius and mean radius, the SSIM's window), judging
only its own samples; the counts, sums, largest difference, bounds and
first differing sample are added up exactly, the SSIM from each chunk's sum
over its positions, and the clusters that cross chunks joined along their
borders. With diff="abs", "mask" or "overlay" the dict's "diff" is the
difference image as a Dask array, lazy, in expected's chunks: the figures
are computed at once, the image when it is computed or stored (each chunk
compared again on a worker), sample for sample the image graycmp writes.

compare_trees(expected_dir, actual_dir, *, shards=None, **options): the
trees split into shards as graycmp --shard=K/N splits them, one task a
shard on the workers, their JSON Lines merged as graycmp --merge merges
them; the dict of graytools.compare_trees (and graycmp -r --json). shards:
how many, None for twice the workers of the Dask client in use, or the CPUs
where there is none. The workers read the trees by their paths, so each
must see them there (a shared file system).

Wherever an array is taken, so is the path of a PGM or PNG file (str, bytes
or os.PathLike), read here as graytools.compare reads it: its maxval and
name are the result's, as for graytools.compare on the files. The options
are graytools.compare's (mask: an array of the image's shape, numpy or
Dask, or a file).
"""

import fractions
import math
import os

import numpy

import dask
import dask.array

import graytools

__all__ = ["compare", "compare_stack", "compare_trees"]

# How many regions a result lists, as graycmp does.
_REGIONS_LISTED = 1000
# The SSIM window's reach from its centre: 7x7 uniform, 11x11 Gaussian.
_SSIM_REACH = {"uniform": 3, "gaussian": 5}


def _is_path(given):
    return isinstance(given, (str, bytes, os.PathLike))


def _as_dask(name, given, ndim, chunks=None):
    if not isinstance(given, (numpy.ndarray, dask.array.Array)):
        takes = "a 2-D Dask or numpy array, or the path of a PGM or PNG file" if ndim == 2 else \
            "a 3-D Dask or numpy array (frames x height x width)"
        raise TypeError(f"{name}: takes {takes}, not {type(given).__name__}")
    if given.ndim != ndim:
        raise ValueError(f"{name}: takes a {ndim}-D array, not one of {given.ndim} dimensions")
    if given.dtype.kind != "u" or given.dtype.itemsize not in (1, 2):
        raise TypeError(f"{name}: takes an array of uint8 or uint16, not of {given.dtype}")
    if isinstance(given, numpy.ndarray):
        whole = given.shape if given.size else -1
        given = dask.array.from_array(given, chunks=whole if chunks is None else chunks)
    return given


def _image(name, given, chunks=None):
    """A 2-D operand as (Dask array, maxval, name): a file's samples read
    here with its maxval and name (bytes), an array's with 0 and None.
    chunks: those of a file's array ("auto" when None)."""
    if _is_path(given):
        samples, maxval, path = graytools._read(name, given)
        return dask.array.from_array(samples, chunks="auto" if chunks is None else chunks), \
            maxval, path
    return _as_dask(name, given, 2, chunks), 0, None


def _mask(given, ndim=2):
    """A mask as numpy or Dask arrays take it: a file read here."""
    if _is_path(given):
        return graytools._read("mask", given)[0]
    if isinstance(given, (numpy.ndarray, dask.array.Array)):
        return given
    raise TypeError(f"mask: takes a {ndim}-D Dask or numpy array, or the path of a PGM or PNG "
                    f"file, not {type(given).__name__}")


# --- a stack of frames ------------------------------------------------------


def _compare_frames(e, a, m=None, *, mask=None, options):
    """graytools.compare on each frame of the blocks e and a, with the
    mask of every frame or m's frame; the results in an object array."""
    out = numpy.empty(e.shape[0], object)
    for k in range(e.shape[0]):
        out[k] = graytools.compare(e[k], a[k], mask=mask if m is None else m[k], **options)
    return out


def compare_stack(expected, actual, *, mask=None, compute=True, **options):
    """One graytools.compare dict a frame of the 3-D arrays expected and
    actual (frames x height x width), each block of frames compared on a
    worker. mask: a 2-D mask for every frame (an array or a PGM or PNG
    file), or a 3-D one a frame. compute=False gives the list as one
    dask.delayed instead."""
    if options.get("diff") is not None:
        raise ValueError("diff: not taken by compare_stack (graytools.dask.compare gives the "
                         "difference image of a 2-D array)")
    options.pop("diff", None)
    for name, given in (("expected", expected), ("actual", actual)):
        if _is_path(given):
            raise TypeError(f"{name}: takes a 3-D Dask or numpy array (frames x height x width), "
                            "not the path of a file (graytools.dask.compare takes one)")
    e = _as_dask("expected", expected, 3)
    a = _as_dask("actual", actual, 3)
    if e.shape[0] != a.shape[0]:
        raise ValueError(f"expected has {e.shape[0]} frames and actual {a.shape[0]}")
    # Whole frames in each block, the frames split as expected's are.
    frames = e.chunks[0]
    e = e.rechunk((frames, -1, -1))
    a = a.rechunk((frames, -1, -1))
    arrays = [e, a]
    every = None
    if mask is not None:
        mask = _mask(mask, 3)
        if mask.ndim == 2:
            every = numpy.asarray(mask)
        else:
            arrays.append(_as_dask("mask", mask, 3).rechunk((frames, -1, -1)))
    # The options checked before anything is computed, as graytools.compare checks them.
    graytools.compare(numpy.zeros((1, 1), numpy.uint8), numpy.zeros((1, 1), numpy.uint8),
                      **options)
    results = dask.array.map_blocks(_compare_frames, *arrays, mask=every, options=options,
                                    dtype=object, drop_axis=[1, 2],
                                    meta=numpy.empty((0,), object))
    if not compute:
        # The blocks' results as they are, joined in one small task.
        return dask.delayed(_listed, pure=True)(*results.to_delayed())
    (found,) = dask.compute(results)
    return list(found)


def _listed(*blocks):
    return [r for block in blocks for r in block]


# --- one mosaic ---------------------------------------------------------------


def _fitted(chunks, least, length):
    """The chunks of one axis merged so that each is at least least long
    (but where the axis is shorter), so that a halo of least samples lies
    in the next chunk alone."""
    if least <= 1:
        return tuple(c for c in chunks if c > 0) or (length,)
    out = []
    for c in chunks:
        if c == 0:
            continue
        if out and out[-1] < least:
            out[-1] += c
        else:
            out.append(c)
    if len(out) > 1 and out[-1] < least:
        last = out.pop()
        out[-1] += last
    return tuple(out) or (length,)


def _ignored(core, rectangles):
    """The samples of the core (y0, x0, height, width) that the rectangles
    leave out."""
    y0, x0, h, w = core
    out = numpy.zeros((h, w), bool)
    for x, y, rw, rh in rectangles:
        top, bottom = max(y, y0), min(y + rh, y0 + h)
        left, right = max(x, x0), min(x + rw, x0 + w)
        if top < bottom and left < right:
            out[top - y0:bottom - y0, left - x0:right - x0] = True
    return out


def _chunk_compare(e, a, m, place, halo, settings, **asked):
    """graytools.compare on one chunk with its halo (halo: the samples
    above, below, left and right of it; place its first sample's (y, x)),
    judging only the chunk's own samples: the halo and the rectangles left
    out by rectangles of their own, the mask (the chunk's alone) by a mask
    with the halo. The result, and the slices of the chunk's own samples."""
    top, bottom, left, right = halo
    height, width = e.shape
    h, w = height - top - bottom, width - left - right
    y0, x0 = place
    own = (slice(top, top + h), slice(left, left + w))
    # Rectangles in the chunk's coordinates (graytools.compare clips them).
    rectangles = [(x - x0 + left, y - y0 + top, rw, rh) for x, y, rw, rh in settings["ignore"]]
    # The halo, seen by the windows but not judged.
    rectangles += [r for r in ((0, 0, width, top), (0, top + h, width, bottom), (0, 0, left, height),
                               (left + w, 0, right, height)) if r[2] and r[3]]
    judged = None
    if m is not None:
        judged = numpy.zeros(e.shape, numpy.uint8)
        judged[own] = numpy.asarray(m) != 0
    options = dict(settings["chunk"], **asked)
    result = graytools._compare(e, a, mask=judged, ignore=rectangles, maxvals=settings["maxvals"],
                                threads=settings["threads"], **options)
    return result, own


def _measure_chunk(e, a, m, place, halo, shape, settings):
    """The figures of one chunk's own samples: e and a are the chunk with
    its halo, place its first sample's (y, x), shape the whole image's
    (height, width)."""
    top, _, left, _ = halo
    y0, x0 = place
    height, width = shape
    ssim = settings["ssim"]
    clustering = settings["clustering"]
    result, own = _chunk_compare(e, a, m, place, halo, settings, sums=True)
    h, w = own[0].stop - own[0].start, own[1].stop - own[1].start
    out = {
        "compared": result["compared"],
        "differing": result["differing"],
        "max": result["max_difference"],
        "sum": result["_sum"],
        "sum_squares": result["_sum_squares"],
        "bounds": None,
        "first": None,
        "ssim_sum": 0.0,
        "ssim_positions": 0,
    }
    if ssim is not None:
        # The positions whose window lies within the whole image, of those
        # compared.
        reach = _SSIM_REACH[ssim]
        rows = numpy.arange(y0, y0 + h)
        cols = numpy.arange(x0, x0 + w)
        inside = ((rows >= reach) & (rows < height - reach))[:, None] & \
                 ((cols >= reach) & (cols < width - reach))[None, :]
        if m is not None:
            inside &= numpy.asarray(m) != 0
        if settings["ignore"]:
            inside &= ~_ignored((y0, x0, h, w), settings["ignore"])
        positions = int(numpy.count_nonzero(inside))
        if (result["ssim"] is None) != (positions == 0):
            raise AssertionError("the chunk's SSIM positions are not the ones counted")
        if positions:
            out["ssim_sum"] = result["ssim"] * positions
            out["ssim_positions"] = positions
    if not clustering:
        if result["bounds"] is not None:
            b = result["bounds"]
            out["bounds"] = (b["y"] - top + y0, b["y"] - top + y0 + b["height"] - 1,
                             b["x"] - left + x0, b["x"] - left + x0 + b["width"] - 1)
            out["first"] = (result["first"]["y"] - top + y0, result["first"]["x"] - left + x0)
        return out
    # The differing samples, labelled 8-connected within the chunk; each
    # label's size, rectangle and first sample, and the labels along the
    # chunk's four sides, by which the driver joins them across chunks.
    sides = tuple(numpy.zeros(n, numpy.int32) for n in (w, w, h, h))
    out["labels"], out["sides"] = numpy.zeros((0, 6), numpy.int64), sides
    if result["differing"] == 0:
        return out
    labels, count, box = _labelled(e, a, m, place, halo, settings)
    ys, xs = numpy.nonzero(labels)
    ids = labels[ys, xs] - 1
    gy = ys.astype(numpy.int64) + (y0 + box[0].start)
    gx = xs.astype(numpy.int64) + (x0 + box[1].start)
    big = numpy.iinfo(numpy.int64).max
    stats = numpy.empty((count, 6), numpy.int64)
    stats[:, 0] = numpy.bincount(ids, minlength=count)
    for column, values, start, reduce in ((1, gy, big, numpy.minimum), (2, gy, -1, numpy.maximum),
                                          (3, gx, big, numpy.minimum), (4, gx, -1, numpy.maximum),
                                          (5, gy * width + gx, big, numpy.minimum)):
        stats[:, column] = start
        reduce.at(stats[:, column], ids, values)
    out["labels"] = stats
    # The box's labels where it reaches the chunk's sides.
    (rows, cols) = box
    if rows.start == 0:
        sides[0][cols] = labels[0, :]
    if rows.stop == h:
        sides[1][cols] = labels[-1, :]
    if cols.start == 0:
        sides[2][rows] = labels[:, 0]
    if cols.stop == w:
        sides[3][rows] = labels[:, -1]
    return out


def _labelled(e, a, m, place, halo, settings):
    """The chunk's differing samples labelled 8-connected within the
    rectangle that holds them: (labels, how many, the rectangle as slices
    of the chunk's own samples), None where none differs. The labels are
    the same from call to call."""
    import scipy.ndimage

    picture, own = _chunk_compare(e, a, m, place, halo, settings, ssim=None, diff="mask")
    b = picture["bounds"]
    if b is None:
        return None
    rows = slice(b["y"] - own[0].start, b["y"] - own[0].start + b["height"])
    cols = slice(b["x"] - own[1].start, b["x"] - own[1].start + b["width"])
    differs = picture["diff"][b["y"]:b["y"] + b["height"], b["x"]:b["x"] + b["width"]] != 0
    labels, count = scipy.ndimage.label(differs, structure=numpy.ones((3, 3), int))
    return labels, count, (rows, cols)


def _diff_chunk(e, a, m, place, halo, settings, style, keep):
    """The difference image of one chunk's own samples, in style. keep
    (with clusters, in the mask and overlay styles): whether each of the
    chunk's labels, as _measure_chunk labels them, is of a cluster that
    counts, keep[0] False; the samples that count drawn at maxval, all
    others as where E and A agree."""
    if keep is None:
        result, own = _chunk_compare(e, a, m, place, halo, settings, ssim=None, diff=style)
        return numpy.ascontiguousarray(result["diff"][own])
    top, bottom, left, right = halo
    own = (slice(top, e.shape[0] - bottom), slice(left, e.shape[1] - right))
    counted = numpy.zeros((own[0].stop - own[0].start, own[1].stop - own[1].start), bool)
    found = _labelled(e, a, m, place, halo, settings)
    if found is not None:
        labels, _, box = found
        counted[box] = keep[labels]
    dtype = numpy.dtype(numpy.uint8 if e.dtype.itemsize == 1 else numpy.uint16)
    elsewhere = (numpy.asarray(a[own], dtype) >> 2) if style == "overlay" else dtype.type(0)
    return numpy.where(counted, dtype.type(settings["maxval"]), elsewhere).astype(dtype, copy=False)


def _block(where, e, a, m=None, *, reach, grid, starts, shape, settings, style=None):
    """On the block whose (index in row order, keep) where holds:
    _measure_chunk's figures in an object array of one, or with style
    _diff_chunk's image."""
    rows, cols = grid
    index, keep = where[0, 0]
    i, j = divmod(index, cols)
    halo = (reach[0] if i > 0 else 0, reach[0] if i + 1 < rows else 0,
            reach[1] if j > 0 else 0, reach[1] if j + 1 < cols else 0)
    place = (starts[0][i], starts[1][j])
    if style is not None:
        return _diff_chunk(e, a, m, place, halo, settings, style, keep)
    out = numpy.empty((1, 1), object)
    out[0, 0] = _measure_chunk(e, a, m, place, halo, shape, settings)
    return out


def _joined(parts, grid, width, min_cluster):
    """The clusters of the whole image from the chunks' labels, joined where
    they touch across a chunk's side or corner: (size, top, bottom, left,
    right, first) a cluster; the cluster of each label, the chunks' labels
    one after another in row order; and where each chunk's labels start in
    that order."""
    import scipy.sparse
    import scipy.sparse.csgraph

    rows, cols = grid
    offset = numpy.zeros((rows, cols), numpy.int64)
    total = 0
    for i in range(rows):
        for j in range(cols):
            offset[i, j] = total
            total += len(parts[i][j]["labels"])
    if total == 0:
        return numpy.zeros((0, 6), numpy.int64), numpy.zeros(0, numpy.int64), offset
    stats = numpy.concatenate([parts[i][j]["labels"] for i in range(rows) for j in range(cols)])
    us, vs = [], []

    def join(side_a, base_a, side_b, base_b, shifts):
        for s in shifts:  # side_a[k] touches side_b[k + s]
            la = side_a[max(0, -s):len(side_a) - max(0, s)]
            lb = side_b[max(0, s):len(side_b) - max(0, -s)]
            both = (la != 0) & (lb != 0)
            us.append(la[both].astype(numpy.int64) - 1 + base_a)
            vs.append(lb[both].astype(numpy.int64) - 1 + base_b)

    for i in range(rows):
        for j in range(cols):
            here = parts[i][j]["sides"]  # top, bottom, left, right
            if j + 1 < cols:  # its right side against the next chunk's left
                join(here[3], offset[i, j], parts[i][j + 1]["sides"][2], offset[i, j + 1],
                     (-1, 0, 1))
            if i + 1 < rows:  # its bottom against the top of the chunk below
                join(here[1], offset[i, j], parts[i + 1][j]["sides"][0], offset[i + 1, j],
                     (-1, 0, 1))
                if j + 1 < cols:  # corner to corner, down to the right
                    join(here[1][-1:], offset[i, j], parts[i + 1][j + 1]["sides"][0][:1],
                         offset[i + 1, j + 1], (0,))
                if j > 0:  # corner to corner, down to the left
                    join(here[1][:1], offset[i, j], parts[i + 1][j - 1]["sides"][0][-1:],
                         offset[i + 1, j - 1], (0,))
    u = numpy.concatenate(us) if us else numpy.zeros(0, numpy.int64)
    v = numpy.concatenate(vs) if vs else numpy.zeros(0, numpy.int64)
    graph = scipy.sparse.coo_matrix((numpy.ones(len(u), numpy.int8), (u, v)), shape=(total, total))
    n, component = scipy.sparse.csgraph.connected_components(graph, directed=False)
    big = numpy.iinfo(numpy.int64).max
    clusters = numpy.empty((n, 6), numpy.int64)
    clusters[:, 0] = 0
    numpy.add.at(clusters[:, 0], component, stats[:, 0])
    for column, start, reduce in ((1, big, numpy.minimum), (2, -1, numpy.maximum),
                                  (3, big, numpy.minimum), (4, -1, numpy.maximum),
                                  (5, big, numpy.minimum)):
        clusters[:, column] = start
        reduce.at(clusters[:, column], component, stats[:, column])
    return clusters, component, offset


def _within_ratio(differing, compared, max_ratio):
    if differing == 0:
        return True
    text = max_ratio.strip()
    value = fractions.Fraction(text[:-1]) / 100 if text.endswith("%") else fractions.Fraction(text)
    return fractions.Fraction(differing, compared) <= value


def compare(expected, actual, *, mask=None, ignore=(), **options):
    """The dict of graytools.compare for the 2-D arrays expected and actual
    (Dask or numpy, in chunks of any shape, or PGM or PNG files), computed
    chunk by chunk on the current Dask scheduler. With diff, "diff" is the
    difference image as a lazy Dask array in expected's chunks (None where
    the sizes or maxvals disagree, as graytools.compare gives)."""
    style = options.pop("diff", None)
    given = next((x.chunks for x in (expected, actual) if isinstance(x, dask.array.Array)), None)
    e, e_maxval, e_name = _image("expected", expected, given)
    a, a_maxval, a_name = _image("actual", actual, given or e.chunks)
    if mask is not None:
        mask = _mask(mask)
    ignore = [tuple(r) for r in ignore]
    names = (e_name, a_name)
    # The settings as graytools.compare checks and reports them, from a
    # pair of one sample of the images' type.
    one_e = numpy.zeros((1, 1), e.dtype)
    one_a = numpy.zeros((1, 1), a.dtype)
    template = graytools._compare(one_e, one_a, ignore=ignore, names=names,
                                  maxvals=(e_maxval, a_maxval, 0), diff=style, **options)
    template.pop("diff", None)
    maxvals = [given or (255 if x.dtype.itemsize == 1 else 65535)
               for given, x in ((e_maxval, e), (a_maxval, a))]
    if e.shape != a.shape or maxvals[0] != maxvals[1] or e.size == 0:
        # Headers that disagree: no sample is read. No sample at all: nothing to add up.
        whole = numpy.zeros if e.size == 0 else numpy.broadcast_to
        result = graytools._compare(whole(one_e, e.shape) if e.size else numpy.zeros(e.shape, e.dtype),
                                    whole(one_a, a.shape) if e.size else numpy.zeros(a.shape, a.dtype),
                                    ignore=ignore, names=names, maxvals=(e_maxval, a_maxval, 0),
                                    diff=style, **options)
        if result.get("diff") is not None:
            result["diff"] = dask.array.from_array(result["diff"])
        return result
    height, width = e.shape
    out_chunks = e.chunks
    min_cluster = template["min_cluster"]
    regions = template["regions"] is not None
    ssim = options.get("ssim")
    if ssim is None and options.get("min_ssim") is not None:
        ssim = "uniform"
    chunk_options = {k: v for k, v in options.items()
                     if k not in ("max_pixels", "max_ratio", "min_ssim", "min_cluster", "regions")}
    chunk_options.update(min_cluster=1, regions=False, ssim=ssim)
    depth = template["radius"] + template["mean_radius"]
    if ssim is not None:
        depth = max(depth, _SSIM_REACH[ssim])
    clustering = min_cluster > 1 or regions
    chunks = (_fitted(e.chunks[0], depth, height), _fitted(e.chunks[1], depth, width))
    # The chunks share the cores, Dask running as many at once as it has
    # threads: each chunk on its share of them (0: the library's choice,
    # up to 8), rather than every chunk on 8 threads at once.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    share = (cores or 1) // (len(chunks[0]) * len(chunks[1]))
    settings = {"ignore": ignore, "ssim": ssim, "clustering": clustering, "chunk": chunk_options,
                "maxvals": (e_maxval, a_maxval, 0), "maxval": template["maxval"],
                "threads": 0 if share >= 8 else max(1, share)}

    e = e.rechunk(chunks)
    a = a.rechunk(chunks)
    rows, cols = len(chunks[0]), len(chunks[1])
    # No halo along an axis in one chunk: the image's edges bound it.
    reach = (depth if rows > 1 else 0, depth if cols > 1 else 0)
    if any(reach):
        e_ext = dask.array.overlap.overlap(e, depth=dict(enumerate(reach)), boundary="none")
        a_ext = dask.array.overlap.overlap(a, depth=dict(enumerate(reach)), boundary="none")
    else:
        e_ext, a_ext = e, a
    if mask is not None:
        m = _as_dask("mask", mask, 2)
        if m.shape != (height, width):
            raise graytools.Error("mismatch", "Mask is not the size of the expected image")
    starts = (numpy.concatenate([[0], numpy.cumsum(chunks[0])]).tolist(),
              numpy.concatenate([[0], numpy.cumsum(chunks[1])]).tolist())
    # One task a chunk, each giving back its figures in a block of one.
    arrays = [e_ext, a_ext] + ([] if mask is None else [m.rechunk(chunks)])
    pairs = [x for array in arrays for x in (array, "ij")]
    common = dict(reach=reach, grid=(rows, cols), starts=starts, shape=(height, width),
                  settings=settings)

    def blocks(keep=None):
        where = numpy.empty((rows, cols), object)
        for k in range(rows * cols):
            where[divmod(k, cols)] = (k, None if keep is None else keep(k))
        return dask.array.from_array(where, chunks=1)

    figures = dask.array.blockwise(_block, "ij", blocks(), "ij", *pairs, dtype=object,
                                   align_arrays=False, meta=numpy.empty((0, 0), object), **common)
    (found,) = dask.compute(figures)
    parts = [[found[i, j] for j in range(cols)] for i in range(rows)]
    flat = [p for row in parts for p in row]

    compared = sum(p["compared"] for p in flat)
    total = sum(p["sum"] for p in flat)
    squares = sum(p["sum_squares"] for p in flat)
    result = dict(template)
    result["width"], result["height"] = width, height
    isolated, clusters, listed = 0, None, None
    if clustering:
        found, component, offset = _joined(parts, (rows, cols), width, min_cluster)
        counts = found[found[:, 0] >= min_cluster]
        differing = int(counts[:, 0].sum())
        isolated = int(found[:, 0].sum()) - differing
        clusters = len(counts)
        bounds = None
        first = None
        if clusters:
            bounds = (int(counts[:, 1].min()), int(counts[:, 2].max()),
                      int(counts[:, 3].min()), int(counts[:, 4].max()))
            key = int(counts[:, 5].min())
            first = (key // width, key % width)
        if regions:
            ordered = counts[numpy.argsort(counts[:, 5], kind="stable")][:_REGIONS_LISTED]
            listed = [{"x": int(c[3]), "y": int(c[1]), "width": int(c[4] - c[3] + 1),
                       "height": int(c[2] - c[1] + 1), "samples": int(c[0])} for c in ordered]
    else:
        differing = sum(p["differing"] for p in flat)
        boxes = [p["bounds"] for p in flat if p["bounds"] is not None]
        bounds = None if not boxes else (min(b[0] for b in boxes), max(b[1] for b in boxes),
                                         min(b[2] for b in boxes), max(b[3] for b in boxes))
        firsts = [p["first"] for p in flat if p["first"] is not None]
        first = min(firsts) if firsts else None
    result["compared"] = compared
    result["differing"] = differing
    result["ratio"] = differing / compared if compared else 0
    result["max_difference"] = max(p["max"] for p in flat)
    n = float(compared)
    mse = float(squares) / n if compared else 0.0
    result["mean_absolute_error"] = float(total) / n if compared else 0.0
    result["rmse"] = math.sqrt(mse)
    maxval = float(template["maxval"])
    result["psnr"] = None if mse == 0 else 10.0 * math.log10(maxval * maxval / mse)
    result["bounds"] = None if bounds is None else {
        "x": bounds[2], "y": bounds[0], "width": bounds[3] - bounds[2] + 1,
        "height": bounds[1] - bounds[0] + 1}
    result["first"] = None if first is None else {"x": first[1], "y": first[0]}
    positions = sum(p["ssim_positions"] for p in flat)
    result["ssim"] = (sum(p["ssim_sum"] for p in flat) / positions
                      if ssim is not None and positions else None)
    result["isolated"] = isolated
    result["clusters"] = clusters
    result["regions"] = listed
    # The verdict, judged as graycmp judges it.
    passed = True
    if options.get("max_pixels") is not None:
        passed = passed and differing <= options["max_pixels"]
    if options.get("max_ratio") is not None:
        given = options["max_ratio"]
        passed = passed and _within_ratio(differing, compared,
                                          given if isinstance(given, str) else repr(given))
    min_ssim = options.get("min_ssim")
    if options.get("max_pixels") is None and options.get("max_ratio") is None and min_ssim is None:
        passed = differing == 0
    held = True
    if min_ssim is not None:
        held = result["ssim"] >= min_ssim if result["ssim"] is not None else differing == 0
    result["verdict"] = "pass" if passed and held else "fail"
    result["reason"] = None if passed and held else "pixels" if not passed else "ssim"
    if style is not None:
        keep = None
        if clustering and style != "abs":
            # Each chunk's labels, and whether each is of a cluster that counts.
            counts_of = numpy.zeros(0, bool) if not len(found) else found[component, 0] >= min_cluster

            def keep(k):
                i, j = divmod(k, cols)
                return numpy.concatenate([[False],
                                          counts_of[offset[i, j]:offset[i, j] +
                                                    len(parts[i][j]["labels"])]])
        dtype = numpy.uint8 if e.dtype.itemsize == 1 else numpy.uint16
        # Each block of the image is its chunk without the halo.
        picture = dask.array.blockwise(_block, "ij", blocks(keep), "ij", *pairs, dtype=dtype,
                                       align_arrays=False, style=style,
                                       adjust_chunks={"i": chunks[0], "j": chunks[1]},
                                       meta=numpy.empty((0, 0), dtype), **common)
        result["diff"] = picture if picture.chunks == out_chunks else picture.rechunk(out_chunks)
    return result


def _tree_shard(expected_dir, actual_dir, mask, settings, jobs, shard, shards):
    """Shard K of N of a tree comparison: (lines, kind, message), as
    graytools._core.compare_trees gives them."""
    return graytools._core.compare_trees(expected_dir, actual_dir, mask, settings, jobs, shard,
                                         shards)


def _tree_merged(*parts):
    """The shards' lines, in the order of their K, merged as --merge merges
    them; or the first shard's refusal."""
    for text, kind, message in parts:
        if text is None:
            return None, kind, message
    return graytools._core.merge_trees([text for text, _, _ in parts])


def _default_shards():
    """Twice the workers of the Dask client in use, or the CPUs where there
    is none."""
    try:
        import distributed
        workers = len(distributed.default_client().scheduler_info()["workers"])
    except (ImportError, ValueError):
        workers = 0
    return 2 * workers if workers else (os.cpu_count() or 1)


def compare_trees(expected_dir, actual_dir, *, shards=None, **options):
    """graytools.compare_trees, the trees split into shards (K of N, as
    graycmp --shard=K/N), one dask.delayed task a shard computed on Dask's
    default scheduler (the workers, with a distributed client), their lines
    merged as graycmp --merge merges them: the same dict, {"pairs": [...],
    "summary": {...}}. shards: how many, None for twice the workers of the
    client in use, or the CPUs where there is none. options: those of
    graytools.compare_trees (jobs: each shard's threads, None for every CPU
    of its worker)."""
    arguments = graytools._tree_arguments(expected_dir, actual_dir, **options)
    count = _default_shards() if shards is None else graytools._integer("shards", shards, 1,
                                                                          1 << 20)
    parts = [dask.delayed(_tree_shard, pure=False)(*arguments, k, count)
             for k in range(1, count + 1)]
    text, kind, message = dask.delayed(_tree_merged, pure=False)(*parts).compute()
    return graytools._tree_result(text, kind, message)
