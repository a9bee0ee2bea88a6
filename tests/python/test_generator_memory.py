"""Generators asked for more memory than the process may take raise
MemoryError naming the setting that sized the buffer, as training does; a
size no buffer can hold stays an invalid parameter, as do the tables a
generator hands back (sampled rows, samples, imputations and quantile
summaries) whose size alone exceeds the memory this process may take
(refused before anything is allocated). Each case runs in a fresh interpreter whose
address space is capped 1 GiB above what it holds after fitting its small
models."""
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from kelvara import _kelvara
    from booster_fixtures import dense
    from test_diffusion import linear, quick_model, request
    from test_forest import mixed, quick

    x, y = linear(100, 1)
    rows = dense(np.zeros((3, 1), np.float32))
    gaps = mixed(5)
    gaps[0, 0] = np.nan
    diffusion = quick_model()
    forest = _kelvara.ForestModel.fit(quick("forest_diffusion"), dense(mixed(100)))

    usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (usage + 2**30, resource.RLIM_INFINITY))
    try:
        outcome = {{"result": repr(CALL)}}
    except BaseException as exc:
        outcome = {{"exception": type(exc).__name__, "message": str(exc)}}
    print(json.dumps(outcome))
""")

CASES = [
    ("n_repeats", "_kelvara.DiffusionModel.fit(_kelvara.DiffusionParams(request('treeffuser', n_repeats=10**7, "
                  "num_boost_round=2, n_steps=2)), dense(x, label=y))",
     "MemoryError", "out of memory for `n_repeats`: 2700000000 values do not fit in memory"),
    ("duplicate_k", "_kelvara.ForestModel.fit(quick('forest_diffusion', duplicate_k=10**7), dense(mixed(100)))",
     "MemoryError", "out of memory for `duplicate_k`: 3000000000 values do not fit in memory"),
    ("n_samples", "diffusion.sample(rows, 10**9, 0)",
     "KelvaraError", "invalid parameter `n_samples`: 1000000000 samples of 1 outputs for 3 rows need 12000000000 "
                     "bytes; this process may take at most "),
    ("levels", "_kelvara.samples_quantiles(np.zeros((10**5, 1, 1), np.float32), [0.5] * 10**4)",
     "KelvaraError", "invalid parameter `levels`: 10000 levels of 1 outputs for 100000 rows need 8000000000 bytes; "
                     "this process may take at most "),
    ("n_rows", "forest.sample(10**9, 0)",
     "KelvaraError", "invalid parameter `n_rows`: 1000000000 rows of 2 columns need 8000000000 bytes; this process "
                     "may take at most "),
    ("n_imputations", "forest.impute(dense(gaps), 10**9, None, 0)",
     "KelvaraError", "invalid parameter `n_imputations`: 1000000000 imputations of 5 rows of 2 columns need "
                     "40000000000 bytes; this process may take at most "),
    # More values than any buffer holds: the setting itself is wrong.
    ("n_rows beyond any buffer", "forest.sample(2**62, 0)",
     "KelvaraError", "invalid parameter `n_rows`: 4611686018427387904 rows of 2 columns need more than 2^64 bytes"),
]


@pytest.mark.parametrize("what,call,exception,message", CASES, ids=[c[0] for c in CASES])
def test_allocation_failure_is_memory_error(what, call, exception, message):
    code = PRELUDE.format(tests=str(pathlib.Path(__file__).parent)).replace("CALL", call)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    # A refusal against the memory ends with that memory, which varies.
    assert outcome.get("exception") == exception, outcome
    assert outcome["message"].startswith(message), outcome
    assert outcome["message"] == message or message.endswith("at most "), outcome
