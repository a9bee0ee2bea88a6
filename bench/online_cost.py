"""What the approximate online mode costs up front, against a plain train.

200,000 rows (`--rows`) x 10 dense features (seed 57), reg:squarederror, hist over 256
bins. For each set-up (50 rounds at depth 6, 100 rounds at depth 4) and each
thread count, best of `--repeat` runs of:

- `train`: a plain `_kelvara.train` of the rounds;
- `online train`: `OnlineModel.train` in the approximate mode (tolerance 0.5),
  which trains and builds the update cache;
- `from_model`: `OnlineModel.from_model` in the approximate mode over the
  model the plain train gave (the cache build alone);

printed with each online time over the plain train's (the factor the README
quotes).

    .venv/bin/python bench/online_cost.py [--threads 1 8] [--repeat 3] [--rows 200000]
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from kelvara import _kelvara

COLS = 10
SETUPS = [(50, 6), (100, 4)]  # (rounds, max_depth)
TOLERANCE = 0.5


def data(rows: int) -> _kelvara.DMatrix:
    rng = np.random.default_rng(57)
    x = rng.normal(size=(rows, COLS)).astype(np.float32)
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] - 0.5 * x[:, 3] + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return _kelvara.DMatrix.dense(x, float("nan"), {"label": y})


def best_of(repeat: int, run) -> tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rows", type=int, default=200_000)
    args = ap.parse_args()
    d = data(args.rows)
    mode = _kelvara.OnlineParams.approximate(TOLERANCE)
    print("load average (1, 5, 15 min): %.2f %.2f %.2f" % os.getloadavg())
    print(f"{args.rows:,} x {COLS}, reg:squarederror, hist, tolerance {TOLERANCE}, best of {args.repeat}")
    print(f"{'rounds':>6} {'depth':>5} {'threads':>7} {'train s':>8} {'online train s':>15} {'ratio':>6} "
          f"{'from_model s':>13} {'ratio':>6}")
    for rounds, depth in SETUPS:
        for threads in args.threads:
            params = _kelvara.Params({"objective": "reg:squarederror", "tree_method": "hist", "max_depth": depth,
                                      "eta": 0.1, "nthread": threads, "seed": 0})
            plain, (booster, _) = best_of(
                args.repeat, lambda: _kelvara.train({"params": params, "dtrain": d, "num_boost_round": rounds}))
            online, _ = best_of(args.repeat, lambda: _kelvara.OnlineModel.train(params, d, rounds, mode))
            resumed, _ = best_of(args.repeat, lambda: _kelvara.OnlineModel.from_model(booster, params, d, mode))
            print(f"{rounds:>6} {depth:>5} {threads:>7} {plain:>8.3f} {online:>15.3f} {online / plain:>6.2f} "
                  f"{resumed:>13.3f} {resumed / plain:>6.2f}")
    print("load average (1, 5, 15 min): %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
