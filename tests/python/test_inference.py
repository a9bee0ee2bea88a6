"""Boulevard training, `BoulevardInference` and `honest_refit` through the module."""

import gc
import math
from statistics import NormalDist

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara

BoulevardInference = _kelvara.BoulevardInference


def rows(n, seed, labels=True):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)).astype(np.float32)
    y = (2 * X[:, 0] - X[:, 1] + 0.5 * rng.normal(size=n)).astype(np.float32)
    return _kelvara.DMatrix.dense(X, math.nan, {"label": y} if labels else {}), y


def boulevard(train, rounds=10, **extra):
    params = _kelvara.Params({"booster": "boulevard", "max_depth": 3, "eta": 0.8, "subsample": 0.8, **extra})
    booster, _ = _kelvara.train({"params": params, "dtrain": train, "num_boost_round": rounds})
    return booster


@pytest.fixture(scope="module")
def fitted():
    train, _ = rows(300, 1)
    return boulevard(train), train


def test_fit_refuses_its_arguments_before_any_work(fitted):
    booster, train = fitted
    holdout, _ = rows(20, 2)
    cases = [
        ((booster, train, holdout, 0.5, None, 0), _exceptions.KelvaraError,
         "pass either holdout rows or a known noise_variance, not both"),
        ((booster, train, None, None, 0, 0), _exceptions.KelvaraError, "landmarks must be at least 1, got 0"),
        ((booster, train, None, None, -1, 0), _exceptions.KelvaraError,
         "`landmarks` must be a non-negative integer below 2^64, got -1"),
        ((booster, train, None, None, None, -3), _exceptions.KelvaraError,
         "`seed` must be a non-negative integer below 2^64, got -3"),
        ((booster, train, None, "0.5", None, 0), TypeError, None),
        ((train, train, None, None, None, 0), TypeError, None),
        ((booster, train, booster, None, None, 0), TypeError, None),
    ]
    for args, kind, message in cases:
        with pytest.raises(kind) as info:
            BoulevardInference.fit(*args)
        if message is not None:
            assert str(info.value) == message
    with pytest.raises(TypeError):
        BoulevardInference.fit(booster, train, None, None, None)  # every argument is required
    with pytest.raises(TypeError):
        BoulevardInference()


def test_the_noise_variance_comes_from_its_source(fitted):
    booster, train = fitted
    holdout, y_hold = rows(150, 3)
    _, y_train = rows(300, 1)

    def residual(d, y):
        return float(np.mean((y.astype(np.float64) - booster.predict(d, "value").astype(np.float64)) ** 2))

    assert BoulevardInference.fit(booster, train, None, 0.7, None, 0).noise_variance == 0.7
    assert BoulevardInference.fit(booster, train, None, None, None, 0).noise_variance == pytest.approx(
        residual(train, y_train), rel=1e-12)
    assert BoulevardInference.fit(booster, train, holdout, None, None, 0).noise_variance == pytest.approx(
        residual(holdout, y_hold), rel=1e-12)
    with pytest.raises(_exceptions.KelvaraError,
                       match=r"^invalid parameter `noise_variance`: the noise variance must be finite"):
        BoulevardInference.fit(booster, train, None, 0.0, None, 0)
    bare, _ = rows(300, 1, labels=False)
    with pytest.raises(_exceptions.InvalidDataError, match=r"^invalid train: needs labels$"):
        BoulevardInference.fit(booster, bare, None, None, None, 0)


def test_standard_errors_and_intervals(fitted):
    booster, train = fitted
    inference = BoulevardInference.fit(booster, train, None, None, None, 0)
    query, _ = rows(50, 4, labels=False)
    se = inference.standard_errors(query)
    assert se.shape == (50,) and se.dtype == np.float64 and (se > 0).all()
    z = NormalDist().inv_cdf(0.95)
    pred = booster.predict(query, "value")
    for method, scale in ((inference.confidence_intervals, se),
                          (inference.reproduction_intervals, math.sqrt(2) * se),
                          (inference.prediction_intervals, np.sqrt(se ** 2 + inference.noise_variance))):
        bounds = method(query, 0.1)
        assert bounds.shape == (50, 2) and bounds.dtype == np.float64
        np.testing.assert_allclose(bounds.mean(axis=1), pred, rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose((bounds[:, 1] - bounds[:, 0]) / 2, z * scale, rtol=1e-9)
    with pytest.raises(_exceptions.KelvaraError, match=r"^invalid parameter `alpha`: must be in \(0, 1\), got 1$"):
        inference.confidence_intervals(query, 1.0)
    with pytest.raises(_exceptions.KelvaraError) as info:
        inference.calibrated_prediction_intervals(query, 0.1)
    assert str(info.value) == ("invalid parameter `holdout`: calibrated intervals need holdout rows: pass labelled "
                               "`holdout` rows to `fit`")
    with pytest.raises(AttributeError):
        inference.noise_variance = 1.0


def test_nystrom_over_every_row_matches_the_exact_solver(fitted):
    booster, train = fitted
    query, _ = rows(40, 5, labels=False)
    exact = BoulevardInference.fit(booster, train, None, 0.5, None, 0).standard_errors(query)
    for seed in (0, 9):
        nystrom = BoulevardInference.fit(booster, train, None, 0.5, 300, seed).standard_errors(query)
        np.testing.assert_allclose(nystrom, exact, rtol=1e-6)
    few = BoulevardInference.fit(booster, train, None, 0.5, 30, 1).standard_errors(query)
    assert few.shape == (40,) and np.isfinite(few).all()


def test_the_object_outlives_its_booster_and_holdout():
    train, _ = rows(200, 6)
    holdout, _ = rows(100, 7)
    query, _ = rows(10, 8, labels=False)
    booster = boulevard(train)
    inference = BoulevardInference.fit(booster, train, holdout, None, None, 0)
    before = inference.calibrated_prediction_intervals(query, 0.2)
    del booster, holdout, train
    gc.collect()
    np.testing.assert_array_equal(inference.calibrated_prediction_intervals(query, 0.2), before)
    assert np.isfinite(before).all()


def test_honest_refit_keeps_the_structures_and_refits_the_leaves(fitted):
    booster, _ = fitted
    values, y = rows(250, 10)
    refit = _kelvara.honest_refit(booster, values)
    assert isinstance(refit, _kelvara.Booster)
    np.testing.assert_array_equal(refit.predict_leaf(values), booster.predict_leaf(values))
    assert not np.array_equal(refit.predict(values, "value"), booster.predict(values, "value"))
    assert refit.boulevard == booster.boulevard
    # Its inference runs over the refit rows; the original model's does not.
    assert BoulevardInference.fit(refit, values, None, None, None, 0).noise_variance > 0
    with pytest.raises(_exceptions.InvalidDataError, match=r"^invalid train: leaf \d+ of tree \d+ was grown on"):
        BoulevardInference.fit(booster, values, None, None, None, 0)


def test_honest_refit_refuses_what_it_cannot_refit(fitted):
    booster, train = fitted
    plain, _ = _kelvara.train({"params": _kelvara.Params({"max_depth": 2}), "dtrain": train, "num_boost_round": 2})
    # Named as the argument the caller passed.
    with pytest.raises(_exceptions.IncompatibleModelError, match="^incompatible model for `booster`: not a Boulevard "
                                                                 "fit"):
        _kelvara.honest_refit(plain, train)
    with pytest.raises(_exceptions.IncompatibleModelError, match="^incompatible model for `booster`: not a Boulevard "
                                                                 "fit"):
        BoulevardInference.fit(plain, train, None, None, None, 0)
    bare, _ = rows(30, 11, labels=False)
    with pytest.raises(_exceptions.InvalidDataError, match=r"^invalid values: needs labels$"):
        _kelvara.honest_refit(booster, bare)
    with pytest.raises(TypeError):
        _kelvara.honest_refit(booster, None)
