"""`EbmInference` and the honest refit of Boulevard EBMs through the module."""

import math
import threading
from statistics import NormalDist

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara

EbmInference = _kelvara.EbmInference


def rows(n, seed, labels=True):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)).astype(np.float32)
    y = (2 * X[:, 0] - X[:, 1] + X[:, 2] * X[:, 3] + 0.5 * rng.normal(size=n)).astype(np.float32)
    return _kelvara.DMatrix.dense(X, math.nan, {"label": y} if labels else {}), y


def ebm(train, rounds=6, **extra):
    params = _kelvara.Params({"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 2, "max_depth": 2,
                              "eta": 0.5, "subsample": 0.8, **extra})
    booster, _ = _kelvara.train({"params": params, "dtrain": train, "num_boost_round": rounds})
    return booster


@pytest.fixture(scope="module")
def fitted():
    train, _ = rows(300, 1)
    booster = ebm(train)
    return booster, train, EbmInference.fit(booster, train, None, None, None, 0)


def test_fit_refuses_as_boulevard_inference_does(fitted):
    booster, train, _ = fitted
    holdout, _ = rows(20, 2)
    with pytest.raises(_exceptions.KelvaraError) as info:
        EbmInference.fit(booster, train, holdout, 0.5, None, 0)
    assert str(info.value) == "pass either holdout rows or a known noise_variance, not both"
    with pytest.raises(_exceptions.KelvaraError) as info:
        EbmInference.fit(booster, train, None, None, 0, 0)
    assert str(info.value) == "landmarks must be at least 1, got 0"
    with pytest.raises(_exceptions.KelvaraError):
        EbmInference.fit(booster, train, None, None, -1, 0)
    with pytest.raises(TypeError):
        EbmInference()
    classic, _ = _kelvara.train({"params": _kelvara.Params({"booster": "ebm", "max_depth": 2}), "dtrain": train,
                                 "num_boost_round": 2})
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        EbmInference.fit(classic, train, None, None, None, 0)
    assert str(info.value) == ("incompatible model for `booster`: not a Boulevard EBM: train it with `booster = ebm` "
                               "and `ebm_boulevard`")


def test_bands_standard_errors_and_intervals(fitted):
    booster, train, inference = fitted
    query, _ = rows(40, 3, labels=False)
    X_query = np.random.default_rng(3).normal(size=(40, 4)).astype(np.float32)
    assert inference.noise_variance > 0
    assert inference.intercept_standard_error == pytest.approx(math.sqrt(inference.noise_variance / 300), rel=1e-15)
    terms = len(_kelvara.shape_functions(booster)[1])
    for term in range(terms):
        shape, se, lower, upper = inference.term_bands(term, 0.1)
        assert isinstance(shape, _kelvara.TermShape)
        for array in (se, lower, upper):
            assert array.dtype == np.float64 and array.shape == shape.values.shape
        assert (se >= 0).all() and (lower <= upper).all()
        z = NormalDist().inv_cdf(0.95)
        np.testing.assert_allclose(upper - shape.values, z * se, rtol=1e-12, atol=1e-12)
        # A row's term standard error is that of the cell it falls in.
        per_row = inference.term_standard_errors(term, query)
        assert per_row.shape == (40,)
        flat = se.reshape(-1)
        cells = [shape.cell([X_query[r, f] for f in shape.features]) for r in range(40)]
        np.testing.assert_allclose(per_row, flat[cells], rtol=1e-12)
    se = inference.standard_errors(query)
    assert se.shape == (40,) and (se > 0).all() and np.isfinite(se).all()
    assert (se ** 2 >= inference.noise_variance / 300 * (1 - 1e-12)).all()
    conf = inference.confidence_intervals(query, 0.1)
    pred = inference.prediction_intervals(query, 0.1)
    assert conf.shape == pred.shape == (40, 2)
    z = NormalDist().inv_cdf(0.95)
    np.testing.assert_allclose((conf[:, 1] - conf[:, 0]) / 2, z * se, rtol=1e-5)
    half_p = (pred[:, 1] - pred[:, 0]) / 2
    np.testing.assert_allclose(half_p ** 2, (z * se) ** 2 + z * z * inference.noise_variance, rtol=1e-4)
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        inference.term_bands(terms, 0.1)
    assert str(info.value) == f"incompatible model for `term`: the model has {terms} terms, got {terms}"
    with pytest.raises(_exceptions.KelvaraError) as info:
        inference.term_bands(0, 0.0)
    assert str(info.value) == "invalid parameter `alpha`: must be in (0, 1), got 0"
    with pytest.raises(_exceptions.KelvaraError):
        inference.term_bands(-1, 0.1)


def test_eight_threads_share_one_object(fitted):
    booster, _, inference = fitted
    query, _ = rows(64, 4, labels=False)
    terms = len(_kelvara.shape_functions(booster)[1])

    def answers():
        out = [inference.standard_errors(query), inference.prediction_intervals(query, 0.2)]
        for term in range(terms):
            out.append(inference.term_bands(term, 0.2)[1])
            out.append(inference.term_standard_errors(term, query))
        return out

    expected = answers()
    results = [None] * 8

    def work(k):
        results[k] = answers()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert len(got) == len(expected)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)


def test_honest_refit_of_a_boulevard_ebm(fitted):
    booster, _, _ = fitted
    values, y = rows(200, 5)
    refit = _kelvara.honest_refit(booster, values)
    np.testing.assert_array_equal(refit.predict_leaf(values), booster.predict_leaf(values))
    intercept, shapes = _kelvara.shape_functions(refit)
    assert len(shapes) == len(_kelvara.shape_functions(booster)[1])
    inference = EbmInference.fit(refit, values, None, None, 500, 1)
    assert inference.noise_variance > 0
    with pytest.raises(_exceptions.InvalidDataError, match=r"^invalid train: a leaf of term \[\d(, \d)?\] was grown"):
        EbmInference.fit(booster, values, None, None, None, 0)


# A Boulevard EBM estimates the label, not a multiple of it: two copies of one
# feature share its signal, correlated features keep their own effects (a
# contrast of them shrinks as in ridge regression, not to nothing), and on an
# additive set it fits as the classic EBM does with the same trees and rounds.
def boulevard_and_classic(X, y, eta, rounds, **extra):
    train = _kelvara.DMatrix.dense(X, math.nan, {"label": y})
    out = []
    for boulevard in (True, False):
        params = {"booster": "ebm", "eta": eta, **extra}
        if boulevard:
            params["ebm_boulevard"] = True
        booster, _ = _kelvara.train({"params": _kelvara.Params(params), "dtrain": train, "num_boost_round": rounds})
        out.append(booster)
    return out


def additive_rows(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, 5)).astype(np.float32)
    f = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 - 0.7 * X[:, 2] + np.where(X[:, 3] > 0, 1.0, -1.0) + 0.3 * X[:, 4]
    return X, f, (f + 0.5 * rng.normal(size=n)).astype(np.float32)


@pytest.mark.parametrize("eta", [0.04, 0.3, 1.0])
def test_a_boulevard_ebm_estimates_the_label(eta):
    rng = np.random.default_rng(58)
    x = rng.normal(size=1500).astype(np.float32)
    X = np.ascontiguousarray(np.stack([x, x], axis=1))
    y = (x + 0.1 * rng.normal(size=1500)).astype(np.float32)
    boulevard, classic = boulevard_and_classic(X, y, eta, 300, max_depth=3)
    plain = _kelvara.DMatrix.dense(X, math.nan, None)
    for booster in (boulevard, classic):
        slope = np.polyfit(x, booster.predict(plain, "value"), 1)[0]
        assert abs(slope - 1.0) < 0.05, (booster is boulevard, slope)

    X, _, y = additive_rows(3000, 1)
    X_test, _, y_test = additive_rows(2000, 2)
    test = _kelvara.DMatrix.dense(X_test, math.nan, None)
    boulevard, classic = boulevard_and_classic(X, y, eta, 300, max_depth=3, ebm_interactions=2)
    rmse = [math.sqrt(np.mean((b.predict(test, "value") - y_test) ** 2)) for b in (boulevard, classic)]
    assert rmse[0] < 1.1 * rmse[1], rmse


def correlated_rows(n, seed):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, 2))
    X = np.stack([z[:, 0], 0.9 * z[:, 0] + math.sqrt(1 - 0.81) * z[:, 1]], axis=1).astype(np.float32)
    return X, 0.3 * rng.normal(size=n)


def effects(X, y, eta, depth):
    """The least-squares coefficients of a Boulevard EBM's fit on the features."""
    train = _kelvara.DMatrix.dense(X, math.nan, {"label": y.astype(np.float32)})
    params = _kelvara.Params({"booster": "ebm", "ebm_boulevard": True, "eta": eta, "max_depth": depth,
                              "subsample": 0.8})
    booster, _ = _kelvara.train({"params": params, "dtrain": train, "num_boost_round": 300})
    design = np.column_stack([np.ones(len(X)), X])
    return np.linalg.lstsq(design, booster.predict(train, "value"), rcond=None)[0][1:]


@pytest.mark.parametrize("eta, depth, least_contrast", [(0.3, 2, 0.35), (1.0, 2, 0.35), (1.0, 4, 0.55)])
def test_correlated_features_keep_their_effects(eta, depth, least_contrast):
    X, noise = correlated_rows(4000, 61)
    total = effects(X, X[:, 0] + X[:, 1] + noise, eta, depth)
    assert np.all(np.abs(total - 1.0) < 0.15) and abs(total[0] - total[1]) < 0.1, total
    contrast = effects(X, X[:, 0] - X[:, 1] + noise, eta, depth)
    assert contrast[0] >= least_contrast and -contrast[1] >= least_contrast, contrast
    assert abs(contrast[0] + contrast[1]) < 0.1, contrast


def test_standard_errors_are_the_spread_of_refits_on_fresh_noise():
    # With the structures held fixed the model is a linear smoother of the
    # labels: refits on fresh noise scatter as the standard errors say. 200
    # draws put each row's spread within 5% of its own value.
    X, f, y = additive_rows(1000, 6)
    X_query, _, _ = additive_rows(200, 7)
    train = _kelvara.DMatrix.dense(X, math.nan, {"label": y})
    query = _kelvara.DMatrix.dense(X_query, math.nan, None)
    params = _kelvara.Params({"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 2, "max_depth": 2,
                              "eta": 0.5, "subsample": 0.8})
    booster, _ = _kelvara.train({"params": params, "dtrain": train, "num_boost_round": 100})
    rng = np.random.default_rng(8)
    draws = []
    for _ in range(200):
        labels = (f + 0.5 * rng.normal(size=len(f))).astype(np.float32)
        refit = _kelvara.honest_refit(booster, _kelvara.DMatrix.dense(X, math.nan, {"label": labels}))
        draws.append(refit.predict(query, "value"))
    spread = np.std(np.array(draws), axis=0, ddof=1)
    se = EbmInference.fit(refit, train, None, 0.25, None, 0).standard_errors(query)
    low, high = np.quantile(spread / se, [0.05, 0.95])
    assert 0.9 <= low and high <= 1.1, (low, high)


def test_intervals_cover_held_out_rows():
    # The noise variance from held-out rows: the training residuals fall
    # short of it by the fit's optimism.
    X, f, y = additive_rows(3000, 3)
    X_hold, _, y_hold = additive_rows(1000, 5)
    X_test, _, y_test = additive_rows(1000, 4)
    boulevard, _ = boulevard_and_classic(X, y, 0.3, 200, max_depth=2, ebm_interactions=2)
    train = _kelvara.DMatrix.dense(X, math.nan, {"label": y})
    holdout = _kelvara.DMatrix.dense(X_hold, math.nan, {"label": y_hold})
    test = _kelvara.DMatrix.dense(X_test, math.nan, None)
    pred = EbmInference.fit(boulevard, train, holdout, None, None, 0).prediction_intervals(test, 0.1)
    covered = np.mean((pred[:, 0] <= y_test) & (y_test <= pred[:, 1]))
    assert 0.88 <= covered <= 0.92, covered
    # Confidence intervals cover the smoother's mean (the model refitted on
    # the noiseless labels), not the function itself, which the smoothing
    # biases.
    smooth = _kelvara.honest_refit(boulevard, _kelvara.DMatrix.dense(X, math.nan, {"label": f.astype(np.float32)}))
    conf = EbmInference.fit(boulevard, train, None, 0.25, None, 0).confidence_intervals(test, 0.1)
    mean = smooth.predict(test, "value")
    covered = np.mean((conf[:, 0] <= mean) & (mean <= conf[:, 1]))
    assert 0.85 <= covered <= 0.98, covered
