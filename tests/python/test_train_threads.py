"""The worker threads of training, cross-validation and long predictions seen
from outside: Ctrl-C, other Python threads, and callbacks of concurrent
trainings. Each case runs in its own interpreter, so a signal or a deadlock
cannot take the test session with it."""

import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import json, os, signal, sys, threading, time
import numpy as np
from kelvara import _kelvara
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent ignores

def regression(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    y = (2.0 * X[:, 0] - X[:, 1]).astype(np.float32)
    return _kelvara.DMatrix.dense(X, float("nan"), {"label": y}), y
"""


def run(body, timeout=120):
    """Runs `body` after the prelude; returns what it printed as JSON."""
    code = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_ctrl_c_stops_a_long_run_within_the_wait_slice_plus_the_current_round():
    out = run("""
        d, y = regression(200)
        params = _kelvara.Params({"max_depth": 3})
        before = params.to_dict()
        ends = []

        def obj(preds):  # every round takes at least 100 ms
            time.sleep(0.1)
            return (preds - y).astype(np.float32), np.ones(len(y), np.float32)

        sent = []

        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Timer(0.35, interrupt).start()
        result = "returned"
        try:
            result = _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 1000, "obj": obj,
                                     "on_round": lambda i, s: ends.append(time.perf_counter())})
        except KeyboardInterrupt:
            result = "interrupted"
        raised = time.perf_counter()
        longest = max(b - a for a, b in zip(ends, ends[1:]))
        again, _ = _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 2})
        print(json.dumps({"result": result, "after_signal": raised - sent[0], "longest_round": longest,
                          "rounds_after_signal": sum(t > sent[0] for t in ends),
                          "params_unchanged": params.to_dict() == before, "again": again.num_boosted_rounds}))
    """)
    assert out["result"] == "interrupted" and out["params_unchanged"] and out["again"] == 2
    # Noticed within one 50 ms slice, then the round in progress ends the run
    # (slack for a loaded machine; the uninterrupted run would take 100 s).
    assert out["after_signal"] < 0.05 + 2 * out["longest_round"] + 0.5
    assert out["rounds_after_signal"] <= 2


def test_ctrl_c_stops_cross_validation_within_the_wait_slice_plus_the_current_round():
    out = run("""
        d, y = regression(20000)
        params = _kelvara.Params({"max_depth": 6})
        # One round of one fold, as cross-validation trains it.
        rounds = 20
        start = time.perf_counter()
        _kelvara.train({"params": params, "dtrain": d, "num_boost_round": rounds})
        per_round = (time.perf_counter() - start) / rounds

        sent = []

        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Timer(0.5, interrupt).start()
        result = "returned"
        try:
            # Every fold trains 5,000 rounds: minutes when nothing stops it.
            result = _kelvara.cv(params, d, 5000, _kelvara.k_fold(20000, 5, 0))
        except KeyboardInterrupt:
            result = "interrupted"
        raised = time.perf_counter()
        again = _kelvara.cv(params, d, 2, _kelvara.k_fold(20000, 2, 0))
        print(json.dumps({"result": result, "after_signal": raised - sent[0], "per_round": per_round,
                          "again": len(again[0][1])}))
    """)
    assert out["result"] == "interrupted" and out["again"] == 2
    # One 50 ms slice, then the round in progress (slack for a loaded machine).
    assert out["after_signal"] < 0.05 + 4 * out["per_round"] + 0.5


# Each prediction takes many seconds in one piece: contributions and
# interactions cost much per row, uncertainty is cheap per row over many rows.
@pytest.mark.parametrize("kind,rows", [("contribs", 200_000), ("interactions", 20_000),
                                       ("uncertainty", 4_000_000)])
def test_ctrl_c_stops_a_long_prediction_within_100_ms_plus_one_chunk(kind, rows):
    out = run(f"""
        kind, rows = {kind!r}, {rows}
        d, y = regression(5000)
        booster, _ = _kelvara.train({{"params": _kelvara.Params({{"max_depth": 6}}), "dtrain": d,
                                     "num_boost_round": 300}})
        big = _kelvara.DMatrix.dense(np.random.default_rng(1).normal(size=(rows, 4)).astype(np.float32),
                                     float("nan"), None)
        small = _kelvara.DMatrix.dense(np.random.default_rng(1).normal(size=(256, 4)).astype(np.float32),
                                       float("nan"), None)

        def predict(data):
            return booster.predict_uncertainty(data, 10) if kind == "uncertainty" else booster.predict(data, kind)

        # The smallest chunk, timed: a chunk takes at most this or 25 ms.
        start = time.perf_counter()
        expected = predict(small)
        chunk = max(time.perf_counter() - start, 0.025)

        sent = []

        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Timer(0.3, interrupt).start()
        result = "returned"
        try:
            result = predict(big)
        except KeyboardInterrupt:
            result = "interrupted"
        raised = time.perf_counter()
        again = predict(small)
        same = all(np.array_equal(a, b) for a, b in zip(again, expected)) if kind == "uncertainty" \
            else np.array_equal(again, expected)
        print(json.dumps({{"result": result, "after_signal": raised - sent[0], "chunk": chunk, "same": same}}))
    """)
    assert out["result"] == "interrupted" and out["same"]
    # One 50 ms slice and a chunk in progress (slack for a loaded machine).
    assert out["after_signal"] < 0.1 + 2 * out["chunk"] + 0.5


def test_a_signal_during_the_last_round_still_fails_the_call():
    out = run("""
        d, y = regression(50)
        params = _kelvara.Params({"max_depth": 2})

        def on_round(i, scores):
            if i == 2:  # the last round: the worker ends right after this
                os.kill(os.getpid(), signal.SIGINT)

        try:
            _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 3, "on_round": on_round})
            print(json.dumps("returned"))
        except KeyboardInterrupt:
            print(json.dumps("interrupted"))
    """)
    assert out == "interrupted"


def test_other_python_threads_run_while_a_call_waits():
    out = run("""
        d, y = regression(200)
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.001)

        def obj(preds):
            time.sleep(0.02)
            return (preds - y).astype(np.float32), np.ones(len(y), np.float32)

        t = threading.Thread(target=ticker)
        t.start()
        time.sleep(0.05)
        start = len(ticks)
        _kelvara.train({"params": _kelvara.Params({"max_depth": 2}), "dtrain": d, "num_boost_round": 10,
                        "obj": obj})
        during = len(ticks) - start
        stop.set()
        t.join()
        print(json.dumps(during))
    """)
    assert out > 10


def test_concurrent_trainings_with_python_callbacks_both_finish():
    # One run drives its rounds from the worker thread on the shared pool, the
    # other inside a private pool of two threads; both call Python from native
    # threads every round while the other holds or waits for the interpreter.
    out = run("""
        def train(nthread, seed, results):
            d, y = regression(2000, seed)
            v, _ = regression(500, seed + 1)

            def obj(preds):
                return (preds - y).astype(np.float32), np.ones(len(y), np.float32)

            def mae(preds, labels, weights):
                return float(np.mean(np.abs(preds - labels)))

            booster, score = _kelvara.train({
                "params": _kelvara.Params({"max_depth": 4, "nthread": nthread}), "dtrain": d, "num_boost_round": 40,
                "evals": [(v, "valid")], "early_stopping_rounds": 50, "obj": obj,
                "custom_metric": {"function": mae, "name": "mae", "maximize": False},
                "on_round": lambda i, s: None})
            results[nthread] = (booster.num_boosted_rounds, score)

        results = {}
        threads = [threading.Thread(target=train, args=(n, 10 * n, results)) for n in (0, 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps({str(k): v for k, v in results.items()}))
    """, timeout=120)
    assert set(out) == {"0", "2"}
    assert all(rounds == 40 and score is not None for rounds, score in out.values())
