"""Small inputs that once made the library allocate gigabytes or spin for
seconds: each is refused (or built) cleanly, and the call holds under
256 MiB at its peak. Each case runs in a fresh interpreter that reads its own
peak resident size (VmHWM, reset just before the call): the rusage peak of a
freshly started child also holds its parent's at the time of the spawn, here
pytest's."""
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

PEAK_LIMIT_KIB = 256 * 1024

PRELUDE = textwrap.dedent("""
    import json, re, resource, sys
    import numpy as np
    from kelvara import _kelvara
    DMatrix = _kelvara.DMatrix
    i64 = lambda *v: np.array(v, dtype=np.int64)
    f32 = lambda *v: np.array(v, dtype=np.float32)

    def resident_kib():
        return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize() // 1024

    def peak_kib():
        return int(re.search(r"VmHWM:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1))

    def limit_address_space(extra_mib):
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (usage + extra_mib * 2**20, resource.RLIM_INFINITY))

    def report(run):
        before = resident_kib()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the current resident size
        try:
            outcome = {"result": repr(run())}
        except BaseException as exc:
            outcome = {"exception": type(exc).__name__, "message": str(exc)[:200]}
        # What the call itself held at its peak, over what the process held before.
        outcome["peak_kib"] = peak_kib() - before
        print(json.dumps(outcome))
""")
BOMBS = pathlib.Path(__file__).parents[1] / "fuzz" / "regressions" / "native_model"


def run_case(body):
    code = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# A small regression matrix and a training request over it.
TRAINING = """
        X = np.arange(20, dtype=np.float32).reshape(10, 2)
        d = DMatrix.dense(X, float("nan"), {"label": f32(*range(10)) % 3})
        def train(params, **request):
            return _kelvara.train({"params": _kelvara.Params(params), "dtrain": d, "num_boost_round": 2, **request})
"""

CASES = [
    # Four billion columns holding one value: no byte per column, in the
    # matrix, in its copies or for its categorical columns.
    ("wide csr, copied and selected", """
        def run():
            m = DMatrix.csr((i64(0, 1), i64(3), f32(1)), 4_000_000_000, None)
            c = m.with_info({"label": f32(2)}).select_rows(i64(0, 0))
            return (m.num_col, c.num_col, c.num_row, m.categorical)
        report(run)
     """, None, "(4000000000, 4000000000, 2, [])"),
    ("wide csr with categorical columns", """
        def run():
            m = DMatrix.csr((i64(0, 1), i64(3), f32(1)), 4_000_000_000, {"categorical": [3_999_999_999, 3, 3]})
            return (m.num_col, m.select_rows(i64(0)).categorical)
        report(run)
     """, None, "(4000000000, [3, 3999999999])"),
    ("column count no id can reach", """
        report(lambda: DMatrix.csr((i64(0, 1), i64(0), f32(1)), 2**63, None))
     """, ("InvalidDataError",
           "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 9223372036854775808"), None),
    # A million-byte unknown key: no name is within reach, so no distance is computed.
    ("megabyte parameter name", """
        report(lambda: _kelvara.Params({"a" * 1_000_000: 1}))
     """, ("KelvaraError", "unknown parameter `aaaa"), None),
    ("misspelt info key", """
        report(lambda: DMatrix.dense(np.ones((3, 2), dtype=np.float32), float("nan"), {"lable": f32(1, 2, 3)}))
     """, ("InvalidDataError", "invalid info: unknown key `lable`"), None),
    # Output counts that parameters accept but no memory could hold, or that
    # this process's memory cannot hold, are refused by their key.
    ("2^62 classes", TRAINING + """
        report(lambda: train({"objective": "multi:softprob", "num_class": 2**62}))
     """, ("KelvaraError", "invalid parameter `num_class`: 4611686018427387904 outputs for 10 rows can never be "
                           "held in memory (at most 2^60 gradient pairs)"), None),
    ("custom objective of 2^40 outputs", TRAINING + """
        report(lambda: train({}, obj=lambda preds, dtrain: None, outputs=2**40))
     """, ("KelvaraError", "invalid parameter `outputs`: 1099511627776 outputs for 10 rows need 131941395333120 bytes "
                           "of gradient pairs and margins; this process may take at most "), None),
]


# The native reader's memory bombs (4 to 33 KB of zstd each, kept as fuzz
# regressions), loaded as a caller would, by detection and by name.
TOO_FAR = "model format error: zstd frame expands too far"
MODEL_BOMBS = [
    # 20 million trees of no nodes, 60 million empty EBM terms, 5 million
    # single-leaf trees: frames past what a few kilobytes may expand to.
    ("native-empty-trees", TOO_FAR),
    ("ebm-empty-terms", TOO_FAR),
    ("native-leaf-trees-5m", TOO_FAR),
    # 2 million single-leaf trees and 16 million one-feature terms inflate
    # within the allowance; what they describe does not fit in what is left.
    ("native-leaf-trees", "model format error: 2000000 trees of 2000000 nodes and 0 EBM terms need 606.5 MiB in "
                          "memory, more than this input may expand to (32.6 MiB left)"),
    ("ebm-one-feature-terms", "model format error: 0 trees of 0 nodes and 16000000 EBM terms need 976.6 MiB in "
                              "memory, more than this input may expand to (5.9 MiB left)"),
    ("zstd-declared", TOO_FAR),
    # No declared size: it inflates to its 128 MiB allowance before the refusal.
    ("zstd-undeclared", TOO_FAR),
]


@pytest.mark.parametrize("bomb,message", MODEL_BOMBS, ids=[b[0] for b in MODEL_BOMBS])
@pytest.mark.parametrize("fmt", ["auto", "binary"])
def test_model_bomb_is_refused_in_bounded_memory(bomb, message, fmt):
    outcome = run_case(f"""
        data = open({str(BOMBS / bomb)!r}, "rb").read()
        report(lambda: _kelvara.Booster.load(data, {fmt!r}))
    """)
    assert outcome.get("exception") == "ModelFormatError", outcome
    assert outcome["message"] == message
    assert outcome["peak_kib"] < PEAK_LIMIT_KIB, outcome


@pytest.mark.parametrize("what,body,refusal,result", CASES, ids=[c[0] for c in CASES])
def test_hostile_case_is_clean_and_small(what, body, refusal, result):
    outcome = run_case(body)
    if refusal is None:
        assert outcome.get("result") == result, outcome
    else:
        cls, start = refusal
        assert outcome.get("exception") == cls, outcome
        assert outcome["message"].startswith(start), outcome
    assert outcome["peak_kib"] < PEAK_LIMIT_KIB, outcome


# Under an address-space limit, a call whose data need more than is left
# ends in MemoryError: the core's out-of-memory error, from the calling
# thread or from training's worker and pool threads alike.
ALLOCATION_FAILURES = [
    ("copying a dense matrix", """
        X = np.ones((20_000_000, 4), dtype=np.float32)
        limit_address_space(64)
        report(lambda: DMatrix.dense(X, float("nan"), None))
    """),
    ("training on one thread", """
        X = np.random.default_rng(0).random((1_000_000, 20), dtype=np.float32)
        d = DMatrix.dense(X, float("nan"), {"label": X[:, 0].copy()})
        del X
        limit_address_space(50)
        report(lambda: _kelvara.train({"params": _kelvara.Params({"nthread": 1}), "dtrain": d, "num_boost_round": 2}))
    """),
    ("training on a private pool", """
        X = np.random.default_rng(0).random((1_000_000, 20), dtype=np.float32)
        d = DMatrix.dense(X, float("nan"), {"label": X[:, 0].copy()})
        del X
        limit_address_space(60)
        report(lambda: _kelvara.train({"params": _kelvara.Params({"nthread": 4}), "dtrain": d, "num_boost_round": 2}))
    """),
]


@pytest.mark.parametrize("what,body", ALLOCATION_FAILURES, ids=[c[0] for c in ALLOCATION_FAILURES])
def test_allocation_failure_is_memory_error(what, body):
    outcome = run_case(body)
    assert outcome.get("exception") == "MemoryError", outcome
    assert outcome["message"] == "out of memory"
