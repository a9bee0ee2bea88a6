"""Training speed, held-out accuracy and peak memory of kelvara side by side
with XGBoost and LightGBM (run by hand: `make bench-peers`, which installs the
peers into the project's environment as the optional extra `bench`).

Every (data set, growth, library, thread count) trains in its own process, so
that its peak memory is its own; the libraries of one configuration run one
after the other, repeated `--repeat` times, and the best time is kept. Time is
from the NumPy arrays to the trained model (each library's data matrix and
binning included); peak memory is the largest resident size the training adds
to the process holding the arrays. Ratios are peer time / kelvara time at the
same thread count (above 1: kelvara is faster). The machine's load average is
printed with each table, since other work on the machine skews the times.
After each table one more kelvara run per thread count is timed phase by
phase (data matrix, binning, gradients, histograms, split search, partition,
margin updates, evaluation), to show where its time goes.

The peers run their threads on OpenMP. Unless OMP_WAIT_POLICY is set, their
workers get ACTIVE (spin while waiting for work: the peers' best setting on an
idle machine, which the figures assume); on a machine shared with other work
spinning costs them many times their run time, so set OMP_WAIT_POLICY=PASSIVE
there and read the load average printed with each table.

Usage: python bench/peers/run.py [--sets higgs sparse multiclass] [--threads 1 8]
       [--rounds 200] [--repeat 2] [--libs kelvara xgboost lightgbm]
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]
import adapters  # noqa: E402
import datasets  # noqa: E402
import scores  # noqa: E402
from peak_memory import reset_peak, status_kib  # noqa: E402

# (data set, growth): what each table trains.
CONFIGS = [("higgs", "depthwise"), ("higgs", "lossguide"), ("sparse", "depthwise"), ("multiclass", "depthwise")]
GROWTH = {"depthwise": "depth-wise, depth 8", "lossguide": "loss-guided, 255 leaves, no depth limit"}


def worker(set_name, policy, lib, threads, rounds):
    ds = datasets.SETS[set_name]()
    adapter = adapters.LIBRARIES[lib](threads)
    gc.collect()
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    try:
        model = adapter.train(ds, policy, rounds)
    except Exception as e:  # a configuration the library refuses
        print(json.dumps({"error": str(e).splitlines()[0]}))
        return
    seconds = time.perf_counter() - start
    peak_mb = (status_kib("VmHWM") - before) / 1024.0
    y = ds["test"][1]
    first, second = scores.held_out(y, adapter.predict(model, ds), "classes" in ds)
    print(json.dumps({"seconds": seconds, "peak_mb": peak_mb, "scores": [first, second]}))


def phases_worker(set_name, policy, threads, rounds):
    ds = datasets.SETS[set_name]()
    print(json.dumps(adapters.LIBRARIES["kelvara"](threads).phases(ds, policy, rounds)))


def run_one(set_name, policy, lib, threads, rounds, phases=False):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", set_name, policy, lib, str(threads),
           "--rounds", str(rounds)] + (["--phases"] if phases else [])
    env = dict(os.environ, OMP_WAIT_POLICY=os.environ.get("OMP_WAIT_POLICY", "ACTIVE"))
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def describe(set_name, policy, rounds):
    ds_doc = {"higgs": "Higgs-like 1,000,000 x 28 dense, binary:logistic",
              "sparse": "100,000 x 2,000, 90% missing (CSR), binary:logistic",
              "multiclass": "200,000 x 28 dense, multi:softprob with 10 classes"}[set_name]
    return f"{ds_doc}; {GROWTH[policy]}; {rounds} rounds, 256 bins, eta 0.1, lambda 1, min_child_weight 1; " \
           f"20% held out"


def table(set_name, policy, libs, threads_list, rounds, repeat):
    multiclass = set_name == "multiclass"
    names = ("accuracy", "mlogloss") if multiclass else ("AUC", "logloss")
    load = os.getloadavg()[0]
    print(f"\n{describe(set_name, policy, rounds)} (load average {load:.1f} on {os.cpu_count()} CPUs)")
    print(f"{'threads':>7} {'library':<9} {'time s':>8} {'peer/ours':>9} {names[0]:>9} {names[1]:>9} {'peak MB':>8}")
    for threads in threads_list:
        best = {}
        for _ in range(repeat):
            for lib in libs:
                r = run_one(set_name, policy, lib, threads, rounds)
                if "error" in r:
                    best.setdefault(lib, r)
                elif "error" in best.get(lib, {"error": ""}) or r["seconds"] < best[lib]["seconds"]:
                    best[lib] = r
        ours = best.get("kelvara", {})
        for lib in libs:
            r = best[lib]
            if "error" in r:
                print(f"{threads:>7} {lib:<9} {'-':>8} {'-':>9} {'-':>9} {'-':>9} {'-':>8}  ({r['error']})")
                continue
            ratio = "" if lib == "kelvara" or "seconds" not in ours else f"{r['seconds'] / ours['seconds']:.2f}x"
            a, b = r["scores"]
            print(f"{threads:>7} {lib:<9} {r['seconds']:>8.2f} {ratio:>9} {a:>9.5f} {b:>9.5f} {r['peak_mb']:>8.0f}")
        sys.stdout.flush()
    if "kelvara" in libs:
        print_phases(set_name, policy, threads_list, rounds)
    print(f"(load average {os.getloadavg()[0]:.1f} at the end)")


# Phase columns of the breakdown: (record key, heading).
PHASES = [("matrix", "matrix"), ("binning", "binning"), ("gradients", "gradients"), ("histograms", "histograms"),
          ("split_search", "split"), ("partition", "partition"), ("parallel_trees", "par.trees"),
          ("speculative_batches", "spec.batch"),
          ("margins", "margins"), ("evaluation", "eval")]


def print_phases(set_name, policy, threads_list, rounds):
    """One more kelvara run per thread count, timed phase by phase (seconds of
    the whole run). `par.trees`: rounds whose trees grew in parallel (one tree
    a task, as the classes of a multi-class round do), not split by phase;
    `spec.batch`: loss-guided batches whose children were built ahead of their
    turn side by side (partition, histograms and search together);
    `other`: the run's time outside every phase (setup, the leaves, the model)."""
    print(f"kelvara phases, seconds (load average {os.getloadavg()[0]:.1f}):")
    print(f"{'threads':>7} " + " ".join(f"{h:>10}" for _, h in PHASES) + f" {'other':>8} {'total':>8}")
    for threads in threads_list:
        r = run_one(set_name, policy, "kelvara", threads, rounds, phases=True)
        if "error" in r:
            print(f"{threads:>7} ({r['error']})")
            continue
        other = r["total"] - sum(r[k] for k, _ in PHASES if k != "matrix")
        print(f"{threads:>7} " + " ".join(f"{r[k]:>10.2f}" for k, _ in PHASES) +
              f" {other:>8.2f} {r['total'] + r['matrix']:>8.2f}")
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", nargs=4, metavar=("SET", "GROWTH", "LIB", "THREADS"))
    parser.add_argument("--sets", nargs="+", default=None, choices=sorted(datasets.SETS))
    parser.add_argument("--growth", nargs="+", default=None, choices=sorted(GROWTH))
    parser.add_argument("--libs", nargs="+", default=list(adapters.LIBRARIES), choices=list(adapters.LIBRARIES))
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 8])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--phases", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        set_name, policy, lib, threads = args.worker
        if args.phases:
            phases_worker(set_name, policy, int(threads), args.rounds)
        else:
            worker(set_name, policy, lib, int(threads), args.rounds)
        return
    print(f"peer time / kelvara time at the same thread count (above 1: kelvara is faster); best of {args.repeat}; "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', 'ACTIVE')}")
    for set_name, policy in CONFIGS:
        if (args.sets and set_name not in args.sets) or (args.growth and policy not in args.growth):
            continue
        table(set_name, policy, args.libs, args.threads, args.rounds, args.repeat)


if __name__ == "__main__":
    main()
