"""Conditional diffusion against the treeffuser package (run by hand; needs
`treeffuser`, installed as a peer only and run as a black box, in a virtual
environment of its own: it pins NumPy below 2.0 and pulls in torch, so
install `torch==2.13.0` first; see the README).

Both fit p(y | x) on the same 10,000 rows x 8 features (a heteroscedastic,
skewed target; see `synthetic`), kelvara with its "treeffuser" preset and
treeffuser with its defaults, and draw 100 samples for each of 1,000 held-out
rows. Printed per thread count: fit time and sampling time of both with the
ratio peer time / kelvara time (above 1: kelvara is faster), and the held-out
CRPS of both draws (the same ensemble estimator for both) with the ratio
kelvara CRPS / peer CRPS (below 1: kelvara's draws score better).

Each thread count runs in its own process pinned to that many CPUs (kelvara's
task pool sizes itself from the CPU set; the peer's OpenMP and torch threads
are capped by the usual environment variables).

`--scaling` times kelvara alone: sampling 500 rows x 200 draws of the same
fit at each thread count (best of two calls, each count in its own pinned
process), the speed-up from the first count to the others, and a hash of
the draws, which must be the same at every count.

Usage: python bench/diffusion_peer.py [--threads 1 8] [--scaling]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ROWS = 10_000
TEST_ROWS = 1_000
FEATURES = 8
DRAWS = 100


def synthetic(rows, seed):
    """y = sin(x0) + x1 x2 + (0.3 + 0.5 |x3|) e, e a mixture of two normals."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, FEATURES)).astype(np.float32)
    shifted = rng.random(rows) < 0.3
    e = np.where(shifted, 1.5 + 0.5 * rng.standard_normal(rows), rng.standard_normal(rows))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + (0.3 + 0.5 * np.abs(x[:, 3])) * e
    return x, y.astype(np.float32)


def ours(x, y, x_test, y_test):
    from kelvara import _kelvara

    request = _kelvara.DiffusionParams.preset("treeffuser")
    request["training"] = _kelvara.Params(request["training"])
    params = _kelvara.DiffusionParams(request)
    train = _kelvara.DMatrix.dense(x, float("nan"), {"label": y})
    test = _kelvara.DMatrix.dense(x_test, float("nan"), None)
    t0 = time.perf_counter()
    model = _kelvara.DiffusionModel.fit(params, train)
    t1 = time.perf_counter()
    draws = model.sample(test, DRAWS, 0)
    t2 = time.perf_counter()
    crps = _kelvara.samples_crps(draws, y_test).mean()
    return t1 - t0, t2 - t1, float(crps)


def peer(x, y, x_test, y_test):
    from kelvara import _kelvara
    from treeffuser import Treeffuser

    model = Treeffuser()
    t0 = time.perf_counter()
    model.fit(x, y)
    t1 = time.perf_counter()
    draws = np.asarray(model.sample(x_test, n_samples=DRAWS))  # (samples, rows[, outputs])
    t2 = time.perf_counter()
    draws = np.ascontiguousarray(draws.reshape(DRAWS, TEST_ROWS, -1).transpose(1, 0, 2), dtype=np.float32)
    crps = _kelvara.samples_crps(draws, y_test).mean()
    return t1 - t0, t2 - t1, float(crps)


def child(threads):
    x, y = synthetic(ROWS, 1)
    x_test, y_test = synthetic(TEST_ROWS, 2)
    print(json.dumps({"ours": ours(x, y, x_test, y_test)}), flush=True)
    print(json.dumps({"peer": peer(x, y, x_test, y_test)}), flush=True)


SCALING_ROWS = 500
SCALING_DRAWS = 200


def scaling_child():
    import hashlib

    from kelvara import _kelvara

    x, y = synthetic(ROWS, 1)
    x_test, _ = synthetic(SCALING_ROWS, 2)
    request = _kelvara.DiffusionParams.preset("treeffuser")
    request["training"] = _kelvara.Params(request["training"])
    model = _kelvara.DiffusionModel.fit(_kelvara.DiffusionParams(request),
                                        _kelvara.DMatrix.dense(x, float("nan"), {"label": y}))
    test = _kelvara.DMatrix.dense(x_test, float("nan"), None)
    best = float("inf")
    for _ in range(2):
        t0 = time.perf_counter()
        draws = model.sample(test, SCALING_DRAWS, 0)
        best = min(best, time.perf_counter() - t0)
    digest = hashlib.sha256(np.ascontiguousarray(draws).tobytes()).hexdigest()[:16]
    print(json.dumps({"sample": best, "draws": digest}), flush=True)


def scaling(thread_counts):
    print(os.popen("uptime").read().strip())
    print(f"kelvara sampling {SCALING_ROWS} rows x {SCALING_DRAWS} draws, treeffuser preset fitted on {ROWS} x {FEATURES}")
    print("threads | sample s | speed-up | draws")
    first = None
    for threads in thread_counts:
        out = subprocess.run([sys.executable, __file__, "--child", str(threads), "--scaling"], check=True, text=True,
                             stdout=subprocess.PIPE).stdout
        r = json.loads(out.strip().splitlines()[-1])
        first = first or r["sample"]
        print(f"{threads:7d} | {r['sample']:7.2f}s | {first / r['sample']:7.2f}x | {r['draws']}", flush=True)
    print(os.popen("uptime").read().strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--child", type=int)
    parser.add_argument("--scaling", action="store_true", help="kelvara's sampling speed-up alone")
    args = parser.parse_args()
    if args.child is not None:
        os.sched_setaffinity(0, range(args.child))
        scaling_child() if args.scaling else child(args.child)
        return
    if args.scaling:
        scaling(args.threads)
        return
    print(f"treeffuser preset vs treeffuser defaults, {ROWS} x {FEATURES}; sampling {TEST_ROWS} rows x {DRAWS} draws")
    print("threads | fit ours | fit peer | peer/ours | sample ours | sample peer | peer/ours | CRPS ours | CRPS peer"
          " | ours/peer")
    for threads in args.threads:
        env = dict(os.environ)
        for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "TORCH_NUM_THREADS"):
            env[var] = str(threads)
        proc = subprocess.Popen([sys.executable, __file__, "--child", str(threads)], env=env, text=True,
                                stdout=subprocess.PIPE)
        r = {}
        for line in proc.stdout:
            r.update(json.loads(line))
            if "peer" not in r:  # ours first, in case the peer never finishes
                fo, so, co = r["ours"]
                print(f"{threads:7d} | {fo:7.2f}s | (kelvara alone) | {so:10.2f}s | CRPS {co:.4f}", flush=True)
        if proc.wait() != 0 or "peer" not in r:
            sys.exit(f"the {threads}-thread run failed")
        (fo, so, co), (fp, sp, cp) = r["ours"], r["peer"]
        print(f"{threads:7d} | {fo:7.2f}s | {fp:7.2f}s | {fp / fo:9.2f} | {so:10.2f}s | {sp:10.2f}s | {sp / so:9.2f} |"
              f" {co:9.4f} | {cp:9.4f} | {co / cp:9.3f}")


if __name__ == "__main__":
    main()
