"""Loss-guided and symmetric growth, multi-output trees and linear leaves
through `_kelvara.train`: each trains, saves and loads in the native formats
and predicts the same, and linear leaves with monotone constraints are refused
naming both settings."""

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from train_fixtures import regression


def three_targets(rows=400, seed=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    y = np.stack([X[:, 0] - X[:, 1], X[:, 2], X[:, 0] * X[:, 3]], axis=1).astype(np.float32)
    return _kelvara.DMatrix.dense(X, float("nan"), {"label": y})


SETTINGS = [
    {"grow_policy": "lossguide", "max_leaves": 6, "max_depth": 0},
    {"grow_policy": "symmetric", "max_depth": 3},
    {"multi_strategy": "multi_output_tree", "max_depth": 3},
    {"multi_strategy": "multi_output_tree", "grow_policy": "lossguide", "max_leaves": 5},
    {"linear_tree": True, "linear_lambda": 0.5, "max_depth": 3},
]


@pytest.mark.parametrize("settings", SETTINGS)
def test_each_growth_trains_saves_loads_and_predicts_the_same(settings):
    d = three_targets() if "multi_strategy" in settings else regression(rows=400)[0]
    booster, _ = _kelvara.train({"params": _kelvara.Params(settings), "dtrain": d, "num_boost_round": 3})
    want = booster.predict(d, "margin", None)
    assert np.isfinite(want).all()
    for fmt in ["binary", "json"]:
        loaded = _kelvara.Booster.load(booster.save(fmt), fmt)
        assert np.array_equal(loaded.predict(d, "margin", None), want)
        assert loaded.save("binary") == booster.save("binary")


def test_linear_leaves_with_monotone_constraints_are_refused():
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.Params({"linear_tree": True, "monotone_constraints": [0, 1]})
    assert str(info.value) == ("invalid parameter `linear_tree`: is not supported with `monotone_constraints`: "
                               "a linear leaf does not keep the monotone order")
