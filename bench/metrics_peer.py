"""Per-call metric cost against XGBoost on 10^6 predictions (run by hand).

Runs the C++ bench `metrics` (build with -DKELVARA_BENCH=ON; pass its path as the
first argument, default build/bench/metrics) and times XGBoost's evaluation of the
same metrics on the same sizes: auc over one label column, ndcg@10 over 10^4 query
groups of 100 rows. XGBoost's Booster.eval also predicts (a model without trees:
one pass adding the base margins); its rmse time is printed as that baseline.
Prints kelvara ms, XGBoost ms and the ratio XGBoost / kelvara per metric and
thread count.
"""

import os
import subprocess
import sys
import time

import numpy as np
import xgboost as xgb

N = 1_000_000
GROUP = 100
RUNS = 10


def best_ms(fn):
    best = float("inf")
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def ours(path):
    out = subprocess.run([path], check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        name, threads, ms = line.split()
        times[(name, int(threads))] = float(ms)
    return times


def peer(threads):
    rng = np.random.default_rng(7)
    preds = rng.random(N, dtype=np.float32)
    binary = (preds + rng.random(N, dtype=np.float32) > 1).astype(np.float32)
    graded = rng.integers(0, 5, N).astype(np.float32)
    x = np.zeros((N, 1), dtype=np.float32)
    times = {}
    for name, label, groups in (("auc", binary, None), ("ndcg@10", graded, np.full(N // GROUP, GROUP))):
        d = xgb.DMatrix(x, label=label, base_margin=preds, nthread=threads)
        if groups is not None:
            d.set_group(groups)
        params = {"nthread": threads, "eval_metric": [name], "base_score": 0.0}
        booster = xgb.train(params, d, num_boost_round=0)
        times[name] = best_ms(lambda: booster.eval(d))
        baseline = xgb.train({**params, "eval_metric": ["rmse"]}, d, num_boost_round=0)
        times[name + " (rmse baseline)"] = best_ms(lambda: baseline.eval(d))
    return times


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "metrics")
    mine = ours(path)
    for threads in sorted({t for _, t in mine}):
        theirs = peer(threads)
        for name in ("auc", "ndcg@10"):
            a, b = mine[(name, threads)], theirs[name]
            print(
                f"{name:8s} threads {threads}: kelvara {a:8.2f} ms  xgboost {b:8.2f} ms "
                f"(rmse baseline {theirs[name + ' (rmse baseline)']:.2f} ms)  ratio {b / a:5.2f}x"
            )


if __name__ == "__main__":
    main()
