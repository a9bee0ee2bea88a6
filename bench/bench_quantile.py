"""Histogram cuts and the binned index against XGBoost's QuantileDMatrix.

Draws each matrix once with a fixed seed, hands the same float32 bytes to the
C++ benchmark (bench/bench_quantile.cpp, built here on first use under
build/bench) and, when the xgboost package is installed, times building an
xgboost.QuantileDMatrix with the same max_bin and threads in a separate process,
so that each side's peak memory is its own.

    .venv/bin/python bench/bench_quantile.py [--threads N] [--max-bin B] [--repeats R]
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
BINARY = BUILD / "bench_quantile"
SHAPES = [(1_000_000, 28), (100_000, 2_000)]
SEED = 2024

XGB_SCRIPT = r"""
import resource, sys, time
import numpy as np
import xgboost as xgb
path, rows, cols, max_bin, threads, repeats = sys.argv[1:]
rows, cols, max_bin, threads, repeats = int(rows), int(cols), int(max_bin), int(threads), int(repeats)
X = np.fromfile(path, dtype=np.float32).reshape(rows, cols)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
best = float("inf")
for _ in range(repeats):
    t = time.perf_counter()
    d = xgb.QuantileDMatrix(X, max_bin=max_bin, nthread=threads)
    best = min(best, time.perf_counter() - t)
    del d
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"result total={best:.6f} peak_mib={peak:.1f} above={peak - before:.1f} version={xgb.__version__}")
"""


def build_binary() -> None:
    cmake = ROOT / ".venv" / "bin" / "cmake"
    cmake = str(cmake) if cmake.exists() else "cmake"
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKELVARA_BENCH=ON", "-DKELVARA_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(BUILD), "--target", "bench_quantile"], check=True,
                   stdout=subprocess.DEVNULL)


def parse(out: str) -> dict[str, str]:
    line = next(l for l in out.splitlines() if l.startswith("result "))
    return dict(re.findall(r"(\w+)=(\S+)", line))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--max-bin", type=int, default=256)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    build_binary()
    try:
        import xgboost  # noqa: F401
        have_xgb = True
    except ImportError:
        have_xgb = False
        print("xgboost is not installed: timing kelvara only")

    for rows, cols in SHAPES:
        x = np.random.default_rng(SEED).standard_normal((rows, cols), dtype=np.float32)
        with tempfile.NamedTemporaryFile(suffix=".f32", delete=False) as f:
            path = f.name
        try:
            x.tofile(path)
            del x
            ours = subprocess.run([str(BINARY), str(rows), str(cols), str(args.max_bin), str(args.threads),
                                   str(args.repeats), path], check=True, capture_output=True, text=True).stdout
            print(ours.rstrip())
            mine = parse(ours)
            if have_xgb:
                theirs = subprocess.run([sys.executable, "-c", XGB_SCRIPT, path, str(rows), str(cols),
                                         str(args.max_bin), str(args.threads), str(args.repeats)],
                                        check=True, capture_output=True, text=True).stdout
                peer = parse(theirs)
                ratio = float(peer["total"]) / float(mine["total"])
                print(f"xgboost {peer['version']} QuantileDMatrix {rows}x{cols}: {float(peer['total']):.3f} s, "
                      f"peak RSS {float(peer['peak_mib']):.0f} MiB ({float(peer['above']):.0f} MiB above the data)")
                print(f"ratio xgboost / kelvara time: {ratio:.2f}x "
                      f"({'kelvara faster' if ratio > 1 else 'xgboost faster'}); peak RSS "
                      f"{float(mine['peak_mib']):.0f} vs {float(peer['peak_mib']):.0f} MiB")
            print()
        finally:
            os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
