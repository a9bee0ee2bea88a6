"""Explainable boosting machines against the `interpret` package (run by hand).

The peer, `interpret`'s ExplainableBoostingRegressor, is run as a black box
from an environment of its own (it pins its own NumPy and scikit-learn):

    python3 -m venv .venv-peer && .venv-peer/bin/pip install "interpret-core[required,ebm]"

Both fit 100,000 rows x 20 features (two of them categorical, a target of
smooth main effects and three pair interactions, see `synthetic`) with 8
outer bags of 85 % of the rows, learning rate 0.01, 1,000 rounds, 10 pairs and
trees of three or four leaves (ours depth 2; the peer `max_leaves=3`), and
are scored on 20,000 held-out rows. Per thread count, each side in its own
process pinned to that many CPUs, side by side in one run:

- fit time of both and peer time / our time (above 1: kelvara is faster);
- our main stage, FAST pair ranking and pair stage (from the per-round hook:
  the pair stage's first round also holds FAST, so FAST is that gap less an
  average pair round);
- FAST alone over 50 features (1,225 pairs) and 100,000 rows (an EBM of no
  rounds with 10 pairs, less the same without pairs);
- peak resident memory of each fit (above the data loaded) and held-out RMSE
  of both, ours / peer (at most 1.01 is the target).

Usage: .venv/bin/python bench/ebm.py [--threads 1 8] [--peer-python .venv-peer/bin/python]

`--set synthetic` fits instead the additive regression of `additive` (50,000
x 20 from seed 51, the first 40,000 rows to train, the rest held out): twelve
main effects of varied form, two pure pair interactions of size 1.5 (features
12 x 13 and 14 x 15, no main effect), four noise features, noise sd 0.5. Both
sides use 8 outer bags, 10 pairs and 15 % of each bag held out to stop after
100 rounds without gain (ours: `ebm_bag_fraction` 0.85, loss-guided trees of
three leaves, 1,024 bins, eta 0.04, `min_child_weight` 4, up to 50,000
rounds; the peer at its defaults otherwise). It prints, per thread count,
both fit times, peer time / our time and both held-out RMSEs, then each side's
speed-up from the first thread count to the others.

`--set synthetic --ours-only --rows N --rounds R` fits ours alone on the
first N rows for at most R rounds (nothing held out) and prints the fit time
and the SHA-256 of the saved model: the check that a change keeps the model,
and a small run to profile (e.g. under `valgrind --tool=callgrind`).
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
ROWS = 100_000
TEST_ROWS = 20_000
FEATURES = 20
CATEGORICAL = (18, 19)  # 12 and 40 categories
ROUNDS = 1000
BAGS = 8
PAIRS = 10


def synthetic(rows, seed, features=FEATURES):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features)).astype(np.float32)
    x[:, CATEGORICAL[0]] = rng.integers(0, 12, rows)
    x[:, CATEGORICAL[1]] = rng.integers(0, 40, rows)
    effects = np.random.default_rng(99).normal(size=40)
    y = (np.sin(x[:, 0]) + 0.5 * x[:, 1] ** 2 + np.abs(x[:, 2]) + 0.3 * x[:, 3] + np.tanh(2 * x[:, 4])
         + effects[x[:, CATEGORICAL[1]].astype(int)] + 0.5 * (x[:, CATEGORICAL[0]] % 3)
         + 0.8 * x[:, 5] * x[:, 6] + 0.6 * np.sin(x[:, 7]) * x[:, 8] + 0.4 * (x[:, CATEGORICAL[0]] == 2) * x[:, 9]
         + 0.5 * rng.standard_normal(rows))
    return x, y.astype(np.float32)


def peak_mb(before_kb):
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before_kb) / 1024.0


def ours(threads):
    from kelvara import _kelvara

    x, y = synthetic(ROWS, 1)
    x_test, y_test = synthetic(TEST_ROWS, 2)
    train = _kelvara.DMatrix.dense(x, float("nan"), {"label": y, "categorical": list(CATEGORICAL)})
    test = _kelvara.DMatrix.dense(x_test, float("nan"), {"categorical": list(CATEGORICAL)})
    params = _kelvara.Params({"booster": "ebm", "max_depth": 2, "eta": 0.01, "ebm_outer_bags": BAGS,
                              "ebm_bag_fraction": 0.85, "ebm_interactions": PAIRS, "nthread": threads, "seed": 1})
    stamps = []

    def on_round(iteration, scores):
        stamps.append(time.perf_counter())
        return False

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    booster, _ = _kelvara.train({"params": params, "dtrain": train, "num_boost_round": ROUNDS, "on_round": on_round})
    fit = time.perf_counter() - t0
    memory = peak_mb(before)
    rmse = float(np.sqrt(np.mean((booster.predict(test, "value") - y_test) ** 2)))
    main = stamps[ROUNDS - 1] - t0
    pair_round = (stamps[-1] - stamps[ROUNDS]) / (ROUNDS - 1)
    fast = stamps[ROUNDS] - stamps[ROUNDS - 1] - pair_round
    pair_stage = stamps[-1] - stamps[ROUNDS - 1] - fast

    # FAST alone: 50 features, no rounds, with and without pairs.
    wide, wide_y = synthetic(ROWS, 3, features=50)
    wide_train = _kelvara.DMatrix.dense(wide, float("nan"), {"label": wide_y, "categorical": list(CATEGORICAL)})
    times = []
    for pairs in (0, PAIRS):
        p = _kelvara.Params({"booster": "ebm", "ebm_interactions": pairs, "nthread": threads})
        best = float("inf")
        for _ in range(3):
            t = time.perf_counter()
            _kelvara.train({"params": p, "dtrain": wide_train, "num_boost_round": 0})
            best = min(best, time.perf_counter() - t)
        times.append(best)
    return {"fit": fit, "main": main, "fast": fast, "pairs": pair_stage, "fast50": times[1] - times[0],
            "memory": memory, "rmse": rmse}


def peer(threads):
    from interpret.glassbox import ExplainableBoostingRegressor

    x, y = synthetic(ROWS, 1)
    x_test, y_test = synthetic(TEST_ROWS, 2)
    types = ["nominal" if f in CATEGORICAL else "continuous" for f in range(FEATURES)]
    model = ExplainableBoostingRegressor(
        feature_types=types, outer_bags=BAGS, inner_bags=0, validation_size=0.15, learning_rate=0.01,
        max_rounds=ROUNDS, early_stopping_rounds=0, greedy_ratio=0, smoothing_rounds=0,
        interaction_smoothing_rounds=0, interactions=PAIRS, max_bins=256, max_leaves=3, min_samples_leaf=4,
        n_jobs=threads, random_state=1)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    model.fit(x, y)
    fit = time.perf_counter() - t0
    memory = peak_mb(before)
    rmse = float(np.sqrt(np.mean((model.predict(x_test) - y_test) ** 2)))
    return {"fit": fit, "memory": memory, "rmse": rmse}


# The synthetic set (`--set synthetic`): twelve main effects, two pure pair
# interactions and noise over 20 standard normal features.
ADDITIVE_SEED = 51
ADDITIVE_ROWS = 50_000
ADDITIVE_TRAIN = 40_000
ADDITIVE_FEATURES = 20


def additive(rows=ADDITIVE_ROWS, seed=ADDITIVE_SEED):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, ADDITIVE_FEATURES))
    main = (np.sin(2 * x[:, 0]) + 0.5 * x[:, 1] ** 2 + np.abs(x[:, 2]) + 0.7 * x[:, 3] + np.tanh(2 * x[:, 4])
            + (x[:, 5] > 0.5) + np.exp(-x[:, 6] ** 2) + np.cos(x[:, 7]) + 0.1 * np.clip(x[:, 8], -2, 2) ** 3
            + np.log1p(np.abs(x[:, 9])) + np.sign(x[:, 10]) * np.sqrt(np.abs(x[:, 10])) + np.maximum(x[:, 11], 0))
    pairs = 1.5 * x[:, 12] * x[:, 13] + 1.5 * x[:, 14] * x[:, 15]
    y = main + pairs + 0.5 * rng.standard_normal(rows)
    return x.astype(np.float32), y.astype(np.float32)


ADDITIVE_OURS = {"booster": "ebm", "ebm_outer_bags": 8, "ebm_interactions": 10, "ebm_bag_fraction": 0.85,
                 "ebm_early_stopping_rounds": 100, "grow_policy": "lossguide", "max_leaves": 3, "max_bin": 1024,
                 "eta": 0.04, "min_child_weight": 4, "seed": 1}
ADDITIVE_ROUNDS = 50_000


def ours_additive(threads, rows=None, rounds=ADDITIVE_ROUNDS):
    from kelvara import _kelvara

    x, y = additive()
    train_rows = ADDITIVE_TRAIN if rows is None else rows
    train = _kelvara.DMatrix.dense(x[:train_rows], float("nan"), {"label": y[:train_rows]})
    test = _kelvara.DMatrix.dense(x[ADDITIVE_TRAIN:], float("nan"), {})
    params = _kelvara.Params(dict(ADDITIVE_OURS, nthread=threads))
    t0 = time.perf_counter()
    booster, _ = _kelvara.train({"params": params, "dtrain": train, "num_boost_round": rounds})
    fit = time.perf_counter() - t0
    rmse = float(np.sqrt(np.mean((booster.predict(test, "value") - y[ADDITIVE_TRAIN:]) ** 2)))
    digest = hashlib.sha256(bytes(booster.save("json"))).hexdigest()
    return {"fit": fit, "rmse": rmse, "trees": booster.num_trees, "model": digest}


def peer_additive(threads):
    from interpret.glassbox import ExplainableBoostingRegressor

    x, y = additive()
    model = ExplainableBoostingRegressor(outer_bags=8, interactions=10, validation_size=0.15,
                                         early_stopping_rounds=100, n_jobs=threads, random_state=1)
    t0 = time.perf_counter()
    model.fit(x[:ADDITIVE_TRAIN], y[:ADDITIVE_TRAIN])
    fit = time.perf_counter() - t0
    rmse = float(np.sqrt(np.mean((model.predict(x[ADDITIVE_TRAIN:]) - y[ADDITIVE_TRAIN:]) ** 2)))
    return {"fit": fit, "rmse": rmse}


def run_child(python, side, threads, data_set="mixed", extra=()):
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(threads)
    env["PYTHONPATH"] = str(ROOT / "bench")
    out = subprocess.run([python, __file__, "--child", side, "--child-threads", str(threads), "--set", data_set,
                          *extra], env=env, text=True, stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main_additive(args):
    if args.ours_only:
        extra = []
        if args.rows is not None:
            extra += ["--rows", str(args.rows)]
        if args.rounds is not None:
            extra += ["--rounds", str(args.rounds)]
        for threads in args.threads:
            o = run_child(sys.executable, "ours", threads, "synthetic", extra)
            print(f"threads {threads}: fit {o['fit']:.2f}s, {o['trees']} trees, held-out RMSE {o['rmse']:.6f}, "
                  f"model sha256 {o['model']}", flush=True)
        return
    print(f"EBM regression {ADDITIVE_ROWS} x {ADDITIVE_FEATURES} (seed {ADDITIVE_SEED}), {ADDITIVE_TRAIN} rows to train,"
          " the rest held out; 8 bags, 10 pairs, 15 % held out to stop after 100 rounds")
    print("threads | fit ours | fit peer | peer/ours | trees ours | RMSE ours | RMSE peer")
    fits = []
    for threads in args.threads:
        o = run_child(sys.executable, "ours", threads, "synthetic")
        p = run_child(args.peer_python, "peer", threads, "synthetic")
        fits.append((threads, o["fit"], p["fit"]))
        print(f"{threads:7d} | {o['fit']:7.2f}s | {p['fit']:7.2f}s | {p['fit'] / o['fit']:9.2f} | {o['trees']:10d} |"
              f" {o['rmse']:9.4f} | {p['rmse']:9.4f}", flush=True)
    base_threads, base_ours, base_peer = fits[0]
    for threads, ours_fit, peer_fit in fits[1:]:
        print(f"speed-up {base_threads} -> {threads} threads: ours {base_ours / ours_fit:.2f}x,"
              f" peer {base_peer / peer_fit:.2f}x", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--set", choices=["mixed", "synthetic"], default="mixed",
                        help="mixed: the 100,000-row set with categorical features; synthetic: the additive regression")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--peer-python", default=str(ROOT / ".venv-peer" / "bin" / "python"))
    parser.add_argument("--ours-only", action="store_true", help="synthetic: fit ours alone and print its model hash")
    parser.add_argument("--rows", type=int, help="synthetic, ours alone: train on the first ROWS rows")
    parser.add_argument("--rounds", type=int, help="synthetic, ours alone: at most ROUNDS rounds")
    parser.add_argument("--child", choices=["ours", "peer"])
    parser.add_argument("--child-threads", type=int)
    args = parser.parse_args()
    if args.child:
        os.sched_setaffinity(0, range(args.child_threads))
        if args.set == "synthetic":
            if args.child == "ours":
                result = ours_additive(args.child_threads, args.rows, args.rounds or ADDITIVE_ROUNDS)
            else:
                result = peer_additive(args.child_threads)
        else:
            result = (ours if args.child == "ours" else peer)(args.child_threads)
        print(json.dumps(result), flush=True)
        return
    if args.set == "synthetic":
        return main_additive(args)
    print(f"EBM regression, {ROWS} x {FEATURES} ({len(CATEGORICAL)} categorical), {BAGS} bags of 85 %, eta 0.01, "
          f"{ROUNDS} rounds, {PAIRS} pairs; held-out {TEST_ROWS} rows; FAST over 50 features x {ROWS} rows")
    print("threads | fit ours | fit peer | peer/ours | main | FAST | pairs | FAST 50 | MB ours | MB peer"
          " | RMSE ours | RMSE peer | ours/peer")
    for threads in args.threads:
        o = run_child(sys.executable, "ours", threads)
        p = run_child(args.peer_python, "peer", threads)
        print(f"{threads:7d} | {o['fit']:7.2f}s | {p['fit']:7.2f}s | {p['fit'] / o['fit']:9.2f} | {o['main']:5.2f}s |"
              f" {o['fast']:5.2f}s | {o['pairs']:5.2f}s | {o['fast50']:6.2f}s | {o['memory']:7.0f} |"
              f" {p['memory']:7.0f} | {o['rmse']:9.4f} | {p['rmse']:9.4f} | {o['rmse'] / p['rmse']:9.4f}", flush=True)


if __name__ == "__main__":
    main()
