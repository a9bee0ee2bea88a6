"""Building a 1,000,000 x 100 data matrix from NumPy arrays: dense float32, and
CSR at 10% density. Prints the build time and the peak memory the build adds,
both against the size of the input arrays, with XGBoost's DMatrix on the same
arrays as the peer when it is installed.

Each case runs in its own process so that its peak resident size is its own.
Usage: python bench/dmatrix_build.py [--rows N]
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np

from peak_memory import reset_peak, status_kib

COLS = 100
NNZ_PER_ROW = 10  # 10% dense


def make_inputs(layout, rows):
    rng = np.random.default_rng(7)
    if layout == "dense":
        data = rng.random((rows, COLS), dtype=np.float32)
        return data, data.nbytes
    indptr = np.arange(0, rows * NNZ_PER_ROW + 1, NNZ_PER_ROW, dtype=np.int64)
    # Ten distinct columns per row: j * 10 + a per-row offset.
    offsets = rng.integers(0, 10, size=rows, dtype=np.int64)
    indices = (np.arange(NNZ_PER_ROW, dtype=np.int64) * 10 + offsets[:, None]).reshape(-1)
    values = rng.random(rows * NNZ_PER_ROW, dtype=np.float32)
    return (indptr, indices, values), indptr.nbytes + indices.nbytes + values.nbytes


def builder(layout, lib, inputs, rows):
    if lib == "kelvara":
        from kelvara import _kelvara
        if layout == "dense":
            return lambda: _kelvara.DMatrix.dense(inputs, float("nan"), None)
        return lambda: _kelvara.DMatrix.csr(inputs, COLS, None)
    import xgboost
    if layout == "dense":
        return lambda: xgboost.DMatrix(inputs, missing=float("nan"), nthread=-1)
    import scipy.sparse
    indptr, indices, values = inputs
    matrix = scipy.sparse.csr_matrix((values, indices, indptr), shape=(rows, COLS))
    return lambda: xgboost.DMatrix(matrix, nthread=-1)


def run_case(layout, lib, rows):
    inputs, input_bytes = make_inputs(layout, rows)
    build = builder(layout, lib, inputs, rows)
    gc.collect()
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    m = build()
    seconds = [time.perf_counter() - start]
    peak = status_kib("VmHWM")
    del m
    for _ in range(2):
        gc.collect()
        start = time.perf_counter()
        m = build()
        seconds.append(time.perf_counter() - start)
        del m
    print(json.dumps({"seconds": min(seconds), "input_bytes": input_bytes,
                      "extra_bytes": (peak - before) * 1024}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--case", nargs=2, metavar=("LAYOUT", "LIB"))
    args = parser.parse_args()
    if args.case:
        run_case(*args.case, args.rows)
        return
    try:
        import xgboost  # noqa: F401
        libs = ["kelvara", "xgboost"]
    except ImportError:
        libs = ["kelvara"]
    print(f"{args.rows} x {COLS} float32; CSR at {NNZ_PER_ROW} values per row; {os.cpu_count()} threads "
          f"(each library's default: all); peer/ours = peer time / kelvara time, above 1: kelvara is faster")
    print(f"{'layout':<7} {'library':<8} {'seconds':>8} {'input MB':>9} {'peak+ MB':>9} {'peak/input':>10}"
          f" {'peer/ours':>10}")
    for layout in ("dense", "csr"):
        results = {}
        for lib in libs:
            out = subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--case", layout, lib],
                                 capture_output=True, text=True, check=True)
            results[lib] = json.loads(out.stdout.strip().splitlines()[-1])
        for lib, r in results.items():
            ratio = ""
            if lib != "kelvara" and "kelvara" in results:
                ratio = f"{r['seconds'] / results['kelvara']['seconds']:.2f}x"
            print(f"{layout:<7} {lib:<8} {r['seconds']:>8.3f} {r['input_bytes'] / 2**20:>9.1f}"
                  f" {r['extra_bytes'] / 2**20:>9.1f} {r['extra_bytes'] / r['input_bytes']:>10.2f} {ratio:>10}")


if __name__ == "__main__":
    main()
