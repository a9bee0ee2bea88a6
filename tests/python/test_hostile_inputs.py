"""Small inputs that once made the library allocate gigabytes or spin for
seconds: each is refused (or built) cleanly, and the call holds under
256 MiB at its peak. Each case runs in a fresh interpreter so that the
peak resident size is the call's own (less what the interpreter held
before it)."""
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

PEAK_LIMIT_KIB = 256 * 1024

PRELUDE = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    from kelvara import _kelvara
    DMatrix = _kelvara.DMatrix
    i64 = lambda *v: np.array(v, dtype=np.int64)
    f32 = lambda *v: np.array(v, dtype=np.float32)

    def resident_kib():
        return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize() // 1024

    def report(run):
        before = resident_kib()
        try:
            outcome = {"result": repr(run())}
        except BaseException as exc:
            outcome = {"exception": type(exc).__name__, "message": str(exc)[:200]}
        # What the call itself held at its peak, over what the process held before.
        outcome["peak_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(json.dumps(outcome))
""")
BOMBS = pathlib.Path(__file__).parents[1] / "fuzz" / "regressions" / "native_model"


def run_case(body):
    code = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


CASES = [
    # Four billion columns holding one value: no byte per column, in the
    # matrix or in its copies.
    ("wide csr, copied and selected", """
        def run():
            m = DMatrix.csr((i64(0, 1), i64(3), f32(1)), 4_000_000_000, None)
            c = m.with_info({"label": f32(2)}).select_rows(i64(0, 0))
            return (m.num_col, c.num_col, c.num_row, m.categorical)
        report(run)
     """, None, "(4000000000, 4000000000, 2, [])"),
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
]


# The native reader's memory bombs (8 KB of zstd each, kept as fuzz
# regressions), loaded as a caller would, by detection and by name.
MODEL_BOMBS = [
    ("native-empty-trees", "model format error: tree 0 contains invalid nodes", 256),
    ("ebm-empty-terms", "model format error: invalid EBM record: term 0 must name one or two ascending features "
                        "below 1", 256),
    ("zstd-declared", "model format error: zstd frame expands too far", 256),
    # No declared size: it inflates to its 256 MiB allowance, plus one step, before the refusal.
    ("zstd-undeclared", "model format error: zstd frame expands too far", 256 + 32),
]


@pytest.mark.parametrize("bomb,message,limit_mib", MODEL_BOMBS, ids=[b[0] for b in MODEL_BOMBS])
@pytest.mark.parametrize("fmt", ["auto", "binary"])
def test_model_bomb_is_refused_in_bounded_memory(bomb, message, limit_mib, fmt):
    outcome = run_case(f"""
        data = open({str(BOMBS / bomb)!r}, "rb").read()
        report(lambda: _kelvara.Booster.load(data, {fmt!r}))
    """)
    assert outcome.get("exception") == "ModelFormatError", outcome
    assert outcome["message"] == message
    assert outcome["peak_kib"] < limit_mib * 1024, outcome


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


def test_allocation_failure_is_memory_error():
    # Under an address-space limit, marking a column of a four-billion-column
    # matrix categorical needs a byte per column that cannot be had: the core
    # answers with its out-of-memory error, raised as MemoryError.
    outcome = run_case("""
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (usage + 1024 * 1024 * 1024, resource.RLIM_INFINITY))
        report(lambda: DMatrix.csr((i64(0, 1), i64(3), f32(1)), 4_000_000_000, {"categorical": [3]}))
    """)
    assert outcome.get("exception") == "MemoryError", outcome
    assert outcome["message"] == "out of memory"
