"""Batch prediction and SHAP contributions against XGBoost on the same model
(run by hand; needs the `xgboost` package, installed as a peer only).

The real XGBoost trains two regression models on synthetic data of 28 features:
the prediction model (500 trees of depth 8, as bench/predict_forest.cpp) and the
contribution model (100 trees of depth 6, as bench/shap.cpp). Each is saved as
XGBoost JSON and loaded here from that document, so both libraries predict with
the same trees; the script checks that they agree before timing anything.

Timed, end to end from a C-contiguous float32 NumPy array (each library builds
whatever it needs from it):
- batch prediction of 1,000,000 rows: kelvara's DMatrix.dense + predict "value"
  against XGBoost's inplace_predict;
- the same over 200 batches of 1,000 rows each, where a batch is too small for
  a 256-row chunk per thread;
- contributions of 10,000 rows: kelvara's DMatrix.dense + predict "contribs"
  against XGBoost's DMatrix + predict(pred_contribs=True).

Each thread count runs in its own process, pinned to that many CPUs (kelvara's
task pool sizes itself from the process's CPU set; XGBoost gets nthread). Prints
the best of several runs and the ratio XGBoost time / kelvara time (above 1:
kelvara is faster).

Usage: python bench/predict_peer.py [--threads 1 8] [--rows 1000000]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

FEATURES = 28
TRAIN_ROWS = 100_000
CONTRIB_ROWS = 10_000
BATCH_ROWS = 1_000
BATCHES = 200
RUNS = 5
MODELS = {
    # name: (rounds, max_depth)
    "predict": (500, 8),
    "contribs": (100, 6),
}


def synthetic(rows, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, FEATURES), dtype=np.float32)
    X[rng.random((rows, FEATURES)) < 0.05] = np.nan  # some missing cells take the default directions
    return X


def target(X):
    Z = np.nan_to_num(X)
    return (np.sin(Z[:, 0]) + Z[:, 1] * Z[:, 2] + np.abs(Z[:, 3]) + 0.1 * Z[:, 4:].sum(axis=1)).astype(np.float32)


def train(workdir):
    import xgboost as xgb

    X = synthetic(TRAIN_ROWS, 1)
    d = xgb.DMatrix(X, label=target(X))
    for name, (rounds, depth) in MODELS.items():
        params = {"objective": "reg:squarederror", "tree_method": "hist", "max_depth": depth, "eta": 0.1,
                  "nthread": os.cpu_count()}
        booster = xgb.train(params, d, num_boost_round=rounds)
        booster.save_model(os.path.join(workdir, name + ".json"))


def best_seconds(fn):
    best = float("inf")
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def load_ours(path):
    from kelvara import _kelvara

    with open(path, "rb") as f:
        return _kelvara.Booster.load(f.read(), "xgboost-json")


def child(workdir, threads, rows):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    threads = len(os.sched_getaffinity(0))  # fewer on a smaller machine
    import xgboost as xgb
    from kelvara import _kelvara

    def dense(X):
        return _kelvara.DMatrix.dense(X, float("nan"), None)

    results = {"threads": threads}
    # Batch prediction.
    theirs = xgb.Booster(model_file=os.path.join(workdir, "predict.json"))
    theirs.set_param({"nthread": threads})
    ours = load_ours(os.path.join(workdir, "predict.json"))
    X = synthetic(rows, 2)
    agree = np.max(np.abs(ours.predict(dense(X), "value") - theirs.inplace_predict(X)))
    results["predict"] = {
        "max_abs_diff": float(agree),
        "ours": best_seconds(lambda: ours.predict(dense(X), "value")),
        "theirs": best_seconds(lambda: theirs.inplace_predict(X)),
    }
    batches = [X[i * BATCH_ROWS:(i + 1) * BATCH_ROWS] for i in range(BATCHES)]
    results["batches"] = {
        "max_abs_diff": float(np.max(np.abs(ours.predict(dense(batches[0]), "value")
                                            - theirs.inplace_predict(batches[0])))),
        "ours": best_seconds(lambda: [ours.predict(dense(b), "value") for b in batches]),
        "theirs": best_seconds(lambda: [theirs.inplace_predict(b) for b in batches]),
    }
    # Contributions.
    theirs = xgb.Booster(model_file=os.path.join(workdir, "contribs.json"))
    theirs.set_param({"nthread": threads})
    ours = load_ours(os.path.join(workdir, "contribs.json"))
    X = synthetic(CONTRIB_ROWS, 3)
    peer = lambda: theirs.predict(xgb.DMatrix(X, nthread=threads), pred_contribs=True)
    agree = np.max(np.abs(ours.predict(dense(X), "contribs") - peer()))
    results["contribs"] = {
        "max_abs_diff": float(agree),
        "ours": best_seconds(lambda: ours.predict(dense(X), "contribs")),
        "theirs": best_seconds(peer),
    }
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), args.rows)
        return
    with tempfile.TemporaryDirectory() as workdir:
        train(workdir)
        for threads in args.threads:
            out = subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--child", workdir,
                                  str(threads)], check=True, capture_output=True, text=True).stdout
            results = json.loads(out.strip().splitlines()[-1])
            threads = results["threads"]
            for name, what in (("predict", f"batch prediction, {args.rows} rows"),
                               ("batches", f"{BATCHES} batches of {BATCH_ROWS} rows"),
                               ("contribs", f"contributions, {CONTRIB_ROWS} rows")):
                r = results[name]
                print(f"{what:36s} threads {threads}: kelvara {r['ours'] * 1e3:9.1f} ms  "
                      f"xgboost {r['theirs'] * 1e3:9.1f} ms  ratio {r['theirs'] / r['ours']:5.2f}x  "
                      f"(max |diff| {r['max_abs_diff']:.2e})")


if __name__ == "__main__":
    main()
