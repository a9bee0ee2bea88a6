"""Split-conformal and conformalized-quantile intervals."""

import gc
import math

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense, features, stump_booster

SplitConformal = _kelvara.SplitConformal
ConformalizedQuantile = _kelvara.ConformalizedQuantile


def labelled(booster, rows, seed, noise=1.0, weight=None):
    """Rows whose labels are the model's predictions plus Gaussian noise."""
    X = features(rows, booster.num_features, seed=seed)
    f = booster.predict(dense(X), "value")
    y = (f + noise * np.random.default_rng(seed + 100).standard_normal(rows)).astype(np.float32)
    info = {"label": y}
    if weight is not None:
        info["weight"] = weight
    return X, y, dense(X, **info)


def test_split_conformal_covers_one_minus_alpha():
    b = stump_booster(iterations=6)
    _, _, cal = labelled(b, 5000, seed=1)
    _, y, test = labelled(b, 10_000, seed=2)
    for alpha in (0.1, 0.3):
        sc = SplitConformal.calibrate(b, cal, alpha)
        assert sc.alpha == alpha and sc.n_calibration == 5000 and 0 < sc.half_width < math.inf
        bounds = sc.predict_interval(test)
        assert bounds.shape == (10_000, 2) and bounds.dtype == np.float32
        coverage = np.mean((bounds[:, 0] <= y) & (y <= bounds[:, 1]))
        assert abs(coverage - (1 - alpha)) < 0.02


def test_the_calibrated_object_keeps_its_model_alive():
    b = stump_booster(iterations=6)
    _, _, cal = labelled(b, 200, seed=3)
    X = features(5, 4, seed=4)
    expected = b.predict(dense(X), "value")
    sc = SplitConformal.calibrate(b, cal, 0.2)
    del b
    gc.collect()
    bounds = sc.predict_interval(dense(X))
    np.testing.assert_allclose(bounds.mean(axis=1), expected, rtol=1e-5)


@pytest.mark.parametrize("alpha", [0.0, 1.0, math.nan, -0.5])
def test_alpha_outside_the_open_unit_interval_is_refused(alpha):
    b = stump_booster()
    _, _, cal = labelled(b, 50, seed=5)
    for call in (lambda: SplitConformal.calibrate(b, cal, alpha),
                 lambda: ConformalizedQuantile.calibrate((b, b), cal, alpha)):
        with pytest.raises(_exceptions.KelvaraError) as info:
            call()
        assert str(info.value).startswith("invalid parameter `alpha`: miscoverage level must be in (0, 1), got ")
    assert SplitConformal.calibrate(b, cal, 0.5).alpha == 0.5
    with pytest.raises(TypeError) as info:
        SplitConformal.calibrate(b, cal, "0.1")
    assert "while processing 'alpha'" in info.value.__notes__


def test_too_few_rows_give_infinite_intervals():
    b = stump_booster()
    _, _, cal = labelled(b, 5, seed=6)
    sc = SplitConformal.calibrate(b, cal, 0.1)
    assert sc.half_width == math.inf
    bounds = sc.predict_interval(dense(features(3, 4)))
    assert (bounds[:, 0] == -np.inf).all() and (bounds[:, 1] == np.inf).all()


def test_calibration_rows_and_weights():
    b = stump_booster()
    _, _, equal = labelled(b, 50, seed=7, weight=np.full(50, 2.0, dtype=np.float32))
    assert SplitConformal.calibrate(b, equal, 0.2).n_calibration == 50
    _, _, unequal = labelled(b, 50, seed=7, weight=np.linspace(1, 2, 50, dtype=np.float32))
    with pytest.raises(_exceptions.InvalidDataError) as info:
        SplitConformal.calibrate(b, unequal, 0.2)
    assert "conformal calibration does not support non-uniform instance weights" in str(info.value)
    with pytest.raises(_exceptions.InvalidDataError) as info:
        SplitConformal.calibrate(b, dense(features(10, 4)), 0.2)
    assert str(info.value) == "invalid labels: missing; the conformal calibration set has no labels"
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        SplitConformal.calibrate(stump_booster(outputs=2), equal, 0.2)
    assert str(info.value) == "incompatible model for `booster`: expected a single-output model, got 2 outputs"


def test_two_model_band():
    lower = stump_booster(iterations=4, base_score=[-1.0])
    upper = stump_booster(iterations=4, base_score=[1.0])
    _, _, cal = labelled(stump_booster(iterations=4), 2000, seed=8)
    _, y, test = labelled(stump_booster(iterations=4), 10_000, seed=9)
    cq = ConformalizedQuantile.calibrate((lower, upper), cal, 0.1)
    assert cq.n_calibration == 2000 and cq.alpha == 0.1 and math.isfinite(cq.correction)
    bounds = cq.predict_interval(test)
    coverage = np.mean((bounds[:, 0] <= y) & (y <= bounds[:, 1]))
    assert abs(coverage - 0.9) < 0.02


def test_two_models_must_share_their_features():
    _, _, cal = labelled(stump_booster(), 50, seed=10)
    with pytest.raises(_exceptions.KelvaraError) as info:
        ConformalizedQuantile.calibrate((stump_booster(features=4), stump_booster(features=3)), cal, 0.1)
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value) == "dimension mismatch: upper quantile model feature count (expected 4, got 3)"


@pytest.mark.parametrize("models,error", [([None, None], TypeError), ("ab", TypeError), ((1, 2, 3), ValueError),
                                          ((1,), ValueError), ((None, None), TypeError)])
def test_models_must_be_a_pair_of_boosters(models, error):
    _, _, cal = labelled(stump_booster(), 50, seed=11)
    if models == [None, None]:
        models = [stump_booster(), stump_booster()]
    with pytest.raises(error) as info:
        ConformalizedQuantile.calibrate(models, cal, 0.1)
    assert "while processing 'models'" in info.value.__notes__


def test_two_outputs_of_one_model():
    b = stump_booster(iterations=4, outputs=2, base_score=[-1.0, 1.0])
    _, _, cal = labelled(stump_booster(iterations=4), 100, seed=12)
    cq = ConformalizedQuantile.calibrate_outputs(b, (0, 1), cal, 0.2)
    assert cq.n_calibration == 100
    with pytest.raises(_exceptions.KelvaraError) as info:
        ConformalizedQuantile.calibrate_outputs(b, (1, 1), cal, 0.1)
    assert str(info.value) == "invalid parameter `outputs`: the two outputs must differ, got (1, 1)"
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        ConformalizedQuantile.calibrate_outputs(b, (0, 5), cal, 0.1)
    assert str(info.value) == ("incompatible model for `outputs[1]`: output index 5 is out of range for a model "
                               "with 2 outputs")
    with pytest.raises(ValueError) as info:
        ConformalizedQuantile.calibrate_outputs(b, (0, 1, 2), cal, 0.1)
    assert "while processing 'outputs'" in info.value.__notes__


def test_distribution_band_uses_the_alpha_halves():
    b = stump_booster(iterations=4, outputs=2, objective="dist:normal", base_score=[0.0, 0.0])
    _, _, cal = labelled(stump_booster(iterations=4), 500, seed=13)
    cq = ConformalizedQuantile.calibrate_distribution(b, cal, 0.1)
    X = features(20, 4, seed=14)
    dists = b.predict_distribution(dense(X))
    bounds = cq.predict_interval(dense(X))
    np.testing.assert_allclose(bounds[:, 0], dists.quantile(0.05) - cq.correction, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(bounds[:, 1], dists.quantile(0.95) + cq.correction, rtol=1e-6, atol=1e-6)
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        ConformalizedQuantile.calibrate_distribution(stump_booster(), cal, 0.1)
    assert "does not predict distributions" in str(info.value)


def test_classes_have_no_constructor():
    for cls in (SplitConformal, ConformalizedQuantile):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "kelvara._kelvara"
