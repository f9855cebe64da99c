"""The Python module graytools against graycmp --json on the same files,
and its arrays, errors, GIL and pickling. Run by ctest (test python) with
PYTHONPATH at build/python and GRAYCMP naming the program."""

import json
import os
import pickle
import subprocess
import threading
import time
import sys

import numpy
import pytest

import graytools

GRAYCMP = os.environ["GRAYCMP"]


def write_pgm(path, samples):
    maxval = 255 if samples.dtype == numpy.uint8 else 65535
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (samples.shape[1], samples.shape[0], maxval))
        f.write(samples.astype(">u2" if maxval > 255 else "u1").tobytes())


def graycmp_json(*args):
    done = subprocess.run([GRAYCMP, "--json", *args], capture_output=True)
    assert done.returncode in (0, 1), done.stderr
    return json.loads(done.stdout)


def random_pair(rng, dtype, shape=(37, 53)):
    top = 255 if dtype == numpy.uint8 else 65535
    e = rng.integers(0, top + 1, size=shape).astype(dtype)
    a = e.copy()
    # A blob that differs, some scattered samples, some off by a little.
    a[5:11, 7:16] = rng.integers(0, top + 1, size=(6, 9)).astype(dtype)
    for _ in range(20):
        y, x = rng.integers(0, shape[0]), rng.integers(0, shape[1])
        a[y, x] = numpy.clip(int(a[y, x]) + int(rng.integers(-3, 4)), 0, top)
    return e, a


# Each case: the library's options and graycmp's.
CASES = [
    ({}, []),
    ({"tolerance": 2}, ["-t", "2"]),
    ({"max_pixels": 40, "max_ratio": "0.1%"}, ["--max-pixels=40", "--max-ratio=0.1%"]),
    ({"max_ratio": 0.05}, ["--max-ratio=0.05"]),
    ({"ignore": [(4, 4, 10, 5), (-3, 30, 8, 100)]}, ["--ignore=4,4,10,5", "--ignore=-3,30,8,100"]),
    ({"radius": 1, "tolerance": 1}, ["--radius=1", "-t", "1"]),
    ({"min_cluster": 4, "regions": True}, ["--min-cluster=4", "--regions"]),
    ({"radius": 2, "min_cluster": 2, "regions": True}, ["--radius=2", "--min-cluster=2", "--regions"]),
    ({"ssim": "uniform"}, ["--ssim"]),
    ({"ssim": "gaussian", "min_ssim": 0.5}, ["--ssim-gaussian", "--min-ssim=0.5"]),
    ({"radius": 1, "contrast": 20, "mean_radius": 2}, ["--radius=1", "--contrast=20",
                                                       "--mean-radius=2"]),
    ({"robust": True}, ["--robust"]),
    ({"robust": True, "tolerance": 3, "min_cluster": 2}, ["--robust", "-t", "3",
                                                          "--min-cluster=2"]),
]


@pytest.mark.parametrize("dtype", [numpy.uint8, numpy.uint16])
@pytest.mark.parametrize("case", range(len(CASES)))
@pytest.mark.parametrize("masked", [False, True])
def test_every_key_as_graycmp_says(tmp_path, dtype, case, masked):
    rng = numpy.random.default_rng(case * 4 + masked * 2 + (dtype == numpy.uint16))
    e, a = random_pair(rng, dtype)
    options, args = CASES[case]
    ep, ap = tmp_path / "exp ected.pgm", tmp_path / os.fsdecode(b"$(act\xffual)\n.pgm")
    write_pgm(ep, e)
    write_pgm(ap, a)
    if masked:
        mask = (rng.random(e.shape) > 0.2).astype(numpy.uint8)
        mp = tmp_path / "mask.pgm"
        write_pgm(mp, mask)
        args = args + ["-m", str(mp)]
    expected = graycmp_json(*args, str(ep), str(ap))
    from_files = graytools.compare(ep, str(ap), mask=mp if masked else None, **options)
    assert from_files == expected
    from_arrays = graytools.compare(e, a, mask=mask if masked else None, **options)
    assert from_arrays == dict(expected, expected=None, actual=None)


def test_strided_arrays_are_read_where_they_lie():
    rng = numpy.random.default_rng(7)
    for dtype in (numpy.uint8, numpy.uint16, numpy.dtype(">u2")):
        big_e, big_a = random_pair(rng, numpy.uint16 if dtype != numpy.uint8 else numpy.uint8,
                                   shape=(80, 90))
        big_e, big_a = big_e.astype(dtype), big_a.astype(dtype)
        for view in (numpy.s_[::2, ::3], numpy.s_[::-1, :], numpy.s_[3:50, 5:70], numpy.s_[:, ::-2]):
            e, a = big_e[view], big_a[view]
            assert numpy.shares_memory(e, big_e)
            before = big_e.copy()
            got = graytools.compare(e, a, tolerance=1, diff="abs")
            want = graytools.compare(numpy.ascontiguousarray(e), numpy.ascontiguousarray(a),
                                     tolerance=1, diff="abs")
            assert got.pop("diff").tolist() == want.pop("diff").tolist()
            assert got == want
            assert (big_e == before).all()
            assert got["differing"] > 0


def test_large_arrays_copied_in_bands():
    """Arrays the library cannot read where they lie (two-byte samples in
    the machine's order, rows or samples apart) large enough to be copied
    on several threads, bands of uneven rows: the same figures and image as
    big-endian contiguous copies, read where they lie."""
    rng = numpy.random.default_rng(9)
    for dtype, shape, view in ((numpy.uint16, (1031, 260), numpy.s_[:, :]),
                               (numpy.uint16, (1031, 523), numpy.s_[::-1, 1::2]),
                               (numpy.uint16, (2061, 300), numpy.s_[::2, :299]),
                               (numpy.uint8, (3000, 701), numpy.s_[7:, ::-1])):
        e, a = random_pair(rng, dtype, shape)
        a[rng.random(shape) < 0.01] ^= 5
        e, a = e[view], a[view]
        plain = {"min_cluster": 2, "regions": True, "diff": "overlay"}
        got = graytools.compare(e, a, **plain)
        want = graytools.compare(numpy.ascontiguousarray(e, e.dtype.newbyteorder(">")),
                                 numpy.ascontiguousarray(a, a.dtype.newbyteorder(">")), **plain)
        assert (got.pop("diff") == want.pop("diff")).all()
        assert got == want and got["differing"] > 0


def test_what_it_does_not_take():
    good = numpy.zeros((4, 4), numpy.uint8)
    for wrong, error in [
        (good.astype(numpy.float32), TypeError),
        (good.astype(numpy.int16), TypeError),
        (good.astype(numpy.uint32), TypeError),
        (numpy.zeros((4, 4, 3), numpy.uint8), ValueError),
        (numpy.zeros(4, numpy.uint8), ValueError),
        ([[0, 0], [0, 0]], TypeError),
        (7, TypeError),
    ]:
        with pytest.raises(error, match="2-D numpy array of uint8 or uint16"):
            graytools.compare(good, wrong)
        with pytest.raises(error, match="uint8 or uint16"):
            graytools.compare(wrong, good)
    for option, value in [("tolerance", -1), ("tolerance", 65536), ("tolerance", 1.5),
                          ("max_pixels", -2), ("max_ratio", "2"), ("max_ratio", "abc"),
                          ("ssim", "box"), ("min_ssim", 2), ("radius", 17), ("min_cluster", 0),
                          ("regions", "yes"), ("diff", "xor"), ("contrast", 101),
                          ("mean_radius", 17), ("robust", 1), ("ignore", [(1, 2, -3, 4)]),
                          ("ignore", [(1, 2)])]:
        with pytest.raises(ValueError, match=option):
            graytools.compare(good, good, **{option: value})
    with pytest.raises(graytools.Error, match="Mask is not the size") as raised:
        graytools.compare(good, good, mask=numpy.zeros((3, 4), numpy.uint8))
    assert raised.value.kind == "mismatch"
    with pytest.raises(graytools.Error) as raised:
        graytools.compare(good, "/nonexistent/x.pgm")
    assert raised.value.kind == "open"
    # Different sizes: the failing result, as graycmp gives.
    r = graytools.compare(good, numpy.zeros((4, 5), numpy.uint8))
    assert (r["verdict"], r["reason"], r["actual_width"]) == ("fail", "size", 5)
    r = graytools.compare(good, numpy.zeros((4, 4), numpy.uint16))
    assert r["reason"] == "maxval"


def test_the_gil_is_released_while_it_compares():
    rng = numpy.random.default_rng(3)
    e = rng.integers(0, 256, size=(2048, 2048), dtype=numpy.uint8)
    a = e.copy()
    a[100:200, 100:200] ^= 0x55
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.0001)  # gives the GIL back each time

    old = sys.getswitchinterval()
    # No switch forced while the comparison runs: the counting thread runs
    # only where the comparison lets the GIL go.
    sys.setswitchinterval(30)
    worker = threading.Thread(target=count)
    worker.start()
    try:
        time.sleep(0.01)
        seen = []
        for _ in range(3):
            before = counter[0]
            graytools.compare(e, a, ssim="gaussian", radius=1)
            seen.append(counter[0] - before)
    finally:
        stop.set()
        sys.setswitchinterval(old)
        worker.join()
    assert max(seen) > 0, seen


def test_results_pickle():
    rng = numpy.random.default_rng(5)
    e, a = random_pair(rng, numpy.uint16)
    r = graytools.compare(e, a, min_cluster=2, regions=True, diff="overlay")
    back = pickle.loads(pickle.dumps(r))
    assert back.pop("diff").tolist() == r.pop("diff").tolist()
    assert back == r


def readme_blocks():
    """The README's text and its shell blocks, in order."""
    readme = open(os.path.join(os.environ["GRAY_SOURCE_DIR"], "README.md"), encoding="utf-8").read()
    return readme, [b.split("```")[0] for b in readme.split("```sh\n")[1:]]


def run_as_the_readme_says(tmp_path, readme, block):
    """The README's block, pasted into bash where build/python and
    examples/ are, prints what the README says after it."""
    said = readme.split(block, 1)[1].split("prints `", 1)[1].split("`", 1)[0]
    (tmp_path / "build").mkdir()
    os.symlink(os.environ["PYTHONPATH"], tmp_path / "build" / "python")
    os.symlink(os.path.join(os.environ["GRAY_SOURCE_DIR"], "examples"), tmp_path / "examples")
    env = dict(os.environ)
    del env["PYTHONPATH"]
    env["PATH"] = "/usr/bin:/bin"
    done = subprocess.run(["bash", "-c", block], cwd=tmp_path, env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == said + "\n"


def test_the_readmes_example(tmp_path):
    """The README's Python example prints what the README says."""
    readme, blocks = readme_blocks()
    run_as_the_readme_says(tmp_path, readme, next(b for b in blocks if "import graytools" in b))


def make_trees(root, rng):
    """Two trees: pairs that pass and fail at both depths, in folders, with
    names a shell would trip on, one missing, one extra, one unreadable."""
    e, a = root / "expected", root / "actual"
    for tree in (e, a):
        (tree / "sub dir" / "deeper").mkdir(parents=True)
    names = ["a.pgm", "b $(x).pgm", "sub dir/c'.pgm", "sub dir/deeper/d\n.pgm", "wide.pgm",
             os.fsdecode(b"\xfe\xff.pgm")]
    for name in names:
        x, y = random_pair(rng, numpy.uint16 if name == "wide.pgm" else numpy.uint8, (20, 30))
        write_pgm(e / name, x)
        write_pgm(a / name, y if "b" not in name else x)
    write_pgm(e / "missing.pgm", numpy.zeros((3, 3), numpy.uint8))
    write_pgm(a / "extra.pgm", numpy.zeros((3, 3), numpy.uint8))
    write_pgm(e / "broken.pgm", numpy.zeros((3, 3), numpy.uint8))
    (a / "broken.pgm").write_bytes(b"P5\n3 3\n255\n\0")
    return e, a


@pytest.mark.parametrize("case", [0, 1, 6, 7, 9, 12])
def test_trees_as_graycmp_r_says(tmp_path, case):
    e, a = make_trees(tmp_path, numpy.random.default_rng(case))
    options, args = CASES[case]
    done = subprocess.run([GRAYCMP, "-r", "--json", *args, str(e), str(a)], capture_output=True)
    assert done.returncode == 2, done.stderr  # the broken pair is trouble
    lines = [json.loads(line) for line in done.stdout.decode("utf-8", "surrogateescape").splitlines()]
    for jobs in (None, 1, 3):
        got = graytools.compare_trees(e, str(a), jobs=jobs, **options)
        assert got == {"pairs": lines[:-1], "summary": lines[-1]["summary"]}
    assert [p["verdict"] for p in got["pairs"]].count("trouble") == 1
    # A mask for every pair: the pairs of another size are trouble.
    mask = tmp_path / "mask.pgm"
    write_pgm(mask, (numpy.random.default_rng(1).random((20, 30)) > 0.3).astype(numpy.uint8))
    done = subprocess.run([GRAYCMP, "-r", "--json", "-m", str(mask), *args, str(e), str(a)],
                          capture_output=True)
    lines = [json.loads(line) for line in done.stdout.decode("utf-8", "surrogateescape").splitlines()]
    got = graytools.compare_trees(e, a, mask=mask, **options)
    assert got == {"pairs": lines[:-1], "summary": lines[-1]["summary"]}
    assert got["summary"]["settings"]["mask"] == str(mask)


def test_what_the_trees_do_not_take(tmp_path):
    with pytest.raises(graytools.Error, match="Not a folder") as raised:
        graytools.compare_trees(tmp_path, tmp_path / "nowhere")
    assert raised.value.kind == "open"
    with pytest.raises(ValueError, match="jobs"):
        graytools.compare_trees(tmp_path, tmp_path, jobs=0)
    with pytest.raises(ValueError, match="radius"):
        graytools.compare_trees(tmp_path, tmp_path, radius=99)
    with pytest.raises(TypeError, match="folder"):
        graytools.compare_trees(numpy.zeros((2, 2), numpy.uint8), tmp_path)
