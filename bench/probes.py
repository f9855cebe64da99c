"""Builds the probes and peers written in C beside the bench scripts into
BUILD/bench-probes, for this machine (gcc -O3 -march=native): probe.c,
cmpprobe.c, treeprobe.c, dumpprobe.c and pngprobe.c, evict.c (run before
every timed command), and vipscmp.c where libvips-dev is installed (without
it, its rows are left out)."""

import os
import subprocess

BENCH = os.path.dirname(os.path.abspath(__file__))
# Each probe with the libraries it links.
PROBES = (("probe", []), ("dumpprobe", []), ("cmpprobe", []), ("treeprobe", []), ("pngprobe", ["-lpng"]),
          ("evict", []))


def build_probes(build):
    probes = os.path.join(build, "bench-probes")
    os.makedirs(probes, exist_ok=True)
    for name, libraries in PROBES:
        subprocess.run(["gcc", "-O3", "-march=native", "-pthread", "-o", os.path.join(probes, name),
                        os.path.join(BENCH, name + ".c")] + libraries, check=True)
    vips = subprocess.run(["pkg-config", "--cflags", "--libs", "vips"], capture_output=True, text=True)
    if vips.returncode == 0:
        subprocess.run(["gcc", "-O2", "-pthread", "-o", os.path.join(probes, "vipscmp"),
                        os.path.join(BENCH, "vipscmp.c")] + vips.stdout.split(), check=True)
    return probes
