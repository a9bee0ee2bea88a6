"""Boulevard inference: fit and standard errors by solver and size, and the
dense factorisation against NumPy's.

Builds bench/boulevard.cpp under build/bench on first use and runs every case
in its own process at 1 and 8 threads. For each thread count:

- the ridge system K + sigma I of a 100-tree, depth-6 Boulevard model over
  8,192 rows, factored by `cholesky_in_place` (timed alone) and, from the same
  matrix saved as .npy, by `numpy.linalg.cholesky` with its BLAS limited to the
  same threads; best of three each, printed as numpy time / our time;
- `BoulevardInference::fit` and the standard errors of 1,000 rows, exact at
  1,024 to 8,192 rows and Nystrom (256 landmarks) at 8,192 to 131,072 rows,
  best of three, with the peak resident memory of the inference;
- the Nystrom fit time's growth against linear in the rows (target: at most
  1.3x linear from 8,192 to 131,072 rows).

    .venv/bin/python bench/boulevard.py [--threads 1 8] [--quick]
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
BINARY = BUILD / "boulevard"

NUMPY_SCRIPT = r"""
import sys, time
import numpy as np
a = np.load(sys.argv[1])
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    np.linalg.cholesky(a)
    best = min(best, time.perf_counter() - t)
print(f"result cholesky={best:.6f} version={np.__version__}")
"""


def build_binary() -> None:
    cmake = ROOT / ".venv" / "bin" / "cmake"
    cmake = str(cmake) if cmake.exists() else "cmake"
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKELVARA_BENCH=ON", "-DKELVARA_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(BUILD), "--target", "boulevard"], check=True, stdout=subprocess.DEVNULL)


def parse(out: str) -> dict[str, str]:
    line = next(l for l in out.splitlines() if l.startswith("result "))
    return dict(re.findall(r"(\w+)=(\S+)", line))


def run(args: list[str], env: dict[str, str] | None = None) -> dict[str, str]:
    out = subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout
    return parse(out)


def blas_env(threads: int) -> dict[str, str]:
    env = dict(os.environ)
    for key in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[key] = str(threads)
    return env


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--quick", action="store_true", help="the factorisation and the smallest sizes only")
    args = ap.parse_args()
    build_binary()
    exact_rows = [1024, 2048, 4096, 8192]
    nystrom_rows = [8192, 16384, 32768, 65536, 131072]
    if args.quick:
        exact_rows, nystrom_rows = exact_rows[:2], nystrom_rows[:2]

    for threads in args.threads:
        print(f"== {threads} thread{'s' if threads > 1 else ''}")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "ridge.npy")
            ours = run([str(BINARY), "cholesky", "8192", str(threads), path])
            peer = run([sys.executable, "-c", NUMPY_SCRIPT, path], env=blas_env(threads))
        mine, theirs = float(ours["cholesky"]), float(peer["cholesky"])
        print(f"cholesky 8192 x 8192: kelvara {mine:.3f} s, numpy {peer['version']} {theirs:.3f} s; "
              f"numpy / kelvara = {theirs / mine:.2f} ({threads} threads; target >= 0.33)")

        print(f"{'solver':8} {'rows':>7} {'fit s':>8} {'se s':>8} {'peak MiB':>9} {'above MiB':>9}")
        nystrom_fit = {}
        for solver, sizes in (("exact", exact_rows), ("nystrom", nystrom_rows)):
            for rows in sizes:
                r = run([str(BINARY), "fit", solver, str(rows), str(threads)])
                print(f"{solver:8} {rows:7d} {float(r['fit']):8.3f} {float(r['se']):8.3f} "
                      f"{float(r['peak_mib']):9.0f} {float(r['above_mib']):9.0f}")
                if solver == "nystrom":
                    nystrom_fit[rows] = float(r["fit"])
        first = min(nystrom_fit)
        for rows, seconds in sorted(nystrom_fit.items()):
            if rows == first:
                continue
            growth = (seconds / nystrom_fit[first]) / (rows / first)
            print(f"nystrom fit {first} -> {rows} rows: {growth:.2f}x linear (target <= 1.3)")
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
