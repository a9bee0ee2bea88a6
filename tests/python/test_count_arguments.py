"""A count or seed out of range names its argument and the range, whichever
call takes it: a plain argument raises OverflowError, a key of a request
mapping or of a fold maker TypeError with that OverflowError as its cause, a
Params key KelvaraError."""

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense

RANGE = "must be a non-negative integer below 2^64, got"
BIG = 2**64
HUGE = 10**5000  # past the interpreter's digit limit for int-to-text conversion


def i64(*values):
    return np.array(values, dtype=np.int64)


@pytest.fixture(scope="module")
def models():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 2)).astype(np.float32)
    y = (x[:, 0] - x[:, 1]).astype(np.float32)
    d = dense(x, label=y)
    params = _kelvara.Params({"max_depth": 2})
    booster, _ = _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 3})
    diffusion_request = _kelvara.DiffusionParams.preset("treeffuser")
    diffusion_request.update(training=_kelvara.Params(diffusion_request["training"]), num_boost_round=2,
                             n_repeats=2, n_steps=2)
    diffusion = _kelvara.DiffusionModel.fit(_kelvara.DiffusionParams(diffusion_request), d)
    forest_request = _kelvara.ForestParams.preset("forest_diffusion")
    forest_request.update(training=_kelvara.Params(forest_request["training"]), n_t=2, duplicate_k=2,
                          num_boost_round=2)
    forest = _kelvara.ForestModel.fit(_kelvara.ForestParams(forest_request), dense(x))
    return {"d": d, "x": x, "dx": dense(x), "params": params, "booster": booster, "diffusion": diffusion,
            "diffusion_request": diffusion_request, "forest": forest, "forest_request": forest_request}


def train_with(m, **keys):
    return _kelvara.train({"params": m["params"], "dtrain": m["d"], "num_boost_round": 2, **keys})


def with_key(request, **changes):
    return {**request, **changes}


# name, call, exception, the argument as the message names it, its value as shown, the note
CASES = [
    ("sample n_samples", lambda m: m["diffusion"].sample(m["d"], -1, 0), OverflowError, "n_samples", "-1",
     "n_samples"),
    ("sample seed", lambda m: m["diffusion"].sample(m["d"], 1, BIG), OverflowError, "seed", str(BIG), "seed"),
    ("sample n_steps", lambda m: m["diffusion"].sample(m["d"], 1, 0, -3), OverflowError, "n_steps", "-3", "n_steps"),
    ("sample numpy scalar", lambda m: m["diffusion"].sample(m["d"], np.int64(-2), 0), OverflowError, "n_samples",
     "-2", "n_samples"),
    ("sample huge", lambda m: m["diffusion"].sample(m["d"], -HUGE, 0), OverflowError, "n_samples",
     "a negative integer too long to show", "n_samples"),
    ("forest sample n_rows", lambda m: m["forest"].sample(-1, 0), OverflowError, "n_rows", "-1", "n_rows"),
    ("forest sample seed", lambda m: m["forest"].sample(1, HUGE), OverflowError, "seed",
     "an integer too long to show", "seed"),
    ("impute n_imputations", lambda m: m["forest"].impute(m["dx"], -1, None, 0), OverflowError, "n_imputations",
     "-1", "n_imputations"),
    ("impute repaint", lambda m: m["forest"].impute(m["dx"], 1, (-1, 0.5), 0), OverflowError, "repaint.resample",
     "-1", "repaint"),
    ("slice begin", lambda m: m["booster"].slice(-1, 2, 1), OverflowError, "begin", "-1", "begin"),
    ("slice step", lambda m: m["booster"].slice(0, 2, BIG), OverflowError, "step", str(BIG), "step"),
    ("virtual ensembles count", lambda m: m["booster"].predict_virtual_ensembles(m["d"], -1, False), OverflowError,
     "count", "-1", "count"),
    ("iteration_range end", lambda m: m["booster"].predict(m["d"], "value", (0, -1)), OverflowError,
     "iteration_range[1]", "-1", "iteration_range"),
    ("csr n_cols", lambda m: _kelvara.DMatrix.csr((i64(0, 1), i64(0), np.ones(1, np.float32)), -1, None),
     OverflowError, "n_cols", "-1", "n_cols"),
    ("online num_boost_round", lambda m: _kelvara.OnlineModel.train(m["params"], m["d"], -1,
                                                                     _kelvara.OnlineParams.exact()),
     OverflowError, "num_boost_round", "-1", "num_boost_round"),
    ("train num_boost_round", lambda m: _kelvara.train({"params": m["params"], "dtrain": m["d"],
                                                        "num_boost_round": -1}),
     TypeError, "num_boost_round", "-1", "request"),
    ("train early_stopping_rounds", lambda m: train_with(m, early_stopping_rounds=BIG), TypeError,
     "early_stopping_rounds", str(BIG), "request"),
    ("train outputs", lambda m: train_with(m, outputs=-3), TypeError, "outputs", "-3", "request"),
    ("info group", lambda m: dense(m["x"], group=[30, -2]), TypeError, "group[1]", "-2", "info"),
    ("diffusion n_steps", lambda m: _kelvara.DiffusionParams(with_key(m["diffusion_request"], n_steps=-1)),
     TypeError, "n_steps", "-1", "request"),
    ("diffusion residualizer folds",
     lambda m: _kelvara.DiffusionParams(with_key(m["diffusion_request"], residualizer=(-1, m["params"], 2))),
     TypeError, "residualizer.folds", "-1", "request"),
    ("forest n_t", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], n_t=-1)), TypeError, "n_t", "-1",
     "request"),
    ("k_fold n_rows", lambda m: _kelvara.k_fold(-1, 3, 0), TypeError, "n_rows", "-1", "n_rows"),
]


@pytest.mark.parametrize("call,error,name,shown,note", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_counts_out_of_range_name_the_argument(models, call, error, name, shown, note):
    with pytest.raises(error) as info:
        call(models)
    assert type(info.value) is error
    message = f"`{name}` {RANGE} {shown}"
    assert str(info.value) == message
    assert f"while processing '{note}'" in info.value.__notes__
    if error is TypeError:
        assert type(info.value.__cause__) is OverflowError and str(info.value.__cause__) == message


@pytest.mark.parametrize("key,value,message", [
    ("max_depth", -1, f"invalid parameter `max_depth`: {RANGE} -1"),
    ("max_depth", 2.0, "invalid parameter `max_depth`: invalid type: floating point `2.0`, expected a non-negative "
                       "integer below 2^64"),
    ("interaction_constraints", [[0, 2**32]], f"invalid parameter `interaction_constraints`: must be a non-negative "
                                              f"integer below 2^32, got {2**32}"),
])
def test_params_counts_out_of_range_name_the_key(key, value, message):
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.Params({key: value})
    assert str(info.value) == message

