"""Distributions predicted by dist:* models."""

import math

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense, features, stump_booster


def distributions(objective, rows=3, base_score=None, iterations=0):
    outputs = 1 if objective == "dist:poisson" else 2
    b = stump_booster(iterations=iterations, outputs=outputs, objective=objective, base_score=base_score)
    return b.predict_distribution(dense(features(rows, 4)))


def test_repr_len_and_class():
    d = distributions("dist:normal")
    assert repr(d) == "Distributions(family='dist:normal', rows=3)"
    assert len(d) == 3
    assert type(d).__module__ == "kelvara" and _kelvara.Distributions is type(d)
    with pytest.raises(TypeError):
        _kelvara.Distributions()
    with pytest.raises(AttributeError):
        d.family = "dist:gamma"


FAMILIES = [
    ("dist:normal", ["mu", "sigma"]),
    ("dist:lognormal", ["mu", "sigma"]),
    ("dist:gamma", ["mean", "shape"]),
    ("dist:poisson", ["rate"]),
    ("dist:negbinomial", ["mean", "size"]),
]


@pytest.mark.parametrize("objective,names", FAMILIES)
def test_params_follow_the_family(objective, names):
    d = distributions(objective, rows=4, base_score=[0.5, -0.25], iterations=3)
    assert d.family == objective and d.param_names == names
    params = d.params
    assert params.shape == (4, len(names)) and params.dtype == np.float64
    np.testing.assert_allclose(d.std(), np.sqrt(d.variance()), rtol=1e-15)


def test_parameters_from_margins():
    # Margins 0.5 and 100: sigma is exp of the margin clamped to 30.
    normal = distributions("dist:normal", base_score=[0.5, 100.0]).params
    np.testing.assert_array_equal(normal, [[np.float32(0.5), math.exp(30)]] * 3)
    gamma = distributions("dist:gamma", base_score=[-40.0, 1.0]).params
    np.testing.assert_array_equal(gamma, [[math.exp(-30), math.exp(1)]] * 3)


def test_lognormal_summaries_keep_small_sigma_precise():
    mu, log_sigma = 0.25, math.log(1e-9)
    d = distributions("dist:lognormal", base_score=[mu, log_sigma])
    sigma = d.params[0, 1]
    assert d.mean()[0] == math.exp(mu + sigma * (sigma * 0.5))
    assert d.variance()[0] == math.expm1(sigma * sigma) * math.exp(2 * mu + sigma * sigma)
    assert d.variance()[0] > 0


def test_interval_levels():
    d = distributions("dist:normal", base_score=[1.0, 0.0])
    ends = d.interval(0)
    assert ends.shape == (3, 2)
    np.testing.assert_array_equal(ends[:, 0], ends[:, 1])
    np.testing.assert_allclose(ends[:, 0], d.quantile(0.5))
    np.testing.assert_allclose(d.interval(0.9), np.stack([d.quantile(0.05), d.quantile(0.95)], axis=1))
    np.testing.assert_array_equal(d.interval(1), np.stack([d.quantile(0), d.quantile(1)], axis=1))


# A coverage outside [0, 1] holds no interval: NaN at both ends, never an
# inverted band (below 0 the two quantiles would cross).
@pytest.mark.parametrize("family, base", [("dist:normal", [1.0, 0.0]), ("dist:poisson", [1.0])])
@pytest.mark.parametrize("coverage", [-0.1, -1.0, -1e308, -math.inf, 1.5, 1e308, math.inf, math.nan])
def test_interval_outside_zero_to_one_is_nan(family, base, coverage):
    ends = distributions(family, base_score=base).interval(coverage)
    assert ends.shape == (3, 2) and np.isnan(ends).all()


def test_float_arguments():
    d = distributions("dist:poisson", base_score=[1.0])
    np.testing.assert_array_equal(d.quantile(1), d.quantile(1.0))

    class Level:
        def __float__(self):
            return 0.5

    np.testing.assert_array_equal(d.quantile(Level()), d.quantile(0.5))
    np.testing.assert_array_equal(d.quantile(np.array(0.5)), d.quantile(0.5))  # zero-dimensional: one number


# One level for every row: what is no single number is refused by the
# argument's name, an array of levels too.
@pytest.mark.parametrize("method,param,value,shown", [
    ("quantile", "q", "0.5", "str '0.5'"),
    ("quantile", "q", np.full(3, 0.5), "float64 array of shape (3,)"),
    ("quantile", "q", np.array([0.5]), "float64 array of shape (1,)"),
    ("interval", "coverage", None, "None"),
    ("interval", "coverage", np.array([0.9], dtype=np.float32), "float32 array of shape (1,)"),
])
def test_float_argument_refusals(method, param, value, shown):
    d = distributions("dist:poisson", base_score=[1.0])
    with pytest.raises(TypeError) as info:
        getattr(d, method)(value)
    assert str(info.value) == f"`{param}` must be one number for every row, got {shown}: call once per value"
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("method", ["cdf", "log_prob", "crps"])
def test_values_per_row(method):
    d = distributions("dist:normal", base_score=[0.0, 0.0])
    y = [0.0, 1.0, -1.0]
    as_array = getattr(d, method)(np.array(y))
    np.testing.assert_array_equal(getattr(d, method)(y), as_array)
    longer = np.array([0.0, 9.0, 1.0, 9.0, -1.0, 9.0])
    np.testing.assert_array_equal(getattr(d, method)(longer[::2]), as_array)  # a strided view
    np.testing.assert_array_equal(getattr(d, method)(np.array(y, dtype=np.float32)), as_array)
    with pytest.raises(_exceptions.KelvaraError) as info:
        getattr(d, method)([0.0, 1.0, 2.0, 3.0])
    assert str(info.value) == "y has 4 values for 3 distributions"
    for bad in (np.zeros((3, 1)), "abc", None):
        with pytest.raises(TypeError) as info:
            getattr(d, method)(bad)
        assert "while processing 'y'" in info.value.__notes__


def test_standard_normal_values():
    d = distributions("dist:normal", base_score=[0.0, 0.0])
    np.testing.assert_allclose(d.cdf([0.0, 1.0, -1.0]), [0.5, 0.8413447460685429, 0.15865525393145707], rtol=1e-12)
    np.testing.assert_allclose(d.log_prob([0.0] * 3), [-0.5 * math.log(2 * math.pi)] * 3, rtol=1e-12)


def test_refusals():
    X = features(3, 4)
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        stump_booster().predict_distribution(dense(X))
    assert str(info.value) == ("incompatible model for `objective`: `reg:squarederror` does not predict "
                               "distributions; train with a `dist:*` objective")
    b = stump_booster(outputs=2, objective="dist:normal", features=5)
    with pytest.raises(_exceptions.KelvaraError) as info:
        b.predict_distribution(dense(X))
    assert str(info.value) == "dimension mismatch: prediction feature count (expected 5, got 4)"
