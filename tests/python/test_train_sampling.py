"""Row sampling, gradient-based sampling, DART and Langevin boosting through
`_kelvara.train`: each trains, its draws repeat with the seed, and the
request checks of balanced bagging reach Python through the error mapping."""

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from train_fixtures import regression


def binary(rows=400, seed=1, **info):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 4)).astype(np.float32)
    y = (X[:, 0] - X[:, 2] > 0).astype(np.float32)
    return _kelvara.DMatrix.dense(X, float("nan"), {"label": y, **info})


SETTINGS = [
    ({"subsample": 0.5, "num_parallel_tree": 2}, "regression"),
    ({"objective": "binary:logistic", "pos_bagging_fraction": 0.8, "neg_bagging_fraction": 0.3}, "binary"),
    ({"objective": "rank:ndcg", "bagging_by_query": True, "subsample": 0.5}, "grouped"),
    ({"sampling_method": "gradient_based", "subsample": 0.3}, "regression"),
    ({"sampling_method": "gradient_based", "subsample": 0.3, "tree_method": "approx"}, "regression"),
    ({"booster": "dart", "rate_drop": 0.3, "one_drop": True}, "regression"),
    ({"langevin": True, "diffusion_temperature": 100.0}, "regression"),
    ({"posterior_sampling": True}, "regression"),
]


def data(kind):
    if kind == "regression":
        return regression(rows=400)[0]
    if kind == "binary":
        return binary()
    return binary(group=[40] * 10)


@pytest.mark.parametrize("settings,kind", SETTINGS)
def test_sampled_runs_train_and_repeat_with_their_seed(settings, kind):
    d = data(kind)

    def trained(seed):
        params = _kelvara.Params({"max_depth": 3, "seed": seed, **settings})
        booster, _ = _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 4})
        return booster

    first = trained(7)
    assert first.num_boosted_rounds == 4
    assert np.isfinite(first.predict(d, "margin", None)).all()
    assert trained(7).save("binary") == first.save("binary")
    assert trained(8).save("binary") != first.save("binary")


@pytest.mark.parametrize("labels,width,message", [
    ([0, 1, 1, 0.5], 1, "invalid labels: balanced bagging requires labels exactly 0 or 1"),
    ([0, 1, 1, 0, 1, 0, 0, 1], 2, "invalid labels: balanced bagging requires exactly one label column"),
])
def test_balanced_bagging_label_refusals(labels, width, message):
    X = np.zeros((4, 2), dtype=np.float32)
    y = np.asarray(labels, dtype=np.float32).reshape(4, width) if width > 1 else np.asarray(labels, np.float32)
    d = _kelvara.DMatrix.dense(X, float("nan"), {"label": y})
    params = _kelvara.Params({"objective": "binary:logistic", "pos_bagging_fraction": 0.5})
    with pytest.raises(_exceptions.InvalidDataError) as info:
        _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 1})
    assert str(info.value) == message
