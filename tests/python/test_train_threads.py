"""The worker threads of training, cross-validation, long predictions, the
generators and inference seen from outside: Ctrl-C, other Python threads, and
callbacks of concurrent trainings. Each case runs in its own interpreter, so a signal or a deadlock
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


# The long calls of the generators and of inference, by family. Each body
# calls `interrupted(name, call, unit, again)` for its calls: `unit` is the
# time of one unit of work the call stops after (a round, a step or a block,
# at least 25 ms) and `again()` whether a short call on the same objects
# still gives what it gave before.
STOPPING = """
def timed(call):
    start = time.perf_counter()
    call()
    return max(time.perf_counter() - start, 0.025)

records = []

def interrupted(name, call, unit, again):
    sent = []

    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(0.3, interrupt).start()
    result = "returned"
    try:
        call()
    except KeyboardInterrupt:
        result = "interrupted"
    raised = time.perf_counter()
    records.append({"name": name, "result": result, "after_signal": raised - sent[0], "unit": unit,
                    "same": again()})

def preset(kind, name, **changes):
    r = kind.preset(name)
    r["training"] = _kelvara.Params(r["training"])
    r.update(changes)
    return kind(r)

def table(rows, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, 4)).astype(np.float32)

def matrix(X, labels=None):
    info = None if labels is None else {"label": np.ascontiguousarray(labels)}
    return _kelvara.DMatrix.dense(np.ascontiguousarray(X), float("nan"), info)

def boulevard_rows(rows, seed, labels=True):
    X = table(rows, seed)
    y = (2 * X[:, 0] - X[:, 1] + X[:, 2] * X[:, 3] + 0.5 * np.random.default_rng(seed + 1).normal(size=rows))
    return _kelvara.DMatrix.dense(X, float("nan"), {"label": y.astype(np.float32)} if labels else None)
"""

STOP_FAMILIES = {
    # Every unit of the forest (one regressor per level) and the diffusion
    # regressor ask after each round; the forest's units run concurrently.
    "generator fits": """
        Forest, Diffusion = _kelvara.ForestModel, _kelvara.DiffusionModel
        X = table(2000)
        rows, labelled = matrix(X), matrix(X[:, 1:], X[:, 0] - X[:, 1])

        def forest(**changes):
            return preset(_kelvara.ForestParams, "forest_flow", duplicate_k=50, **changes)

        def diffusion(**changes):
            return preset(_kelvara.DiffusionParams, "treeffuser", early_stopping=None, **changes)

        small_forest, small_diffusion = forest(n_t=3, num_boost_round=2), diffusion(num_boost_round=2)
        def small_fits():
            return (Forest.fit(small_forest, rows).encode("binary"),
                    Diffusion.fit(small_diffusion, labelled).encode("binary"))

        expected = small_fits()

        def again():
            return small_fits() == expected

        # Two units of one round each run at once: one unit, set-up included.
        interrupted("ForestModel.fit", lambda: Forest.fit(forest(n_t=50, num_boost_round=1000), rows),
                    timed(lambda: Forest.fit(forest(n_t=2, num_boost_round=1), rows)), again)
        interrupted("DiffusionModel.fit", lambda: Diffusion.fit(diffusion(num_boost_round=100000), labelled),
                    timed(lambda: Diffusion.fit(diffusion(num_boost_round=1), labelled)), again)
    """,
    # Forest generation asks before every prediction of a block of rows at
    # every level, imputation too (each of its imputations walks every level);
    # diffusion sampling before each step of each chunk of 16,384 draws.
    "generator sampling and imputation": """
        X = table(200)
        forest = _kelvara.ForestModel.fit(
            preset(_kelvara.ForestParams, "forest_diffusion", n_t=100, duplicate_k=2, num_boost_round=10),
            matrix(X))
        diffusion = _kelvara.DiffusionModel.fit(
            preset(_kelvara.DiffusionParams, "treeffuser", early_stopping=None, num_boost_round=20, n_repeats=5),
            matrix(X[:, 1:], X[:, 0]))
        holes = table(100_000, 1)
        holes[::2, 0] = np.nan
        holes, some, given = matrix(holes), matrix(X[:20]), matrix(X[:16, 1:])
        expected = (forest.sample(50, 1)[0], forest.impute(some, 2, None, 1), diffusion.sample(given, 4, 1))

        def again():
            now = (forest.sample(50, 1)[0], forest.impute(some, 2, None, 1), diffusion.sample(given, 4, 1))
            return all(np.array_equal(a, b) for a, b in zip(now, expected))

        # 100 levels over 1,000 rows cost about one level over a block of
        # 65,536 rows; the call has 16 such blocks per level.
        interrupted("ForestModel.sample", lambda: forest.sample(1_000_000, 2),
                    timed(lambda: forest.sample(1000, 2)), again)
        interrupted("ForestModel.impute", lambda: forest.impute(holes, 100, None, 2),
                    timed(lambda: forest.impute(matrix(table(1000, 1)), 1, None, 2)), again)
        # One step of one chunk, and a call of 128 chunks of 200 steps.
        interrupted("DiffusionModel.sample", lambda: diffusion.sample(given, 131_072, 2, 200),
                    timed(lambda: diffusion.sample(given, 1024, 2, 1)), again)
    """,
    # Solves run a block of 32 query rows (or cells) at a time.
    "Boulevard and EBM inference": """
        def boulevard_fit(rows):
            return _kelvara.train({"params": _kelvara.Params({"booster": "boulevard", "max_depth": 3, "eta": 0.8,
                                                              "subsample": 0.8}),
                                   "dtrain": rows, "num_boost_round": 50})[0]

        train, large = boulevard_rows(2000, 1), boulevard_rows(8000, 3)
        booster, large_booster = boulevard_fit(train), boulevard_fit(large)
        ebm, _ = _kelvara.train({"params": _kelvara.Params({"booster": "ebm", "ebm_boulevard": True,
                                                            "ebm_interactions": 2, "max_depth": 4, "eta": 0.5,
                                                            "subsample": 0.8}),
                                 "dtrain": train, "num_boost_round": 200})
        boulevard = _kelvara.BoulevardInference.fit(booster, train, None, None, None, 0)
        bands = _kelvara.EbmInference.fit(ebm, train, None, None, None, 0)
        query, block = boulevard_rows(400_000, 2, False), boulevard_rows(32, 2, False)
        expected = (boulevard.standard_errors(block), bands.standard_errors(block), bands.term_bands(0, 0.1)[1])

        def again():
            now = (boulevard.standard_errors(block), bands.standard_errors(block), bands.term_bands(0, 0.1)[1])
            return all(np.array_equal(a, b) for a, b in zip(now, expected))

        interrupted("BoulevardInference.standard_errors", lambda: boulevard.standard_errors(query),
                    timed(lambda: boulevard.standard_errors(block)), again)
        interrupted("EbmInference.standard_errors", lambda: bands.standard_errors(query),
                    timed(lambda: bands.standard_errors(block)), again)
        # A pair term of some 20,000 cells, against a main term of some 170.
        interrupted("EbmInference.term_bands", lambda: bands.term_bands(4, 0.1),
                    timed(lambda: bands.term_bands(0, 0.1)), again)
        # Over 2,000 rows the factorisation costs 1/64 of its cost over 8,000.
        interrupted("BoulevardInference.fit",
                    lambda: _kelvara.BoulevardInference.fit(large_booster, large, None, None, None, 0),
                    timed(lambda: _kelvara.BoulevardInference.fit(booster, train, None, None, None, 0)), again)
    """,
    # The replay asks before each round; a Boulevard EBM's also between
    # blocks of rows inside a round and in the passes around the rounds.
    "refit": """
        small, large, larger = boulevard_rows(2000, 1), boulevard_rows(60_000, 2), boulevard_rows(1 << 20, 3)
        booster, _ = _kelvara.train({"params": _kelvara.Params({"booster": "boulevard", "max_depth": 3, "eta": 0.8,
                                                                "subsample": 0.8}),
                                     "dtrain": small, "num_boost_round": 500})
        ebm, _ = _kelvara.train({"params": _kelvara.Params({"booster": "ebm", "ebm_boulevard": True,
                                                            "ebm_interactions": 2, "max_depth": 2, "eta": 0.5,
                                                            "subsample": 0.8}),
                                 "dtrain": small, "num_boost_round": 100})
        before = booster.save("binary"), ebm.save("binary")
        expected = _kelvara.honest_refit(booster, small).save("binary"), _kelvara.honest_refit(ebm, small).save("binary")

        def again():
            return ((booster.save("binary"), ebm.save("binary")) == before and
                    (_kelvara.honest_refit(booster, small).save("binary"),
                     _kelvara.honest_refit(ebm, small).save("binary")) == expected)

        # A whole refit over 2,000 rows takes longer than one of its rounds
        # over 60,000 (or, for the EBM, a block of rows over 1,048,576).
        interrupted("honest_refit", lambda: _kelvara.honest_refit(booster, large),
                    timed(lambda: _kelvara.honest_refit(booster, small)), again)
        interrupted("honest_refit of a Boulevard EBM", lambda: _kelvara.honest_refit(ebm, larger),
                    timed(lambda: _kelvara.honest_refit(ebm, small)), again)
    """,
}


@pytest.mark.parametrize("family", list(STOP_FAMILIES))
def test_ctrl_c_stops_generators_and_inference_within_the_wait_slice_plus_one_unit(family):
    out = run(STOPPING + textwrap.dedent(STOP_FAMILIES[family]) + "\nprint(json.dumps(records))\n", timeout=300)
    assert out
    for record in out:
        # Nothing comes back, the objects answer as before, and the signal is
        # seen within one 50 ms slice and a unit in progress (1.5 s of slack
        # for a loaded machine, where a unit measured apart runs faster than
        # the one in progress; every call runs for many seconds when not
        # stopped).
        assert record["result"] == "interrupted" and record["same"], record
        assert record["after_signal"] < 0.05 + 2 * record["unit"] + 1.5, record
