"""graytools.dask against graytools.compare and graycmp --json on the
whole image: mosaics in chunks of odd shapes (one sample, smaller than the
window test's reach or the SSIM's window), 8 and 16 bits, masks and
rectangles, clusters that snake across the chunks' sides and corners, on
Dask's threads and on a distributed cluster of two processes; trees in
shards against graytools.compare_trees and graycmp -r --json. Run by ctest
(test python_dask) with PYTHONPATH at build/python and GRAYCMP naming the
program; skipped where Dask or distributed is missing."""

import json
import os
import subprocess
import time

import numpy
import pytest

import dask
import dask.array as da

import graytools
import graytools.dask as gd
from test_python import CASES, make_trees, readme_blocks, run_as_the_readme_says

GRAYCMP = os.environ["GRAYCMP"]


def write_pgm(path, samples):
    maxval = 255 if samples.dtype == numpy.uint8 else 65535
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (samples.shape[1], samples.shape[0], maxval))
        f.write(samples.astype(">u2" if maxval > 255 else "u1").tobytes())


def random_pair(rng, dtype, shape):
    top = 255 if dtype == numpy.uint8 else 65535
    e = rng.integers(0, top + 1, size=shape).astype(dtype)
    a = e.copy()
    # A blob that differs, scattered samples off by a little or a lot.
    a[5:11, 7:16] = rng.integers(0, top + 1, size=(6, 9)).astype(dtype)
    for _ in range(shape[0] * shape[1] // 25):
        y, x = rng.integers(0, shape[0]), rng.integers(0, shape[1])
        a[y, x] = numpy.clip(int(a[y, x]) + int(rng.integers(-40, 41)), 0, top)
    return e, a


def same(got, wanted):
    """Equal key for key, in the same order; the SSIM to 1e-12."""
    assert list(got) == list(wanted)
    for key in wanted:
        if key == "ssim" and wanted[key] is not None and got[key] is not None:
            assert got[key] == pytest.approx(wanted[key], abs=1e-12, rel=0), key
        else:
            assert got[key] == wanted[key], key


# Chunks: one sample, smaller than any window's reach, odd, uneven, whole.
CHUNKS = [(1, 1), (2, 3), (7, 5), ((3, 1, 20, 13), (1, 30, 2, 20)), (37, 53)]

# Each case: the options, and graycmp's for the same.
CASES = [
    ({}, []),
    ({"tolerance": 20}, ["-t", "20"]),
    ({"max_pixels": 40, "max_ratio": "5%"}, ["--max-pixels=40", "--max-ratio=5%"]),
    ({"max_ratio": 0.07}, ["--max-ratio=0.07"]),
    ({"ignore": [(4, 4, 10, 5), (-3, 30, 8, 100)]}, ["--ignore=4,4,10,5", "--ignore=-3,30,8,100"]),
    ({"radius": 2, "tolerance": 1}, ["--radius=2", "-t", "1"]),
    ({"min_cluster": 4, "regions": True}, ["--min-cluster=4", "--regions"]),
    ({"radius": 1, "min_cluster": 2, "regions": True}, ["--radius=1", "--min-cluster=2",
                                                         "--regions"]),
    ({"ssim": "uniform"}, ["--ssim"]),
    ({"ssim": "gaussian", "min_ssim": 0.5}, ["--ssim-gaussian", "--min-ssim=0.5"]),
    ({"min_ssim": 0.999}, ["--min-ssim=0.999"]),
    ({"radius": 1, "contrast": 20, "mean_radius": 2, "ssim": "uniform"},
     ["--radius=1", "--contrast=20", "--mean-radius=2", "--ssim"]),
    ({"robust": True, "regions": True}, ["--robust", "--regions"]),
]


@pytest.mark.parametrize("dtype", [numpy.uint8, numpy.uint16])
@pytest.mark.parametrize("options,flags", CASES)
def test_mosaic_equals_the_whole_image(tmp_path, dtype, options, flags):
    rng = numpy.random.default_rng(len(flags) * 7 + dtype().itemsize)
    e, a = random_pair(rng, dtype, (37, 53))
    wanted = graytools.compare(e, a, **options)
    write_pgm(tmp_path / "e.pgm", e)
    write_pgm(tmp_path / "a.pgm", a)
    done = subprocess.run([GRAYCMP, "--json", *flags, str(tmp_path / "e.pgm"),
                           str(tmp_path / "a.pgm")], capture_output=True)
    assert done.returncode in (0, 1), done.stderr
    line = json.loads(done.stdout)
    line["expected"] = line["actual"] = None
    same(wanted, line)
    for chunks in CHUNKS:
        got = gd.compare(da.from_array(e, chunks=chunks), da.from_array(a, chunks=chunks),
                         **options)
        same(got, wanted)


@pytest.mark.parametrize("options", [{}, {"radius": 3}, {"ssim": "gaussian"},
                                     {"min_cluster": 3, "regions": True, "radius": 1}])
def test_mask_in_chunks_of_its_own(options):
    rng = numpy.random.default_rng(5)
    e, a = random_pair(rng, numpy.uint16, (29, 41))
    mask = (rng.random(e.shape) < 0.7).astype(numpy.uint8) * 9
    wanted = graytools.compare(e, a, mask=mask, **options)
    for chunks, mask_chunks in (((1, 1), (29, 41)), ((4, 9), (3, 2)), ((11, 2), (1, 41))):
        got = gd.compare(da.from_array(e, chunks=chunks), da.from_array(a, chunks=chunks[::-1]),
                         mask=da.from_array(mask, chunks=mask_chunks), **options)
        same(got, wanted)
    same(gd.compare(da.from_array(e, chunks=(5, 5)), a, mask=mask, **options), wanted)


def snakes(shape):
    """Clusters that wind across many chunks, some joined only corner to
    corner (both diagonals), and specks beside them."""
    d = numpy.zeros(shape, bool)
    h, w = shape
    for y in range(2, h - 2, 6):  # a snake along the rows, turning at each end
        d[y, 2:w - 2] = True
        d[y:y + 6, (w - 3) if (y // 6) % 2 == 0 else 2] = True
    d[-1, :] = False
    for k in range(min(h, w)):  # a diagonal down to the right, and one down to the left
        d[k, k] = True
        d[k, w - 1 - k] = True
    d[h - 1, 0] = d[0, w // 2] = True  # specks
    return d


@pytest.mark.parametrize("chunks", [(1, 1), (2, 2), (3, 5), (6, 1), (64, 64)])
def test_clusters_snaking_across_chunks(chunks):
    d = snakes((40, 47))
    e = numpy.zeros(d.shape, numpy.uint8)
    a = numpy.where(d, 200, 0).astype(numpy.uint8)
    for options in ({"min_cluster": 2, "regions": True}, {"min_cluster": 60},
                    {"regions": True}, {"min_cluster": 5, "radius": 1, "regions": True}):
        wanted = graytools.compare(e, a, **options)
        got = gd.compare(da.from_array(e, chunks=chunks), da.from_array(a, chunks=chunks),
                         **options)
        same(got, wanted)
    # The snake and both diagonals are one cluster; the specks are left out.
    joined = gd.compare(da.from_array(e, chunks=chunks), da.from_array(a, chunks=chunks),
                        min_cluster=2, regions=True)
    assert joined["clusters"] == 1 and joined["isolated"] == 2


def test_diagonals_alone_join():
    """Two lines that touch only corner to corner, each sample a chunk."""
    n = 12
    e = numpy.zeros((n, n), numpy.uint8)
    for a in (numpy.eye(n, dtype=numpy.uint8) * 9, numpy.eye(n, dtype=numpy.uint8)[::-1] * 9):
        got = gd.compare(da.from_array(e, chunks=1), da.from_array(a, chunks=1), min_cluster=n,
                         regions=True)
        assert got["clusters"] == 1 and got["regions"][0]["samples"] == n
        same(got, graytools.compare(e, a, min_cluster=n, regions=True))


def test_sizes_and_maxvals_that_disagree():
    e = da.zeros((30, 20), dtype=numpy.uint8, chunks=7)
    for a in (da.zeros((20, 30), dtype=numpy.uint8, chunks=7), da.zeros((30, 20), dtype=numpy.uint16)):
        got = gd.compare(e, a, ssim="uniform")
        same(got, graytools.compare(numpy.zeros((30, 20), numpy.uint8), a.compute(),
                                    ssim="uniform"))
        assert got["reason"] in ("size", "maxval")


def test_refusals(tmp_path):
    e = da.zeros((8, 8), dtype=numpy.uint8, chunks=3)
    with pytest.raises(ValueError, match="diff"):
        gd.compare(e, e, diff="xor")
    with pytest.raises(ValueError, match="diff: not taken by compare_stack"):
        gd.compare_stack(e[None], e[None], diff="abs")
    for wrong in (7, [[0]], None):
        with pytest.raises(TypeError, match="2-D Dask or numpy array, or the path of a PGM or PNG"):
            gd.compare(wrong, e)
        with pytest.raises(TypeError, match="2-D Dask or numpy array, or the path of a PGM or PNG"):
            gd.compare(e, wrong)
    with pytest.raises(TypeError, match="mask: takes a 2-D Dask or numpy array, or the path"):
        gd.compare(e, e, mask=[[1]])
    for wrong, error in ((numpy.ones((8, 8), numpy.float32), TypeError),
                         (da.ones((8, 8), dtype=bool, chunks=3), TypeError),
                         (numpy.ones((8, 8, 1), numpy.uint8), ValueError)):
        with pytest.raises(error, match="mask: takes a"):
            gd.compare(e, e, mask=wrong)
    with pytest.raises(TypeError, match="mask: takes a 3-D Dask or numpy array, or the path"):
        gd.compare_stack(e[None], e[None], mask=7)
    write_pgm(tmp_path / "one.pgm", numpy.zeros((8, 8), numpy.uint8))
    with pytest.raises(TypeError, match="expected: takes a 3-D .* not the path of a file"):
        gd.compare_stack(str(tmp_path / "one.pgm"), e[None])
    with pytest.raises(graytools.Error) as raised:
        gd.compare(tmp_path / "nowhere.pgm", e)
    assert raised.value.kind == "open"
    with pytest.raises(ValueError):
        gd.compare(e, e, radius=17)
    with pytest.raises(TypeError):
        gd.compare(e.astype(numpy.float32), e)
    with pytest.raises(graytools.Error):
        gd.compare(e, e, mask=numpy.ones((8, 7), numpy.uint8))


def graycmp_diff(tmp_path, e, a, mask, style, flags):
    """The difference image graycmp writes for the pair, as an array."""
    write_pgm(tmp_path / "e.pgm", e)
    write_pgm(tmp_path / "a.pgm", a)
    if mask is not None:
        write_pgm(tmp_path / "m.pgm", mask)
        flags = flags + ["-m", str(tmp_path / "m.pgm")]
    out = tmp_path / "d.pgm"
    done = subprocess.run([GRAYCMP, *flags, f"--style={style}", "-o", str(out),
                           str(tmp_path / "e.pgm"), str(tmp_path / "a.pgm")], capture_output=True)
    assert done.returncode in (0, 1), done.stderr
    data = out.read_bytes()
    # P5, width, height, maxval, then the samples (a comment line may follow P5).
    lines = data.split(b"\n")
    words = [w for line in lines[:5] if not line.startswith(b"#") for w in line.split()][:4]
    raster = data[len(data) - e.size * e.itemsize:]
    return numpy.frombuffer(raster, ">u2" if e.itemsize == 2 else "u1").reshape(e.shape) \
        .astype(e.dtype), int(words[3])


# Each case: the options, graycmp's for the same, and whether a mask is given.
DIFF_CASES = [
    ({}, [], False),
    ({"tolerance": 30, "ignore": [(4, 4, 10, 5), (-3, 20, 8, 100)]},
     ["-t", "30", "--ignore=4,4,10,5", "--ignore=-3,20,8,100"], True),
    ({"radius": 1, "tolerance": 2}, ["--radius=1", "-t", "2"], False),
    ({"min_cluster": 3}, ["--min-cluster=3"], True),
    ({"radius": 1, "min_cluster": 4, "regions": True}, ["--radius=1", "--min-cluster=4",
                                                         "--regions"], False),
    ({"robust": True, "ignore": [(0, 0, 5, 5)]}, ["--robust", "--ignore=0,0,5,5"], True),
]


@pytest.mark.parametrize("style", ["abs", "mask", "overlay"])
@pytest.mark.parametrize("dtype", [numpy.uint8, numpy.uint16])
@pytest.mark.parametrize("options,flags,masked", DIFF_CASES)
def test_the_difference_image_in_chunks(tmp_path, style, dtype, options, flags, masked):
    """The difference image over a mosaic: lazy, in the input's chunks, and
    sample for sample graytools.compare's and the one graycmp writes, with
    the window test's halo and clusters that cross the chunks."""
    rng = numpy.random.default_rng(len(flags) + dtype().itemsize)
    e, a = random_pair(rng, dtype, (37, 53))
    a[20:23, :] = e[20:23, :] ^ 0x30  # a band across every chunk
    mask = (rng.random(e.shape) < 0.8).astype(numpy.uint8) if masked else None
    wanted = graytools.compare(e, a, mask=mask, diff=style, **options)
    written, maxval = graycmp_diff(tmp_path, e, a, mask, style, flags)
    assert maxval == (255 if dtype == numpy.uint8 else 65535)
    assert (wanted["diff"] == written).all()
    picture = wanted.pop("diff")
    for chunks in [(2, 3), (7, 5), ((3, 1, 20, 13), (1, 30, 2, 20)), (37, 53)]:
        de = da.from_array(e, chunks=chunks)
        got = gd.compare(de, da.from_array(a, chunks=(5, 4)),
                         mask=None if mask is None else da.from_array(mask, chunks=(5, 9)),
                         diff=style, **options)
        lazy = got.pop("diff")
        assert isinstance(lazy, da.Array) and lazy.chunks == de.chunks
        same(got, wanted)
        computed = lazy.compute()
        assert computed.dtype == picture.dtype
        assert (computed == picture).all(), (chunks, int((computed != picture).sum()))


def test_no_difference_image_where_the_headers_disagree():
    e = da.zeros((30, 20), dtype=numpy.uint8, chunks=7)
    for a in (da.zeros((20, 30), dtype=numpy.uint8, chunks=7), da.zeros((30, 20), dtype=numpy.uint16)):
        got = gd.compare(e, a, diff="abs")
        assert got["diff"] is None and got["verdict"] == "fail"
    got = gd.compare(da.zeros((0, 4), dtype=numpy.uint16), numpy.zeros((0, 4), numpy.uint16),
                     diff="overlay")
    assert got["diff"].shape == (0, 4) and got["diff"].dtype == numpy.uint16


def write_png(path, samples):
    """A grey PNG of 8 or 16 bits, by PIL."""
    image = pytest.importorskip("PIL.Image")
    if samples.dtype == numpy.uint8:
        image.fromarray(samples, "L").save(path)
    else:
        image.fromarray(samples.astype(numpy.uint16)).save(path)


def test_files_wherever_an_array_is_taken(tmp_path):
    """Images and masks as PGM and PNG files: the files' maxvals and names
    in the result, as graytools.compare gives them on the same files."""
    rng = numpy.random.default_rng(21)
    e, a = random_pair(rng, numpy.uint16, (33, 47))
    e, a = e % 1001, a % 1001  # a maxval of 1000
    ep, ap = tmp_path / "exp ected.pgm", tmp_path / os.fsdecode(b"$(act\xffual).pgm")
    for path, samples in ((ep, e), (ap, a)):
        with open(path, "wb") as f:
            f.write(b"P5\n# maxval 1000\n%d %d\n1000\n" % (samples.shape[1], samples.shape[0]))
            f.write(samples.astype(">u2").tobytes())
    mask = (rng.random(e.shape) < 0.8).astype(numpy.uint8)
    mp = tmp_path / "mask.pgm"
    write_pgm(mp, mask)
    for options in ({}, {"robust": True, "regions": True, "diff": "overlay"},
                    {"ssim": "gaussian", "radius": 2, "diff": "mask"}):
        wanted = graytools.compare(ep, ap, mask=mp, **options)
        assert wanted["maxval"] == 1000 and wanted["expected"] == str(ep)
        picture = wanted.pop("diff", None)
        for args in ((ep, ap), (str(ep), os.fsencode(ap))):
            got = gd.compare(*args, mask=mp, **options)
            lazy = got.pop("diff", None)
            same(got, wanted)
            if picture is not None:
                assert isinstance(lazy, da.Array)
                assert (lazy.compute() == picture).all()
        # An array's maxval is its type's: 65535 against the file's 1000.
        for args, like in (((da.from_array(e, chunks=(8, 9)), ap), (e, ap)),
                           ((ep, da.from_array(a, chunks=5)), (ep, a))):
            got = gd.compare(*args, mask=mp, **options)
            want = graytools.compare(*like, mask=mp, **options)
            assert got["reason"] == "maxval" and got.pop("diff", None) is None
            want.pop("diff", None)
            same(got, want)
    png = tmp_path / "a.png"
    write_png(png, (a % 256).astype(numpy.uint8))
    e8 = (e % 256).astype(numpy.uint8)
    write_png(tmp_path / "e.png", e8)
    wanted = graytools.compare(tmp_path / "e.png", png, mask=mp, radius=1)
    same(gd.compare(tmp_path / "e.png", png, mask=mp, radius=1), wanted)
    same(gd.compare(da.from_array(e8, chunks=6), png, mask=str(mp), radius=1),
         dict(wanted, expected=None))
    # compare_stack: one mask file for every frame.
    E = numpy.stack([e8, e8[::-1]])
    A = numpy.stack([(a % 256).astype(numpy.uint8)] * 2)
    got = gd.compare_stack(da.from_array(E, chunks=1), A, mask=mp, tolerance=2)
    assert got == [graytools.compare(x, y, mask=mask, tolerance=2) for x, y in zip(E, A)]


def test_stack_one_result_a_frame():
    rng = numpy.random.default_rng(11)
    frames = [random_pair(rng, numpy.uint8, (23, 31)) for _ in range(7)]
    E = numpy.stack([f[0] for f in frames])
    A = numpy.stack([f[1] for f in frames])
    mask = (rng.random((23, 31)) < 0.8).astype(numpy.uint8)
    options = {"radius": 1, "min_cluster": 2, "regions": True, "ssim": "uniform"}
    got = gd.compare_stack(da.from_array(E, chunks=(3, 23, 31)),
                           da.from_array(A, chunks=(2, 23, 31)), **options)
    assert got == [graytools.compare(e, a, **options) for e, a in frames]
    got = gd.compare_stack(da.from_array(E, chunks=(1, 23, 31)), A, mask=mask, **options)
    assert got == [graytools.compare(e, a, mask=mask, **options) for e, a in frames]
    later = gd.compare_stack(da.from_array(E, chunks=(4, 23, 31)), A, compute=False, tolerance=3)
    assert later.compute() == [graytools.compare(e, a, tolerance=3) for e, a in frames]


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=2,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def test_on_a_cluster_of_processes(client, tmp_path):
    """The chunks' work pickled to two worker processes and back."""
    rng = numpy.random.default_rng(3)
    e, a = random_pair(rng, numpy.uint16, (45, 38))
    mask = (rng.random(e.shape) < 0.9).astype(numpy.uint8)
    for options in ({"ssim": "gaussian", "radius": 2}, {"min_cluster": 3, "regions": True},
                    {"robust": True, "ignore": [(3, 3, 9, 9)]}):
        wanted = graytools.compare(e, a, mask=mask, **options)
        got = gd.compare(da.from_array(e, chunks=(4, 7)), da.from_array(a, chunks=(4, 7)),
                         mask=mask, **options)
        same(got, wanted)
    E = numpy.stack([e, a, e])
    A = numpy.stack([a, a, e])
    got = gd.compare_stack(da.from_array(E, chunks=(1, 45, 38)), da.from_array(A, chunks=1))
    assert got == [graytools.compare(x, y) for x, y in zip(E, A)]
    # The difference image, its clusters joined across the chunks, computed
    # on the workers; the images and the mask as files.
    write_pgm(tmp_path / "e.pgm", e)
    write_pgm(tmp_path / "m.pgm", mask)
    for style in ("abs", "mask", "overlay"):
        options = {"min_cluster": 3, "radius": 1, "regions": True, "diff": style}
        wanted = graytools.compare(e, a, mask=mask, **options)
        got = gd.compare(tmp_path / "e.pgm", da.from_array(a, chunks=(9, 5)),
                         mask=tmp_path / "m.pgm", **options)
        lazy = got.pop("diff")
        assert lazy.chunks == ((9,) * 5, (5,) * 7 + (3,))
        assert (lazy.compute() == wanted.pop("diff")).all()
        same(got, dict(wanted, expected=str(tmp_path / "e.pgm")))
    # A tree's shards run on the workers: twice the workers unless asked.
    e, a = make_trees(tmp_path, numpy.random.default_rng(4))
    assert gd._default_shards() == 4
    for shards in (None, 3):
        assert gd.compare_trees(e, a, shards=shards, radius=1, min_cluster=2) == \
            graycmp_trees(e, a, ["--radius=1", "--min-cluster=2"])


def graycmp_trees(e, a, args):
    """graycmp -r --json on the trees, as graytools.compare_trees' dict."""
    done = subprocess.run([GRAYCMP, "-r", "--json", *args, str(e), str(a)], capture_output=True)
    assert done.returncode in (0, 1, 2), done.stderr
    lines = [json.loads(line) for line in done.stdout.decode("utf-8", "surrogateescape").splitlines()]
    return {"pairs": lines[:-1], "summary": lines[-1]["summary"]}


@pytest.mark.parametrize("case", [0, 1, 6, 7, 9, 12])
def test_trees_in_shards(tmp_path, case):
    """The trees (names with spaces, quotes, a newline and bytes that are
    not UTF-8; 8 and 16 bits; a pair missing, one extra, one unreadable) in
    1, 3 and 40 shards (more than the pairs: some empty) on Dask's threads,
    every shard's run in one process at once: graycmp -r --json's pairs and
    summary, as graytools.compare_trees gives them."""
    e, a = make_trees(tmp_path, numpy.random.default_rng(case))
    options, args = CASES[case]
    wanted = graycmp_trees(e, a, args)
    assert wanted == graytools.compare_trees(e, a, **options)
    assert [p["verdict"] for p in wanted["pairs"]].count("trouble") == 1
    for shards in (1, 3, 40):
        with dask.config.set(scheduler="threads", num_workers=8):
            assert gd.compare_trees(e, a, shards=shards, **options) == wanted
    mask = tmp_path / "mask.pgm"
    write_pgm(mask, (numpy.random.default_rng(1).random((20, 30)) > 0.3).astype(numpy.uint8))
    wanted = graycmp_trees(e, a, ["-m", str(mask), *args])
    assert gd.compare_trees(e, a, mask=mask, shards=3, jobs=1, **options) == wanted


def test_trees_refused(tmp_path):
    """What graytools.compare_trees refuses, refused before any shard runs
    or raised from the shard that met it; shards that are not one run's
    refused by the merge, as --merge refuses them."""
    with pytest.raises(graytools.Error, match="Not a folder") as raised:
        gd.compare_trees(tmp_path, tmp_path / "nowhere", shards=2)
    assert raised.value.kind == "open"
    for bad in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="shards"):
            gd.compare_trees(tmp_path, tmp_path, shards=bad)
    with pytest.raises(ValueError, match="radius"):
        gd.compare_trees(tmp_path, tmp_path, radius=99)
    e, a = make_trees(tmp_path, numpy.random.default_rng(2))
    arguments = graytools._tree_arguments(e, a)
    lines = [graytools._core.compare_trees(*arguments, k, 3)[0] for k in (1, 2, 3)]
    other = graytools._core.compare_trees(*graytools._tree_arguments(e, a, tolerance=1), 2, 3)[0]
    merged, kind, _ = graytools._core.merge_trees(lines[::-1])
    assert kind == "none" and graytools._tree_result(merged, kind, "") == graytools.compare_trees(e, a)
    for shards in (lines[:2], [lines[0], lines[0], lines[2]], [lines[0], other, lines[2]],
                   [lines[0], b"{}\n", lines[2]]):
        merged, kind, message = graytools._core.merge_trees(shards)
        assert merged is None and kind != "none" and "shard" in message.lower(), (kind, message)
        assert "/proc" not in message, message


def test_threads_scale(capsys):
    """The chunks compared on 1 and 4 threads at once: the GIL is released
    while graytools.compare runs. The times are printed, not judged."""
    rng = numpy.random.default_rng(8)
    e = rng.integers(0, 256, size=(2048, 2048)).astype(numpy.uint8)
    a = e.copy()
    a[rng.random(e.shape) < 0.001] ^= 1
    de, dA = da.from_array(e, chunks=512), da.from_array(a, chunks=512)
    times = {}
    for workers in (1, 4):
        with dask.config.set(scheduler="threads", num_workers=workers):
            start = time.perf_counter()
            got = gd.compare(de, dA, radius=1, ssim="uniform")
            times[workers] = time.perf_counter() - start
    assert got["differing"] == graytools.compare(e, a, radius=1)["differing"]
    with capsys.disabled():
        print(f"\ngraytools.dask.compare of 2048x2048 in 16 chunks: {times[1]:.3f} s on 1 thread, "
              f"{times[4]:.3f} s on 4")


@pytest.mark.parametrize("which", [0, 1])
def test_the_readmes_example(tmp_path, which):
    """The README's Dask examples (a mosaic, a tree) print what the README
    says."""
    readme, blocks = readme_blocks()
    run_as_the_readme_says(tmp_path, readme, [b for b in blocks if "graytools.dask" in b][which])


@pytest.mark.parametrize("shape", [(0, 5), (3, 0), (2, 2), (5, 5), (1, 40), (40, 1), (12, 33)])
def test_images_smaller_than_the_windows(shape):
    """Images no larger than the windows, or empty, in chunks of one
    sample: no halo where one chunk spans an axis."""
    rng = numpy.random.default_rng(shape[0] * 100 + shape[1])
    e = rng.integers(0, 256, size=shape).astype(numpy.uint8)
    a = numpy.where(rng.random(shape) < 0.3, e ^ 1, e).astype(numpy.uint8)
    for options in ({"ssim": "gaussian"}, {"radius": 16, "mean_radius": 16, "min_cluster": 2},
                    {"ssim": "uniform", "min_ssim": 0.9, "regions": True}):
        wanted = graytools.compare(e, a, **options)
        for chunks in ((1, 1), (2, 7)):
            same(gd.compare(da.from_array(e, chunks=chunks), da.from_array(a, chunks=chunks),
                            **options), wanted)
