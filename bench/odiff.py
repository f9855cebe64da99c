"""odiff, npm's odiff-bin, for the benchmarks that time it as a peer."""

import os
import shutil
import subprocess


def odiff_binary(build):
    """The odiff binary from npm's odiff-bin, installed under build/, or None."""
    prefix = os.path.join(build, "bench-npm")
    if shutil.which("npm") is None:
        return None
    if not os.path.exists(os.path.join(prefix, "node_modules", "odiff-bin")):
        if subprocess.call(["npm", "install", "--prefix", prefix, "--no-audit", "--no-fund", "odiff-bin"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            return None
    found = subprocess.run(["node", "-e", "console.log(require('@odiff/linux-x64'))"],
                           cwd=prefix, capture_output=True, text=True)
    path = found.stdout.strip()
    return path if found.returncode == 0 and os.path.exists(path) else None
