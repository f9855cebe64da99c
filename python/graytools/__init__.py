"""graycmp's comparison of greyscale images, in process.

compare(expected, actual, **options) returns the dict of `graycmp --json`
for the same inputs: each image a 2-D numpy array of uint8 or uint16 (any
strides; its memory is read where it lies) or the path of a PGM or PNG
file. The work runs with the GIL released.
"""

import json
import operator
import os

import numpy

from . import _core

__all__ = ["compare", "compare_trees", "Error"]


class Error(Exception):
    """An image that cannot be compared: unreadable, malformed, a mask of
    another size. kind names it as the library does ("open", "malformed",
    "mismatch", ...)."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


_TAKES = "a 2-D numpy array of uint8 or uint16, or the path of a PGM or PNG file"


def _image(name, given):
    """The image as _core takes it, and its name in the result."""
    if isinstance(given, (str, bytes, os.PathLike)):
        path = os.fspath(given)
        if isinstance(path, str):
            path = os.fsencode(path)
        return path, path
    if not isinstance(given, numpy.ndarray):
        raise TypeError(f"{name}: takes {_TAKES}, not {type(given).__name__}")
    if given.dtype.kind != "u" or given.dtype.itemsize not in (1, 2):
        raise TypeError(f"{name}: takes {_TAKES}, not an array of {given.dtype}")
    if given.ndim != 2:
        raise ValueError(f"{name}: takes {_TAKES}, not an array of {given.ndim} dimensions")
    return given, None


def _integer(name, value, low, high):
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"{name}: a whole number, not {value!r}") from None
    if number < low or number > high:
        raise ValueError(f"{name}: {number} is out of range ({low} to {high})")
    return number


def _choice(name, value, words):
    if value is not None and value not in words:
        raise ValueError(f"{name}: {value!r} is not one of None, {', '.join(map(repr, words))}")
    return value


class _Unset:
    """An option not given (robust then sets it)."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return repr(self.value)


def _settings(tolerance, max_pixels, max_ratio, ignore, ssim, min_ssim, radius, min_cluster,
              regions, contrast, mean_radius, robust, diff):
    """The options checked, as _core takes them."""
    if not isinstance(robust, bool):
        raise ValueError(f"robust: True or False, not {robust!r}")
    defaults = _core.robust() if robust else {"scaled_tolerance": False}
    # A tolerance given is in the images' units, as graycmp takes it.
    scaled = bool(defaults["scaled_tolerance"]) and isinstance(tolerance, _Unset)
    given = {"tolerance": tolerance, "radius": radius, "min_cluster": min_cluster,
             "contrast": contrast, "mean_radius": mean_radius}
    for name, value in given.items():
        if isinstance(value, _Unset):
            given[name] = defaults.get(name, value.value)
    tolerance, radius, min_cluster = given["tolerance"], given["radius"], given["min_cluster"]
    settings = {
        "scaled_tolerance": scaled,
        "tolerance": _integer("tolerance", tolerance, 0, 65535),
        "contrast": _integer("contrast", given["contrast"], 0, 100),
        "mean_radius": _integer("mean_radius", given["mean_radius"], 0, 16),
        "max_pixels": None if max_pixels is None else _integer("max_pixels", max_pixels, 0,
                                                                 2**64 - 1),
        "radius": _integer("radius", radius, 0, 16),
        "min_cluster": _integer("min_cluster", min_cluster, 1, 2**63 - 1),
        "ssim": _choice("ssim", ssim, ("uniform", "gaussian")),
        "diff": _choice("diff", diff, ("abs", "mask", "overlay")),
    }
    if max_ratio is None or isinstance(max_ratio, str):
        settings["max_ratio"] = max_ratio
    elif isinstance(max_ratio, (int, float)) and not isinstance(max_ratio, bool):
        settings["max_ratio"] = repr(max_ratio)
    else:
        raise ValueError(f"max_ratio: a number or a decimal string, not {max_ratio!r}")
    if min_ssim is not None:
        if isinstance(min_ssim, bool) or not isinstance(min_ssim, (int, float)):
            raise ValueError(f"min_ssim: a number from -1 to 1, not {min_ssim!r}")
        min_ssim = float(min_ssim)
    settings["min_ssim"] = min_ssim
    if not isinstance(regions, bool):
        raise ValueError(f"regions: True or False, not {regions!r}")
    settings["regions"] = regions
    rectangles = []
    try:
        for r in ignore:
            r = tuple(r)
            if len(r) != 4:
                raise TypeError
            x, y, w, h = (_integer("ignore", v, -2**63, 2**63 - 1) for v in r)
            if w < 0 or h < 0:
                raise ValueError("ignore: a rectangle's width and height are not negative")
            rectangles.append([x, y, w, h])
    except TypeError:
        raise ValueError("ignore: a sequence of (x, y, width, height)") from None
    settings["ignore"] = rectangles
    return settings


def compare(expected, actual, *, tolerance=_Unset(0), max_pixels=None, max_ratio=None,
            mask=None, ignore=(), ssim=None, min_ssim=None, radius=_Unset(0),
            min_cluster=_Unset(1), regions=False, contrast=_Unset(0), mean_radius=_Unset(0),
            robust=False, diff=None):
    """Compares actual with expected as graycmp does: the dict of
    `graycmp --json`, with "diff" (a numpy array) when diff names a style.
    robust=True stands for graycmp's --robust: its tolerance (in 255ths of
    maxval), radius, mean_radius, contrast and min_cluster, but for those
    given."""
    return _compare(expected, actual, mask=mask, tolerance=tolerance, max_pixels=max_pixels,
                    max_ratio=max_ratio, ignore=ignore, ssim=ssim, min_ssim=min_ssim,
                    radius=radius, min_cluster=min_cluster, regions=regions, contrast=contrast,
                    mean_radius=mean_radius, robust=robust, diff=diff)


def _compare(expected, actual, *, mask=None, names=(None, None), maxvals=(0, 0, 0), sums=False,
             threads=0, tolerance=_Unset(0), max_pixels=None, max_ratio=None, ignore=(), ssim=None,
             min_ssim=None, radius=_Unset(0), min_cluster=_Unset(1), regions=False,
             contrast=_Unset(0), mean_radius=_Unset(0), robust=False, diff=None):
    """compare, for graytools.dask: arrays read from files (names: the
    files' names as bytes, for "expected" and "actual"; maxvals: their
    maxvals, 0 for 255 or 65535), with sums the exact sums of |E - A|
    and (E - A)^2 as "_sum" and "_sum_squares", on threads threads (0: as
    graycmp chooses)."""
    e, expected_name = _image("expected", expected)
    a, actual_name = _image("actual", actual)
    m = None if mask is None else _image("mask", mask)[0]
    expected_name = names[0] if names[0] is not None else expected_name
    actual_name = names[1] if names[1] is not None else actual_name
    settings = _settings(tolerance, max_pixels, max_ratio, ignore, ssim, min_ssim, radius,
                         min_cluster, regions, contrast, mean_radius, robust, diff)
    settings["threads"] = threads
    # The names as graycmp writes them: its own escaping of any bytes.
    text, picture, kind, message, exact = _core.compare(
        e, a, m, settings, expected_name or b"", actual_name or b"", list(maxvals))
    if text is None:
        if kind == "option":
            raise ValueError(message)
        raise Error(kind, message)
    result = json.loads(text.decode("utf-8", "surrogateescape"))
    if expected_name is None:
        result["expected"] = None
    if actual_name is None:
        result["actual"] = None
    if diff is not None:
        result["diff"] = picture
    if sums:
        result["_sum"], result["_sum_squares"] = exact
    return result


def _read(name, path):
    """The samples of the PGM or PNG file at path (a str, bytes or
    os.PathLike) as a numpy array, its maxval, and its name as bytes."""
    path = os.fspath(path)
    if isinstance(path, str):
        path = os.fsencode(path)
    samples, maxval, kind, message = _core.read_image(path)
    if samples is None:
        raise Error(kind, message)
    return samples, maxval, path


def _folder(name, given):
    if not isinstance(given, (str, os.PathLike)):
        raise TypeError(f"{name}: takes the path of a folder, not {type(given).__name__}")
    path = os.fspath(given)
    return os.fsencode(path) if isinstance(path, str) else path


def compare_trees(expected_dir, actual_dir, *, tolerance=_Unset(0), max_pixels=None,
                  max_ratio=None, mask=None, ignore=(), ssim=None, min_ssim=None,
                  radius=_Unset(0), min_cluster=_Unset(1), regions=False, contrast=_Unset(0),
                  mean_radius=_Unset(0), robust=False, jobs=None):
    """Compares two trees as `graycmp -r --json` does: {"pairs": [...],
    "summary": {...}}, each pair's JSON line as a dict in the bytewise
    order of their paths, and the summary line's "summary". mask: the path
    of a mask for every pair. jobs: threads, None for every CPU.
    graytools.dask.compare_trees gives the same dict from shards of the
    tree compared on Dask's workers."""
    # locals(), before anything else is named, are the arguments as given.
    text, kind, message = _core.compare_trees(*_tree_arguments(**locals()))
    return _tree_result(text, kind, message)


def _tree_arguments(expected_dir, actual_dir, *, tolerance=_Unset(0), max_pixels=None,
                    max_ratio=None, mask=None, ignore=(), ssim=None, min_ssim=None,
                    radius=_Unset(0), min_cluster=_Unset(1), regions=False, contrast=_Unset(0),
                    mean_radius=_Unset(0), robust=False, jobs=None):
    """compare_trees' arguments checked, as _core.compare_trees takes them:
    (expected_dir, actual_dir, mask, settings, jobs)."""
    e, a = _folder("expected_dir", expected_dir), _folder("actual_dir", actual_dir)
    m = None
    if mask is not None:
        if not isinstance(mask, (str, os.PathLike)):
            raise TypeError(f"mask: takes the path of a PGM or PNG file, not {type(mask).__name__}")
        m = _image("mask", mask)[0]
    settings = _settings(tolerance, max_pixels, max_ratio, ignore, ssim, min_ssim, radius,
                         min_cluster, regions, contrast, mean_radius, robust, None)
    threads = 0 if jobs is None else _integer("jobs", jobs, 1, 1024)
    return e, a, m, settings, threads


def _tree_result(text, kind, message):
    """The dict of compare_trees from the lines of a run (_core's
    compare_trees or merge_trees), or what stopped it raised."""
    if text is None:
        if kind == "option":
            raise ValueError(message)
        raise Error(kind, message)
    lines = [json.loads(line) for line in text.decode("utf-8", "surrogateescape").splitlines()]
    return {"pairs": lines[:-1], "summary": lines[-1]["summary"]}
