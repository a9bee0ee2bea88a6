"""Boulevard EBM inference: fit, bands and standard errors by size, and the
cost of one kernel row against the model's rounds.

Builds bench/ebm-inference.cpp under build/bench on first use and runs every
case in its own process. For each thread count:

- `EbmInference::fit`, `term_bands` of every term and the standard errors of
  1,000 rows for a Boulevard EBM of 10 features and 5 pairs at 2,048 to
  131,072 rows, with the peak resident memory of the fit and of the queries
  (the solves run over the terms, never over an N x N matrix: every cost
  grows linearly in the rows);
- one `TermKernel::add_row` of the main stage at 65,536 rows for models of
  100 and 1,000 rounds (target: at most 2x).

The machine's load (`uptime`) is printed first: other work on the machine
inflates every time.

    .venv/bin/python bench/ebm-inference.py [--threads 1 8] [--quick]
"""

from __future__ import annotations

import argparse
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
BINARY = BUILD / "ebm-inference"


def build_binary() -> None:
    cmake = ROOT / ".venv" / "bin" / "cmake"
    cmake = str(cmake) if cmake.exists() else "cmake"
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKELVARA_BENCH=ON", "-DKELVARA_PYTHON=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(BUILD), "--target", "ebm-inference"], check=True,
                   stdout=subprocess.DEVNULL)


def run(*args: object) -> dict[str, str]:
    out = subprocess.run([str(BINARY), *map(str, args)], check=True, capture_output=True, text=True).stdout
    line = next(l for l in out.splitlines() if l.startswith("result "))
    return dict(re.findall(r"(\w+)=(\S+)", line))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--quick", action="store_true", help="the smallest sizes only")
    args = ap.parse_args()
    build_binary()
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    sizes = [2048, 8192] if args.quick else [2048, 8192, 32768, 131072]
    for threads in args.threads:
        print(f"\n{threads} thread(s)")
        print(f"{'rows':>7} {'fit s':>8} {'bands s':>8} {'se s':>8} {'fit MiB':>8} {'query MiB':>9}")
        for rows in sizes:
            r = run("fit", rows, threads)
            print(f"{rows:7d} {float(r['fit']):8.3f} {float(r['bands']):8.3f} {float(r['se']):8.3f} "
                  f"{float(r['fit_mib']):8.1f} {float(r['query_mib']):9.1f}")
        if not args.quick:
            rows = 65536
            few = float(run("row", rows, 100, threads)["row_us"])
            many = float(run("row", rows, 1000, threads)["row_us"])
            print(f"add_row at {rows} rows: {few:.1f} us (100 rounds), {many:.1f} us (1,000 rounds), "
                  f"ratio {many / few:.2f} (target <= 2)")
    print("\nload:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
