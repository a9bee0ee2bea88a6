"""Forest flow and forest diffusion generators against the forestdiffusion
package (run by hand; the peer runs as a black box from a virtual
environment of its own, see --peer-python and the README).

Data: 10,000 rows x 10 columns (8 continuous, 2 categorical of 3 and 5
categories), without missing cells or with one NaN (which switches both
libraries to one regressor per encoded column).

Stages (--stages, both by default):

scaling: 2,000 rows, n_t 10, duplicate_k 20, the forest_flow preset
   otherwise; fit time at 1 and 8 threads, kelvara's speed-up and peer
   time / kelvara time at each thread count.
presets: the full presets (n_t 50, duplicate_k 100, 100 rounds of depth 7)
   at 8 threads: fit time, the fit's peak memory, sampling 10,000 rows and
   (for forest_diffusion) imputing 1,000 rows with a fifth of their
   continuous cells missing 5 times with repaint (10, 0.1); peer / kelvara
   for each time. kelvara's peak is checked against its bound: the noise and
   encoded matrices plus, per unit in flight, one unit's peak measured alone
   (a fit whose units each take all 8 threads, so one runs at a time).

Every measurement runs in its own process pinned to that many CPUs, with
OMP and BLAS threads capped for the peer. Ratios are peer / kelvara, above
1 meaning kelvara is faster; both sides run in the same invocation.
--duplicate-k, --rows and --cases shrink the presets stage when the full
presets take too long; sampling and imputation cost the same at any
--duplicate-k (it only multiplies the training rows), so e.g.
`--stages presets --duplicate-k 5` still compares them at the full presets.

Usage: python bench/forest.py --peer-python .venv-peer/bin/python
       [--stages scaling presets] [--rows 10000] [--duplicate-k 100] [--n-t 50]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

CONTINUOUS = 8
CATEGORIES = (3, 5)
COLUMNS = CONTINUOUS + len(CATEGORIES)
KINDS = ["continuous"] * CONTINUOUS + ["categorical"] * len(CATEGORIES)
CAT_INDEXES = list(range(CONTINUOUS, COLUMNS))


def table(rows, seed, nan):
    """Correlated normals (two of them skewed) and two categories that depend on them."""
    rng = np.random.default_rng(seed)
    z = rng.standard_normal((rows, CONTINUOUS))
    x = np.empty((rows, COLUMNS))
    x[:, :CONTINUOUS] = z @ (np.eye(CONTINUOUS) + 0.3 * rng.standard_normal((CONTINUOUS, CONTINUOUS)))
    x[:, 1] = np.exp(x[:, 1] / 2)
    x[:, 2] = x[:, 2] ** 2
    for j, c in enumerate(CATEGORIES):
        score = x[:, j] + rng.standard_normal(rows)
        x[:, CONTINUOUS + j] = np.digitize(score, np.quantile(score, np.linspace(0, 1, c + 1)[1:-1]))
    if nan:
        x[0, 0] = np.nan
    return x.astype(np.float32)


def holes(x, seed):
    """A copy with a fifth of the continuous cells missing."""
    rng = np.random.default_rng(seed)
    out = x.copy()
    mask = rng.random((x.shape[0], CONTINUOUS)) < 0.2
    out[:, :CONTINUOUS][mask] = np.nan
    return out


def encoded_width():
    return CONTINUOUS + sum(c - 1 for c in CATEGORIES)


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# --- one measurement (a child process) ---

def ours(job, x, imputed):
    from kelvara import _kelvara

    request = _kelvara.ForestParams.preset(job["preset"])
    request["training"]["nthread"] = job.get("nthread", 0)
    request["training"] = _kelvara.Params(request["training"])
    request.update(n_t=job["n_t"], duplicate_k=job["duplicate_k"], column_kinds=KINDS)
    params = _kelvara.ForestParams(request)
    data = _kelvara.DMatrix.dense(x, float("nan"), None)
    out = {"baseline_kib": resident_kib()}
    t0 = time.perf_counter()
    model = _kelvara.ForestModel.fit(params, data)
    out["fit"] = time.perf_counter() - t0
    out["peak_kib"] = peak_kib()
    if job.get("sample"):
        t0 = time.perf_counter()
        model.sample(job["sample"], 1)
        out["sample"] = time.perf_counter() - t0
    if imputed is not None:
        t0 = time.perf_counter()
        model.impute(_kelvara.DMatrix.dense(imputed, float("nan"), None), 5, (10, 0.1), 1)
        out["impute"] = time.perf_counter() - t0
    return out


def peer(job, x, imputed):
    from ForestDiffusion import ForestDiffusionModel

    kind = "flow" if job["preset"] == "forest_flow" else "vp"
    out = {"baseline_kib": resident_kib()}
    t0 = time.perf_counter()
    model = ForestDiffusionModel(x, n_t=job["n_t"], duplicate_K=job["duplicate_k"], n_estimators=100, max_depth=7,
                                 cat_indexes=CAT_INDEXES, diffusion_type=kind, n_jobs=job["threads"], seed=0)
    out["fit"] = time.perf_counter() - t0
    out["peak_kib"] = peak_kib()
    if job.get("sample"):
        t0 = time.perf_counter()
        model.generate(batch_size=job["sample"])
        out["sample"] = time.perf_counter() - t0
    if imputed is not None:
        # forestdiffusion 1.0.6 cannot impute a table with categorical columns
        # (its one-hot width does not fit its output array); say so and keep
        # the other figures.
        t0 = time.perf_counter()
        try:
            model.impute(k=5, X=imputed, repaint=True, r=10, j=0.1)
            out["impute"] = time.perf_counter() - t0
        except ValueError as e:
            out["impute_error"] = f"{type(e).__name__}: {e}"
    return out


def child(job):
    os.sched_setaffinity(0, range(job["threads"]))
    x = table(job["rows"], 1, job["nan"])
    imputed = holes(x[:1000], 2) if job.get("impute") else None
    result = (ours if job["side"] == "ours" else peer)(job, x, imputed)
    print(json.dumps(result), flush=True)


def run(job, peer_python):
    # The peer spreads its regressors over `threads` worker processes
    # (n_jobs); each worker's XGBoost then runs one thread, or the 8 workers'
    # 8 OpenMP threads each would crowd 8 CPUs 64 ways and spin against each
    # other (a full-preset fit did not end in 15 minutes that way).
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env[var] = str(job["threads"]) if job["side"] == "ours" else "1"
    python = sys.executable if job["side"] == "ours" else peer_python
    proc = subprocess.run([python, __file__, "--child", json.dumps(job)], env=env, text=True, capture_output=True)
    if proc.returncode != 0:
        sys.exit(f"{job['side']} failed on {job}:\n{proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- the two stages ---

def scaling(peer_python):
    print("Thread scaling: 2,000 x 10, n_t 10, duplicate_k 20, forest_flow otherwise (fit seconds)")
    print("   NaN | threads | kelvara | peer    | peer/kelvara | kelvara speed-up (1 -> 8)")
    for nan in (False, True):
        times = {}
        for threads in (1, 8):
            job = dict(preset="forest_flow", rows=2000, n_t=10, duplicate_k=20, nan=nan, threads=threads)
            o = run(dict(job, side="ours"), peer_python)["fit"]
            p = run(dict(job, side="peer"), peer_python)["fit"] if peer_python else float("nan")
            times[threads] = o
            speedup = f"{times[1] / o:.2f}x" if threads == 8 else ""
            print(f"   {'yes' if nan else 'no ':3} | {threads:7d} | {o:6.2f}s | {p:6.2f}s | {p / o:12.2f} | {speedup}",
                  flush=True)


def presets(peer_python, rows, n_t, duplicate_k, cases):
    width = encoded_width()
    print(f"Presets at 8 threads: {rows} x 10, n_t {n_t}, duplicate_k {duplicate_k}, 100 rounds of depth 7")
    print("   preset           | NaN | side    | fit      | peak MiB | sample 10k | impute 1k x5")
    for case in cases:
        name, missing = case.split(":")
        preset, nan = f"forest_{name}", missing == "nan"
        job = dict(preset=preset, rows=rows, n_t=n_t, duplicate_k=duplicate_k, nan=nan, threads=8,
                   sample=10_000, impute=preset == "forest_diffusion")
        results = {"ours": run(dict(job, side="ours"), peer_python)}
        if peer_python:
            results["peer"] = run(dict(job, side="peer"), peer_python)
        for side, r in results.items():
            impute = f"{r['impute']:10.2f}s" if "impute" in r else "     fails" if "impute_error" in r else "         -"
            print(f"   {preset:16} | {'yes' if nan else 'no ':3} | {side:7} | {r['fit']:7.2f}s | "
                  f"{r['peak_kib'] / 1024:8.0f} | {r['sample']:9.2f}s | {impute}", flush=True)
        if "peer" in results:
            o, p = results["ours"], results["peer"]
            ratios = [f"fit {p['fit'] / o['fit']:.2f}", f"sample {p['sample'] / o['sample']:.2f}"]
            if "impute" in o and "impute" in p:
                ratios.append(f"impute {p['impute'] / o['impute']:.2f}")
            print(f"   {'':16} |     | peer/kelvara: {', '.join(ratios)}")
            if "impute_error" in p:
                print(f"   {'':16} |     | peer's imputation failed: {p['impute_error'][:120]}")
        # One unit at a time: each unit's private pool takes the 8 threads.
        alone = run(dict(job, side="ours", nthread=8, sample=0, impute=False), peer_python)
        held = (rows * duplicate_k * width + rows * width) * 8 / 1024
        unit = alone["peak_kib"] - alone["baseline_kib"] - held
        o = results["ours"]
        bound = o["baseline_kib"] + held + 8 * unit
        print(f"   {'':16} |     | memory: peak {o['peak_kib'] / 1024:.0f} MiB, bound {bound / 1024:.0f} MiB "
              f"(noise and encoded {held / 1024:.0f} MiB, one unit alone {unit / 1024:.0f} MiB, 8 in flight); "
              f"fit with one unit at a time {alone['fit']:.2f}s", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-python", help="the interpreter of the environment holding forestdiffusion")
    parser.add_argument("--stages", nargs="+", choices=["scaling", "presets"], default=["scaling", "presets"],
                        help="the stages to run: thread scaling, the full presets")
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--n-t", type=int, default=50)
    parser.add_argument("--duplicate-k", type=int, default=100)
    parser.add_argument("--cases", nargs="+", default=["flow:complete", "flow:nan", "diffusion:complete", "diffusion:nan"],
                        help="the presets stage's cases: flow or diffusion, with a complete table or one NaN")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    if args.peer_python is None:
        print("no --peer-python: kelvara alone")
    if "scaling" in args.stages:
        scaling(args.peer_python)
    if "presets" in args.stages:
        presets(args.peer_python, args.rows, args.n_t, args.duplicate_k, args.cases)


if __name__ == "__main__":
    main()
