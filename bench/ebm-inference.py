"""Boulevard EBM training and inference: time and memory by size, side by side
with another checkout's build when one is given.

Builds bench/ebm-inference.cpp under build/bench on first use (and the same
file of `--baseline CHECKOUT` under that checkout's build/bench) and runs
every case in its own process. For each thread count and size, a Boulevard
EBM of 10 features and 5 pairs (50 rounds per stage, eta 0.5, subsample 0.8,
depth 2) is trained once (timed), then `EbmInference::fit`, `term_bands` of
every term and the standard errors of 1,000 rows are timed (best of two), with
the peak resident memory of the fit and of the queries. The inference's whole
cost is fit + bands + standard errors; with a baseline every ratio is
baseline time / our time (above 1: this checkout is faster).

The machine's load (`uptime`) is printed before and after: other work on the
machine inflates every time, so run it on a quiet machine.

    .venv/bin/python bench/ebm-inference.py [--threads 1 8] [--sizes 2048 131072]
        [--landmarks M] [--baseline CHECKOUT]
"""

from __future__ import annotations

import argparse
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SIZES = [2048, 8192, 32768, 131072, 1048576]


def build_binary(root: Path) -> Path:
    build = root / "build" / "bench"
    cmake = ROOT / ".venv" / "bin" / "cmake"
    cmake = str(cmake) if cmake.exists() else "cmake"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run([cmake, "-S", str(root), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKELVARA_BENCH=ON", "-DKELVARA_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build), "--target", "ebm-inference"], check=True,
                   stdout=subprocess.DEVNULL)
    return build / "ebm-inference"


def run(binary: Path, *args: object) -> dict[str, float]:
    out = subprocess.run([str(binary), *map(str, args)], check=True, capture_output=True, text=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("result "))
    return {k: float(v) for k, v in re.findall(r"(\w+)=(\S+)", line)}


def load() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    ap.add_argument("--landmarks", type=int, default=0, help="Nystrom landmarks (0: the exact solve)")
    ap.add_argument("--baseline", type=Path, help="another checkout to time side by side")
    args = ap.parse_args()
    ours = build_binary(ROOT)
    baseline = build_binary(args.baseline.resolve()) if args.baseline else None
    print("load:", load())
    for threads in args.threads:
        print(f"\n{threads} thread(s), landmarks {args.landmarks or 'none (exact)'}")
        head = f"{'rows':>8} {'train s':>8} {'fit s':>8} {'bands s':>8} {'se s':>8} {'total s':>8} {'fit MiB':>8} " \
               f"{'query MiB':>9}"
        if baseline:
            head += f" | {'base train':>10} {'base total':>10} {'base MiB':>8} {'train x':>7} {'total x':>7}"
        print(head)
        for rows in args.sizes:
            r = run(ours, "fit", rows, threads, args.landmarks)
            total = r["fit"] + r["bands"] + r["se"]
            line = (f"{rows:8d} {r['train']:8.3f} {r['fit']:8.3f} {r['bands']:8.3f} {r['se']:8.3f} {total:8.3f} "
                    f"{r['fit_mib']:8.1f} {r['query_mib']:9.1f}")
            if baseline:
                b = run(baseline, "fit", rows, threads, args.landmarks)
                base_total = b["fit"] + b["bands"] + b["se"]
                base_train = b.get("train", float("nan"))
                peak = max(b["fit_mib"], b["query_mib"])
                line += (f" | {base_train:10.3f} {base_total:10.3f} {peak:8.1f} {base_train / r['train']:7.2f} "
                         f"{base_total / total:7.2f}")
            print(line, flush=True)
    print("\nload:", load())


if __name__ == "__main__":
    main()
