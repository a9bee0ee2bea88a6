"""Diffusion configurations and presets, fitting and sampling, model files,
and the summaries of draws."""

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense

DiffusionParams = _kelvara.DiffusionParams
DiffusionModel = _kelvara.DiffusionModel

DEFAULT_METHOD = ('{"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},'
                  '"parameterization":{"edm":{"sigma_data":1.0}},"noise_level_feature":true,'
                  '"time_sampling":{"log_noise_normal":{"mean":-1.2,"std":1.2}}}}')
KEYS = ["method", "n_repeats", "n_steps", "training", "num_boost_round", "early_stopping", "residualizer", "seed"]


def request(name, **changes):
    """A preset's mapping with its training dicts made Params, then changed."""
    r = DiffusionParams.preset(name)
    r["training"] = _kelvara.Params(r["training"])
    if r["residualizer"] is not None:
        folds, training, rounds = r["residualizer"]
        r["residualizer"] = (folds, _kelvara.Params(training), rounds)
    r.update(changes)
    return r


def linear(rows, seed):
    """x ~ U(-2, 2), y = 2x + 0.5 N(0, 1)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(rows, 1)).astype(np.float32)
    y = (2 * x[:, 0] + 0.5 * rng.standard_normal(rows)).astype(np.float32)
    return x, y


def quick_model(name="treeffuser", rows=200, **changes):
    x, y = linear(rows, 1)
    changes.setdefault("num_boost_round", 5)
    changes.setdefault("n_repeats", 3)
    changes.setdefault("n_steps", 4)
    return DiffusionModel.fit(DiffusionParams(request(name, **changes)), dense(x, label=y))


# --- presets and the constructor ---

def test_presets():
    default = DiffusionParams.preset("default")
    assert list(default) == KEYS
    assert default["method"] == DEFAULT_METHOD
    assert default["early_stopping"] == (50, 0.1)
    assert default["training"]["max_leaves"] == 31 and default["training"]["max_bin"] == 255
    flow = DiffusionParams.preset("flow_matching")
    assert flow["n_steps"] == 5
    assert flow["residualizer"][0] == 5 and flow["residualizer"][2] == 100
    assert flow["residualizer"][1]["eta"] == 0.05 and flow["residualizer"][1]["max_depth"] == 6
    assert flow["method"].startswith('{"flow_matching":{"path":{"variance_preserving":{"beta_min":0.1,')
    tree = DiffusionParams.preset("treeffuser")
    assert (tree["n_repeats"], tree["n_steps"], tree["num_boost_round"], tree["residualizer"], tree["seed"]) == (
        30, 50, 3000, None, 0)
    assert tree["method"] == ('{"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},'
                              '"parameterization":"noise","noise_level_feature":false,"time_sampling":"uniform"}}')
    for name in ("default", "treeffuser", "flow_matching"):
        assert isinstance(DiffusionParams(request(name)), DiffusionParams)
    with pytest.raises(ValueError) as info:
        DiffusionParams.preset("Default")
    assert str(info.value) == 'unknown diffusion preset "Default"; expected "default", "treeffuser" or "flow_matching"'


@pytest.mark.parametrize("changes, error, message", [
    ({"n_repeats": 0, "n_steps": 0}, _exceptions.KelvaraError, "n_repeats must be at least 1, got 0"),
    ({"num_boost_round": 0}, _exceptions.KelvaraError, "num_boost_round must be at least 1, got 0"),
    ({"early_stopping": (0, 0.1)}, _exceptions.KelvaraError, "early_stopping.rounds must be at least 1, got 0"),
    ({"early_stopping": (50, 1.0)}, _exceptions.KelvaraError,
     "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got 1"),
    ({"residualizer": (1, _kelvara.Params({}), 10)}, _exceptions.KelvaraError,
     "invalid parameter `residualizer.folds`: must be at least 2, got 1"),
    ({"residualizer": (2, _kelvara.Params({}), 0)}, _exceptions.KelvaraError,
     "residualizer.num_boost_round must be at least 1, got 0"),
    ({"method": '"score"'}, _exceptions.KelvaraError,
     'invalid diffusion method "score": `score` takes settings: write {"score": {...}} at line 1 column 7'),
    ({"method": '{"flow_matching": {"path": "linear", "solver": "euler", "solver": "heun", "time_sampling": "uniform"}}'},
     _exceptions.KelvaraError, "repeated setting `solver`"),
    ({"method": DEFAULT_METHOD.replace('"sigma_min":0.01', '"sigma_min":0')}, _exceptions.KelvaraError,
     "invalid parameter `sde`: must be > 0, got 0"),
])
def test_constructor_refusals(changes, error, message):
    with pytest.raises(error) as info:
        DiffusionParams(request("default", **changes))
    assert message in str(info.value)


# A misspelt key would be skipped and the preset's setting trained instead;
# a key nothing is close to is shown with the keys the request takes.
@pytest.mark.parametrize("changes, message", [
    ({"n_step": 5}, "unknown key `n_step` (did you mean `n_steps`?)"),
    ({"rounds": 5}, "unknown key `rounds` (expected one of `method`, `n_repeats`, `n_steps`, `training`, "
                    "`num_boost_round`, `early_stopping`, `residualizer`, `seed`)"),
])
def test_constructor_refuses_keys_it_does_not_read(changes, message):
    with pytest.raises(_exceptions.KelvaraError) as info:
        DiffusionParams(request("default", **changes))
    assert str(info.value) == f"invalid parameter `request`: {message}"


# A value the request cannot hold is refused naming its field, with the note
# naming the request.
@pytest.mark.parametrize("changes, error, message", [
    ({"early_stopping": [50, 0.1]}, TypeError,
     "`early_stopping` must be None or a tuple `(rounds, eval_fraction)`, got list"),
    ({"early_stopping": (50, 0.1, 2)}, ValueError,
     "`early_stopping` must be None or a tuple `(rounds, eval_fraction)`, got tuple of 3 items"),
    ({"early_stopping": (50, "0.1")}, TypeError, "`early_stopping.eval_fraction` must be a number, got str '0.1'"),
    ({"training": None}, TypeError, "`training` must be a `Params`, got None"),
    ({"training": {"max_depth": 2}}, TypeError,
     "`training` must be a `Params`, got dict: build it with `Params({...})`"),
    ({"residualizer": (5, {"max_depth": 2}, 10)}, TypeError,
     "`residualizer.training` must be a `Params`, got dict: build it with `Params({...})`"),
    ({"n_steps": -1}, _exceptions.KelvaraError, "`n_steps` must be a non-negative integer below 2^64, got -1"),
    ({"seed": 1.5}, TypeError, "`seed` must be an integer, got float 1.5"),
    ({"method": 3}, TypeError, "`method` must be a str, got int 3"),
])
def test_field_refusals_name_the_field(changes, error, message):
    with pytest.raises(error) as info:
        DiffusionParams(request("default", **changes))
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'request'"]


def test_constructor_reads_every_key_before_checking():
    broken = request("default", method="not json")
    del broken["seed"]
    with pytest.raises(KeyError):
        DiffusionParams(broken)
    # Keys in another order and unknown keys inside the method are accepted; True counts as 1.
    reordered = ('{"score":{"time_sampling":"uniform","noise_level_feature":false,"extra":1,'
                 '"parameterization":"noise","sde":{"variance_exploding":[0.01,20.0]}}}')
    DiffusionParams(request("treeffuser", method=reordered, n_repeats=True, early_stopping=None))


def test_method_text_depth_is_limited():
    with pytest.raises(_exceptions.KelvaraError, match="recursion limit exceeded at line 1 column"):
        DiffusionParams(request("default", method='{"score": {"extra": ' + "[" * 1_000_000))


# --- fitting and sampling ---

def test_default_preset_recovers_a_linear_conditional():
    x, y = linear(2000, 2)
    model = DiffusionModel.fit(DiffusionParams(request("default")), dense(x, label=y))
    assert model.is_residualized and model.n_steps == 50 and model.method == DEFAULT_METHOD
    at = np.array([[-1.0], [0.0], [1.0]], dtype=np.float32)
    draws = model.sample(dense(at), 4000, 7)
    assert draws.shape == (3, 4000, 1) and draws.dtype == np.float32
    truth = 2 * at[:, 0]
    np.testing.assert_allclose(_kelvara.samples_mean(draws)[:, 0], truth, atol=0.15)
    q = _kelvara.samples_quantiles(draws, [0.1, 0.9])
    z = 1.2815515655446004 * 0.5
    np.testing.assert_allclose(q[:, 0, 0], truth - z, atol=0.3)
    np.testing.assert_allclose(q[:, 1, 0], truth + z, atol=0.3)


def test_sample_arguments():
    model = quick_model()
    assert not model.is_residualized and model.n_features == 1 and model.n_outputs == 1
    rows = dense(np.zeros((3, 1), dtype=np.float32))
    assert np.array_equal(model.sample(rows, 2, 1), model.sample(rows, 2, 1, n_steps=None))
    assert np.array_equal(model.sample(rows, 2, 1), model.sample(rows, 2, 1, n_steps=model.n_steps))
    with pytest.raises(_exceptions.KelvaraError, match=r"^n_steps must be at least 1, got 0$"):
        model.sample(rows, 2, 1, n_steps=0)
    with pytest.raises(_exceptions.KelvaraError, match="n_samples"):
        model.sample(rows, 0, 1)
    # Steps allocate nothing, so their count is bounded.
    with pytest.raises(_exceptions.KelvaraError) as info:
        model.sample(rows, 2, 0, n_steps=2**63)
    assert str(info.value) == "invalid parameter `n_steps`: must be at most 1048576 (2^20), got 9223372036854775808"
    with pytest.raises(TypeError):
        DiffusionModel()


def test_fit_refusals():
    x, y = linear(79, 3)
    with pytest.raises(_exceptions.InvalidDataError) as info:
        DiffusionModel.fit(DiffusionParams(request("default")), dense(x, label=y))
    assert str(info.value) == ("invalid data: cross-fitted residualization needs at least 80 rows, got 79; "
                               "set `residualizer` to `None`")
    with pytest.raises(TypeError) as info:
        DiffusionModel.fit(request("default"), dense(x, label=y))
    assert "while processing 'params'" in info.value.__notes__


# --- files ---

def test_files_round_trip():
    model = quick_model("flow_matching", rows=120)
    rows = dense(np.linspace(-2, 2, 5, dtype=np.float32).reshape(5, 1))
    expected = model.sample(rows, 10, 3)
    for name, decode_as in (("binary", "auto"), ("binary", "binary"), ("json", "json"), ("json", "auto")):
        back = DiffusionModel.decode(model.encode(name), decode_as)
        assert (back.method, back.n_steps, back.n_features, back.n_outputs, back.is_residualized) == (
            model.method, model.n_steps, model.n_features, model.n_outputs, model.is_residualized)
        assert np.array_equal(back.sample(rows, 10, 3), expected)


def test_file_refusals():
    model = quick_model()
    with pytest.raises(ValueError, match='"auto"'):
        model.encode("auto")
    with pytest.raises(_exceptions.ModelFormatError) as info:
        DiffusionModel.decode(b"abc", "auto")
    assert str(info.value) == ("unrecognized model format: the bytes match none of the binary and JSON formats of "
                               "diffusion and forest models; pass an explicit format to decode them as one")
    with pytest.raises(TypeError) as info:
        DiffusionModel.decode(bytearray(model.encode("binary")), "auto")
    assert "while processing 'data'" in info.value.__notes__
    with pytest.raises(_exceptions.ModelFormatError, match="trailing characters at line"):
        DiffusionModel.decode(model.encode("json") + b" x", "json")
    with pytest.raises(_exceptions.ModelFormatError, match="invalid diffusion model header"):
        DiffusionModel.decode(b"{}", "binary")
    with pytest.raises(_exceptions.ModelFormatError, match="missing field `method`"):
        DiffusionModel.decode(b"{}", "auto")
    with pytest.raises(_exceptions.ModelFormatError, match="unrecognized model format"):
        DiffusionModel.decode(b"[1]", "auto")
    endless = model.encode("json").replace(b'"n_steps": 4,', b'"n_steps": 18446744073709551615,')
    with pytest.raises(_exceptions.ModelFormatError, match=r"^model format error: `n_steps` must be at most 1048576 "
                                                           r"\(2\^20\), got 18446744073709551615 at"):
        DiffusionModel.decode(endless, "auto")


# --- summaries ---

def test_summaries():
    draws = np.array([4, 1, 3, 2], dtype=np.float32).reshape(1, 4, 1)
    assert _kelvara.samples_mean(draws).tolist() == [[2.5]]
    assert _kelvara.samples_quantiles(draws, [0.5, 1 / 3]).tolist() == [[[2.5], [2.0]]]
    assert _kelvara.samples_quantiles(draws, []).shape == (1, 0, 1)
    pair = np.array([0, 2], dtype=np.float32).reshape(1, 2, 1)
    assert _kelvara.samples_crps(pair, np.array([1], dtype=np.float32)).tolist() == [[0.5]]
    assert _kelvara.samples_quantiles(np.zeros((5, 3, 2), np.float32), (0.1, 0.5, 0.9)).shape == (5, 3, 2)


def test_summary_refusals():
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.samples_mean(np.zeros((4, 10), np.float32))
    assert str(info.value) == "samples must be a (rows, samples, outputs) array, got shape [4, 10]"
    with pytest.raises(TypeError) as info:
        _kelvara.samples_mean(np.zeros((2, 2, 2), np.float64))
    assert "while processing 'samples'" in info.value.__notes__
    with pytest.raises(TypeError, match="samples must be a C-contiguous array"):
        _kelvara.samples_mean(np.zeros((2, 3, 4), np.float32).transpose())
    # The labels' layout is checked before the draws' dimensions.
    with pytest.raises(TypeError, match="labels must be a C-contiguous array"):
        _kelvara.samples_crps(np.zeros((4, 10), np.float32), np.zeros((2, 3), np.float32).T)
    with pytest.raises(_exceptions.KelvaraError, match="quantile levels must be in"):
        _kelvara.samples_quantiles(np.zeros((1, 2, 1), np.float32), [1.5])
    with pytest.raises(TypeError):
        _kelvara.samples_quantiles(np.zeros((1, 2, 1), np.float32), "0.5")
    with pytest.raises(_exceptions.InvalidDataError, match="all draws must be finite"):
        _kelvara.samples_mean(np.full((1, 2, 1), np.nan, np.float32))
