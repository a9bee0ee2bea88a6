"""`_kelvara.OnlineModel` and `_kelvara.OnlineParams` through the real module:
refusals, the update protocol (report, `None` on a stop, nothing changed on a
stop, an exception, a busy read or Ctrl-C), the lock that is only tried, and
the poisoned state after a fault."""

import json
import math
import random
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara, _support

BUSY = ("the online model is being updated (from another thread or this update's callback); its model, data and "
        "updates are available once the update returns")
POISONED = "an earlier update of this online model panicked; its state is unknown"
EXACT = _kelvara.OnlineParams.exact()


def rows(n, seed, scale=1.0):
    rng = np.random.default_rng(seed)
    X = (scale * rng.normal(size=(n, 4))).astype(np.float32)
    y = (2.0 * X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return _kelvara.DMatrix.dense(X, float("nan"), {"label": y}), X, y


def online(mode=EXACT, n=200, rounds=4, **params):
    d, _, _ = rows(n, 0)
    return _kelvara.OnlineModel.train(_kelvara.Params({"max_depth": 3, **params}), d, rounds, mode)


def state(m):
    """What an update may change, as Python sees it."""
    data = m.data
    return m.model.save("json"), m.num_row, data.num_row, data.label.tobytes()


def indices(*values):
    return np.array(values, dtype=np.int64)


@pytest.mark.parametrize("tolerance, shown", [(1.5, "1.5"), (0, "0"), (float("nan"), "NaN"), (-2, "-2"),
                                              (float("inf"), "inf")])
def test_tolerance_outside_zero_to_one_is_refused(tolerance, shown):
    with pytest.raises(_exceptions.KelvaraError) as e:
        _kelvara.OnlineParams.approximate(tolerance)
    assert str(e.value) == f"invalid parameter `tolerance`: must be in (0, 1], got {shown}"
    assert type(e.value) is _exceptions.KelvaraError


def test_params_are_made_only_by_the_static_methods():
    assert isinstance(_kelvara.OnlineParams.approximate(1), _kelvara.OnlineParams)
    for cls in (_kelvara.OnlineParams, _kelvara.OnlineModel):
        with pytest.raises(TypeError):
            cls()


def test_refusals_of_train_and_from_model():
    d, _, _ = rows(60, 1)
    binary = _kelvara.DMatrix.dense(rows(60, 1)[1], float("nan"), {"label": (np.arange(60) % 2).astype(np.float32)})
    early = _kelvara.Booster.load(_support.model_bytes({"iterations": 10, "features": 4, "best_iteration": 4}), "auto")

    def train(params, data=d):
        return lambda: _kelvara.OnlineModel.train(_kelvara.Params(params), data, 2, EXACT)

    cases = [
        (train({"colsample_bynode": 0.5}), _exceptions.KelvaraError,
         "invalid parameter `subsample`: in-place updates need no row or column sampling (a retrain would draw "
         "different samples)"),
        (train({"objective": "binary:logistic", "langevin": True, "model_shrink_rate": 0,
                "pos_bagging_fraction": 0.5}, binary), _exceptions.KelvaraError,
         "invalid parameter `params`: in-place updates support only the settings they are proven sound for; leave "
         "`langevin`, `pos_bagging_fraction` at the default"),
        (train({"tree_method": "approx"}), _exceptions.KelvaraError,
         "invalid parameter `tree_method`: in-place updates need tree_method = hist"),
        (lambda: _kelvara.OnlineModel.from_model(early, _kelvara.Params({}), d, EXACT),
         _exceptions.IncompatibleModelError,
         "incompatible model for `booster`: an early-stopped model (best_iteration 4 of 10 iterations) is not "
         "updatable: slice it to its best iterations first (`slice(0, 5, 1)`)"),
        (lambda: _kelvara.OnlineModel.from_model(early.slice(0, 5, 1), _kelvara.Params({}),
                                                 rows(60, 1)[0].select_rows(indices(0, 1)), EXACT),
         None, None),
    ]
    for call, cls, message in cases:
        if cls is None:
            assert isinstance(call(), _kelvara.OnlineModel)
            continue
        with pytest.raises(cls) as e:
            call()
        assert str(e.value) == message


def test_refused_changes_leave_the_model_as_it_was():
    d, X, y = rows(7, 2)
    m = _kelvara.OnlineModel.train(_kelvara.Params({"max_depth": 2, "min_child_weight": 0}), d, 2, EXACT)
    one, _, _ = rows(1, 3)
    before = state(m)
    cases = [
        (None, indices(2, 2), _exceptions.KelvaraError, "invalid parameter `deletions`: row 2 is deleted twice"),
        (None, indices(7), _exceptions.KelvaraError, "invalid parameter `deletions`: row 7 is out of range for 7 rows"),
        (None, indices(*range(7)), _exceptions.KelvaraError,
         "invalid parameter `deletions`: an update must leave at least one row"),
        (None, indices(3, -1), _exceptions.KelvaraError, "deletions: negative row index -1"),
        (None, np.array([1.0]), TypeError, None),
        (None, np.zeros((1, 1), dtype=np.int64), TypeError, None),
        (None, [1], TypeError, "`deletions` must be a one-dimensional NumPy array of integers (any integer dtype), "
                               "got list"),
        (None, indices(0, 1, 2, 3, 4, 5, 6, 7, 8)[::2].astype(np.uint8), _exceptions.KelvaraError,
         "invalid parameter `deletions`: row 8 is out of range for 7 rows"),
    ]
    for additions, deletions, cls, message in cases:
        with pytest.raises(cls) as e:
            m.update(additions, deletions)
        if message is not None:
            assert str(e.value) == message
        assert state(m) == before
    # Every row deleted, one added: the update leaves that row.
    assert m.update(one, indices(*range(7)))[2] == 1
    assert m.num_row == 1 and m.data.num_row == 1


def test_approximate_mode_refuses_an_added_value_beyond_the_bins():
    m = online(_kelvara.OnlineParams.approximate(0.5))
    before = state(m)
    X = np.zeros((2, 4), dtype=np.float32)
    X[1, 1] = 1e6
    added = _kelvara.DMatrix.dense(X, float("nan"), {"label": np.zeros(2, np.float32)})
    with pytest.raises(_exceptions.InvalidDataError) as e:
        m.update(added, indices())
    assert str(e.value).startswith("invalid additions: added row 1 has feature 1 = 1000000, beyond the training "
                                   "data's bins, which the approximate mode keeps fixed; use the exact mode")
    assert state(m) == before
    # The mode it suggests, spelt as Python spells it, takes the same rows.
    suggested = re.search(r"`(\w+)\.(\w+)\(\)`", str(e.value))
    assert suggested, str(e.value)
    mode = getattr(getattr(_kelvara, suggested[1]), suggested[2])()
    assert online(mode).update(added, indices()) is not None


def node_count(booster):
    return sum(len(t["nodes"]) for t in json.loads(booster.save("json"))["trees"])


def test_exact_update_reports_and_renumbers_rows():
    m = online(n=150, rounds=5)
    saved = m.model.save("binary")
    assert m.update(None, indices()) == (node_count(m.model), 5, 150)
    assert m.model.save("binary") == saved
    _, _, y = rows(150, 0)
    assert m.update(None, indices(0)) is not None
    assert m.update(None, indices(0)) is not None
    assert m.num_row == 148 and m.data.num_row == 148
    # The second update's row 0 was the original row 1.
    np.testing.assert_array_equal(m.data.label, y[2:])


@pytest.mark.parametrize("mode", [EXACT, _kelvara.OnlineParams.approximate(0.3)], ids=["exact", "approximate"])
def test_stopped_or_failed_updates_change_nothing(mode):
    m = online(mode)
    added, _, _ = rows(5, 4, scale=0.5)
    before = state(m)
    seen = []

    def stop(i, scores):
        seen.append((i, scores))
        return True

    def read_model(i, scores):
        m.model

    def read_elsewhere(i, scores):
        out = {}

        def reader():
            out["num_row"] = m.num_row
            try:
                m.data
            except _exceptions.KelvaraError as e:
                out["data"] = str(e)
        t = threading.Thread(target=reader)
        t.start()
        t.join()
        seen.append(out)
        raise ValueError("from on_round")

    assert m.update(added, indices(1, 2), stop) is None
    assert seen[0][0] == 0 and (mode is EXACT or seen[0][1] == [])
    assert state(m) == before
    with pytest.raises(_exceptions.KelvaraError, match="^" + BUSY.replace("(", r"\(").replace(")", r"\)") + "$"):
        m.update(added, indices(1, 2), read_model)
    assert state(m) == before
    with pytest.raises(ValueError, match="from on_round"):
        m.update(added, indices(1, 2), read_elsewhere)
    assert seen[-1] == {"num_row": 200, "data": BUSY}
    assert state(m) == before
    report = m.update(added, indices(1, 2), lambda i, s: None)
    assert len(report) == 3 and report[2] > 0
    assert m.num_row == 203 and m.data.num_row == 203


def test_a_fault_while_holding_the_state_poisons_it(fault_class):
    m = online()
    with pytest.raises(fault_class, match="^the training thread panicked$"):
        _support.fault_while_holding(m)
    for access in (lambda: m.model, lambda: m.data, lambda: m.update(None, indices())):
        with pytest.raises(_exceptions.KelvaraError) as e:
            access()
        assert str(e.value) == POISONED
    assert m.num_row == 200


def test_from_model_works_on_its_own_copy():
    d, _, _ = rows(100, 5)
    params = _kelvara.Params({"max_depth": 2})
    booster, _ = _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 3})
    saved = booster.save("binary")
    m = _kelvara.OnlineModel.from_model(booster, params, d, _kelvara.OnlineParams.approximate(1))
    added, _, _ = rows(10, 6, scale=0.5)
    assert m.update(added, indices(0, 1)) is not None
    assert booster.save("binary") == saved
    assert m.model.save("binary") != saved
    assert d.num_row == 100


@pytest.mark.parametrize("mode", [EXACT, _kelvara.OnlineParams.approximate(0.2)], ids=["exact", "approximate"])
def test_random_updates_stops_and_busy_reads(mode):
    rng = random.Random(7)
    m = online(mode, n=120, rounds=3)
    for step in range(25):
        before = state(m)
        n = m.num_row
        deletions = indices(*rng.sample(range(n), rng.randint(0, 3)))
        k = rng.randint(0, 3)
        added = rows(k, 100 + step, scale=0.4)[0] if k else None
        action = rng.choice(["commit", "stop", "raise", "busy"])
        at = rng.randrange(3)

        def on_round(i, scores):
            if i != at:
                return False
            if action == "stop":
                return True
            if action == "raise":
                raise RuntimeError("stop here")
            if action == "busy":
                try:
                    m.model
                except _exceptions.KelvaraError as e:
                    assert str(e) == BUSY
            return False

        if action == "raise":
            with pytest.raises(RuntimeError):
                m.update(added, deletions, on_round)
        else:
            report = m.update(added, deletions, on_round)
            assert (report is None) == (action == "stop")
        if action in ("stop", "raise"):
            assert state(m) == before, step
        else:
            assert m.num_row == m.data.num_row == n - len(deletions) + k


CTRL_C = """
import os, signal
import numpy as np
from kelvara import _kelvara
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(0)
X = rng.normal(size=(300, 4)).astype(np.float32)
y = (2 * X[:, 0] - X[:, 1]).astype(np.float32)
d = _kelvara.DMatrix.dense(X, float("nan"), {"label": y})
mode = _kelvara.OnlineParams.exact() if MODE == "exact" else _kelvara.OnlineParams.approximate(0.5)
m = _kelvara.OnlineModel.train(_kelvara.Params({"max_depth": 3}), d, 4, mode)
added = _kelvara.DMatrix.dense(0.5 * X[:3], float("nan"), {"label": y[:3]})
before = (m.model.save("binary"), m.num_row)

def interrupt(i, scores):
    if i == AT:
        os.kill(os.getpid(), signal.SIGINT)

try:
    m.update(added, np.array([0], dtype=np.int64), interrupt)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
unchanged = (m.model.save("binary"), m.num_row) == before
again = m.update(added, np.array([0], dtype=np.int64))
print(outcome, unchanged, again is not None, m.num_row)
"""


@pytest.mark.parametrize("mode", ["exact", "approximate"])
@pytest.mark.parametrize("at", [1, 3], ids=["mid-update", "last-iteration"])
def test_ctrl_c_during_an_update_changes_nothing(mode, at):
    code = f"MODE = {mode!r}\nAT = {at}\n" + textwrap.dedent(CTRL_C)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["interrupted", "True", "True", "302"]
