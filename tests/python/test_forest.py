"""Forest generator configurations and presets, fitting, sampling and
imputation, and generator files, through the real module."""

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense

ForestParams = _kelvara.ForestParams
ForestModel = _kelvara.ForestModel

KEYS = ["method", "n_t", "duplicate_k", "column_kinds", "training", "num_boost_round", "seed"]
DIFFUSION = '{"diffusion":{"beta_min":0.1,"beta_max":8.0}}'
KINDS = ["continuous", "categorical"]


def request(name="forest_flow", **changes):
    """A preset's mapping with its training dict made Params, then changed."""
    r = ForestParams.preset(name)
    r["training"] = _kelvara.Params(r["training"])
    r.update(changes)
    return r


def quick(name="forest_flow", **changes):
    """A preset cut to a few levels, copies and shallow rounds."""
    changes.setdefault("n_t", 4)
    changes.setdefault("duplicate_k", 3)
    changes.setdefault("num_boost_round", 3)
    changes.setdefault("column_kinds", KINDS)
    return ForestParams(request(name, **changes))


def mixed(rows, seed=0, missing=0.0):
    """A normal column (mean 1, deviation 2) and categories 0, 1, 2 with shares 0.2, 0.3, 0.5."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(1.0, 2.0, rows), rng.choice(3, rows, p=[0.2, 0.3, 0.5])]).astype(np.float32)
    x[rng.random(rows) < missing, 0] = np.nan
    return x


# --- presets and the constructor ---

def test_presets():
    flow = ForestParams.preset("forest_flow")
    assert list(flow) == KEYS
    assert (flow["method"], flow["n_t"], flow["duplicate_k"], flow["column_kinds"], flow["num_boost_round"],
            flow["seed"]) == ('"flow"', 50, 100, None, 100, 0)
    training = flow["training"]
    assert (training["tree_method"], training["max_depth"], training["eta"], training["lambda"],
            training["max_bin"], training["grow_policy"]) == ("hist", 7, 0.3, 0.0, 256, "depthwise")
    diffusion = ForestParams.preset("forest_diffusion")
    assert diffusion["method"] == DIFFUSION
    assert {k: v for k, v in diffusion.items() if k != "method"} == {k: v for k, v in flow.items() if k != "method"}
    for name in ("forest_flow", "forest_diffusion"):
        assert isinstance(ForestParams(request(name)), ForestParams)
    with pytest.raises(ValueError) as info:
        ForestParams.preset("forest-flow")
    assert str(info.value) == 'unknown forest preset "forest-flow"; expected "forest_flow" or "forest_diffusion"'
    with pytest.raises(TypeError) as info:
        ForestParams.preset(1)
    assert "while processing 'name'" in info.value.__notes__


@pytest.mark.parametrize("changes, error, message", [
    ({"n_t": 1, "duplicate_k": 0}, _exceptions.KelvaraError,
     "invalid parameter `n_t`: needs at least 2 noise levels, got 1"),
    ({"duplicate_k": 0, "column_kinds": ["Integer"]}, _exceptions.KelvaraError, "duplicate_k must be at least 1, got 0"),
    ({"column_kinds": ["continuous", "Integer"]}, _exceptions.KelvaraError,
     'invalid column kind "Integer"; expected "continuous", "integer" or "categorical"'),
    ({"num_boost_round": 0}, _exceptions.KelvaraError, "num_boost_round must be at least 1, got 0"),
    ({"method": '"diffusion"'}, _exceptions.KelvaraError,
     'invalid forest method "diffusion": `diffusion` takes settings: write {"diffusion": {...}} at line 1 column 11'),
    ({"method": DIFFUSION.replace("0.1", "0")}, _exceptions.KelvaraError,
     "invalid parameter `method`: must be > 0, got 0"),
    ({"method": DIFFUSION.replace("0.1", "8.0")}, _exceptions.KelvaraError,
     "invalid parameter `method`: the minimum (8) must be below the maximum (8)"),
    ({"training": _kelvara.Params({"objective": "reg:absoluteerror"})}, _exceptions.KelvaraError,
     "invalid parameter `training`: the diffusion targets are regressed with squared error"),
])
def test_constructor_refusals(changes, error, message):
    with pytest.raises(error) as info:
        ForestParams(request(**changes))
    assert message in str(info.value)


# A value the request cannot hold is refused naming its field, with the note
# naming the request.
@pytest.mark.parametrize("changes, error, message", [
    ({"column_kinds": "continuous"}, TypeError,
     "`column_kinds` must be None or a list of column kinds, got str 'continuous'"),
    ({"column_kinds": ["continuous", 1]}, TypeError, "`column_kinds[1]` must be a str, got int 1"),
    ({"method": 1}, TypeError, "`method` must be a str, got int 1"),
    ({"training": {}}, TypeError, "`training` must be a `Params`, got dict: build it with `Params({...})`"),
    ({"n_t": -1}, _exceptions.KelvaraError, "`n_t` must be a non-negative integer below 2^64, got -1"),
    ({"seed": 1.5}, TypeError, "`seed` must be an integer, got float 1.5"),
])
def test_field_refusals_name_the_field(changes, error, message):
    with pytest.raises(error) as info:
        ForestParams(request(**changes))
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'request'"]


class KeysOnly:
    """Item access and keys(), but no Mapping."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, key):
        return self.items[key]

    def keys(self):
        return self.items.keys()


# A misspelt key would be skipped and the preset's setting trained instead.
@pytest.mark.parametrize("wrap", [dict, KeysOnly])
def test_constructor_refuses_keys_it_does_not_read(wrap):
    with pytest.raises(_exceptions.KelvaraError) as info:
        ForestParams(wrap(request(num_boost_rounds=1000)))
    assert str(info.value) == ("invalid parameter `request`: unknown key `num_boost_rounds` (did you mean "
                               "`num_boost_round`?)")


def test_constructor_accepts():
    # n_t 2, an empty kind list (the fit compares it with the data), True as a count.
    ForestParams(request(n_t=2, column_kinds=[], duplicate_k=True))
    ForestParams(request(method='{"diffusion": [0.5, 2]}', column_kinds=("integer", "categorical")))
    broken = request()
    del broken["seed"]
    with pytest.raises(KeyError):
        ForestParams(broken)
    with pytest.raises(_exceptions.KelvaraError, match="recursion limit exceeded at line 1 column"):
        ForestParams(request(method='{"diffusion": {"extra": ' + "[" * 1_000_000))


# --- fitting, sampling and imputation ---

def test_flow_samples_match_the_table():
    """forest_flow settings with 10 levels and 20 copies on 5,000 rows of a
    normal and a three-category column: 5,000 draws match the mean within
    0.1 deviations and the category shares within 0.03."""
    x = mixed(5000, seed=1)
    model = ForestModel.fit(ForestParams(request(n_t=10, duplicate_k=20, column_kinds=KINDS)), dense(x))
    rows, labels = model.sample(5000, 2)
    assert rows.shape == (5000, 2) and rows.dtype == np.float32 and labels is None
    assert abs(rows[:, 0].mean() - x[:, 0].mean()) < 0.1 * x[:, 0].std()
    for c in range(3):
        assert abs(np.mean(rows[:, 1] == c) - np.mean(x[:, 1] == c)) < 0.03
    assert set(np.unique(rows[:, 1])) <= {0.0, 1.0, 2.0}


def test_fit_properties_and_refusals():
    labels = np.array([2, 0, 2, 2] * 25, dtype=np.float32)
    model = ForestModel.fit(quick("forest_diffusion"), dense(mixed(100), label=labels))
    assert model.method == DIFFUSION and model.n_t == 4 and model.n_columns == 2
    classes = model.classes
    assert classes.dtype == np.float64 and classes.tolist() == [0.0, 2.0]
    classes[0] = 9
    assert model.classes.tolist() == [0.0, 2.0]  # a new array on every read
    flow = ForestModel.fit(quick(), dense(mixed(50)))
    assert flow.method == '"flow"' and flow.classes.shape == (0,)
    with pytest.raises(_exceptions.InvalidDataError, match="^invalid data: every row is entirely missing$"):
        ForestModel.fit(quick(), dense(np.full((3, 2), np.nan)))
    with pytest.raises(_exceptions.InvalidDataError, match="forest models do not support instance weights"):
        ForestModel.fit(quick(), dense(mixed(10), weight=np.ones(10, np.float32)))
    with pytest.raises(_exceptions.KelvaraError, match=r"column_kinds \(expected 2, got 1\)"):
        ForestModel.fit(quick(column_kinds=["continuous"]), dense(mixed(10)))
    with pytest.raises(TypeError) as info:
        ForestModel.fit(request(), dense(mixed(10)))
    assert "while processing 'params'" in info.value.__notes__
    with pytest.raises(TypeError):
        ForestModel()


def test_sampling():
    labels = np.array([0, 1] * 50, dtype=np.float32)
    model = ForestModel.fit(quick("forest_diffusion"), dense(mixed(100), label=labels))
    rows, drawn = model.sample(40, 3)
    assert rows.shape == (40, 2) and drawn.shape == (40,) and set(drawn) <= {0.0, 1.0}
    again, _ = model.sample(40, 3)
    assert np.array_equal(rows, again) and not np.array_equal(rows, model.sample(40, 4)[0])
    rows, given = model.sample_for_labels(np.array([1, 1, 0], dtype=np.float32), 0)
    assert rows.shape == (3, 2) and given.tolist() == [1.0, 1.0, 0.0]
    with pytest.raises(_exceptions.KelvaraError, match="^invalid parameter `n_rows`: must be at least 1$"):
        model.sample(0, 1)
    with pytest.raises(_exceptions.InvalidDataError, match="^invalid labels: label 5 was not a training class$"):
        model.sample_for_labels(np.array([1, 5], dtype=np.float32), 0)
    with pytest.raises(_exceptions.KelvaraError, match="^invalid parameter `labels`: must be at least 1$"):
        model.sample_for_labels(np.zeros(0, dtype=np.float32), 0)
    with pytest.raises(TypeError):
        model.sample_for_labels(np.zeros((2, 1), dtype=np.float32), 0)
    with pytest.raises(TypeError, match="labels must be a C-contiguous array"):
        model.sample_for_labels(np.zeros(4, dtype=np.float32)[::2], 0)
    unconditional = ForestModel.fit(quick(), dense(mixed(60)))
    assert unconditional.sample(5, 1)[1] is None
    with pytest.raises(_exceptions.IncompatibleModelError, match="fitted without class labels"):
        unconditional.sample_for_labels(np.array([0], dtype=np.float32), 0)


def test_imputation():
    train = mixed(200, missing=0.2)
    model = ForestModel.fit(quick("forest_diffusion"), dense(train))
    x = mixed(6, seed=5)
    x[::2, 0] = np.nan
    out = model.impute(dense(x), 3, (2, 0.5), 7)
    assert out.shape == (3, 6, 2) and out.dtype == np.float32 and out.flags.c_contiguous
    observed = ~np.isnan(x)
    assert all(np.array_equal(out[m][observed], x[observed]) for m in range(3))
    assert np.isfinite(out).all()
    assert np.array_equal(model.impute(dense(x), 3, None, 7), model.impute(dense(x), 3, None, 7))
    # Complete rows come back unchanged, outside the observed ranges too.
    complete = train[~np.isnan(train[:, 0])][:4]
    complete[1, 0] = 1e3
    assert np.array_equal(model.impute(dense(complete), 2, None, 0), np.stack([complete, complete]))
    with pytest.raises(_exceptions.KelvaraError, match="^repaint.resample must be at least 1, got 0$"):
        model.impute(dense(x), 1, (0, 0.5), 0)
    with pytest.raises(TypeError) as info:
        model.impute(dense(x), 1, [2, 0.5], 0)
    assert "while processing 'repaint'" in info.value.__notes__
    with pytest.raises(ValueError):
        model.impute(dense(x), 1, (2, 0.5, 1), 0)
    with pytest.raises(_exceptions.KelvaraError, match=r"repaint.jump`: must be in \(0, 1\], got 0"):
        model.impute(dense(x), 1, (2, 0.0), 0)
    with pytest.raises(_exceptions.KelvaraError) as info:
        model.impute(dense(x), 1, (2**40, 0.5), 0)
    assert str(info.value) == "invalid parameter `repaint.resample`: must be at most 1048576 (2^20), got 1099511627776"
    flow = ForestModel.fit(quick(), dense(mixed(60)))
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        flow.impute(dense(x), 1, None, 0)
    assert str(info.value) == ('incompatible model for `impute`: imputation needs a forest diffusion model (method '
                               '{"diffusion": ...}, as in preset "forest_diffusion"); this one uses flow matching, '
                               'which cannot condition on the observed entries')


# --- files ---

def test_files_round_trip():
    labels = np.array([0, 1] * 40, dtype=np.float32)
    for name, data in (("forest_diffusion", dense(mixed(80, missing=0.1), label=labels)),
                       ("forest_flow", dense(mixed(80)))):
        model = ForestModel.fit(quick(name), data)
        expected = model.sample(20, 3)
        for fmt, decode_as in (("binary", "auto"), ("binary", "binary"), ("json", "json"), ("json", "auto")):
            back = ForestModel.decode(model.encode(fmt), decode_as)
            assert (back.method, back.n_t, back.n_columns) == (model.method, model.n_t, model.n_columns)
            assert np.array_equal(back.classes, model.classes)
            rows, drawn = back.sample(20, 3)
            assert np.array_equal(rows, expected[0])
            assert (drawn is None and expected[1] is None) or np.array_equal(drawn, expected[1])


def test_file_refusals():
    model = ForestModel.fit(quick(), dense(mixed(40)))
    text = model.encode("json")
    with pytest.raises(_exceptions.ModelFormatError, match="needs at least 2 noise levels, got 1 at line"):
        ForestModel.decode(text.replace(b'"n_t": 4', b'"n_t": 1'), "json")
    with pytest.raises(ValueError, match='"auto"'):
        model.encode("auto")
    with pytest.raises(_exceptions.ModelFormatError, match="unrecognized model format"):
        ForestModel.decode(b"[1]", "auto")
    # Bytes of the other encoding are named so.
    with pytest.raises(_exceptions.ModelFormatError) as info:
        ForestModel.decode(text, "binary")
    assert str(info.value) == ('model format error: invalid forest model header; the bytes look like a JSON file: '
                               'decode them as "json"')
    with pytest.raises(_exceptions.ModelFormatError) as info:
        ForestModel.decode(model.encode("binary"), "json")
    assert str(info.value).endswith('; the bytes look like a binary file: decode them as "binary"')
    # A diffusion model's binary file is detected as binary and refused by the forest header check.
    diffusion = _kelvara.DiffusionParams.preset("treeffuser")
    diffusion.update(training=_kelvara.Params(diffusion["training"]), num_boost_round=2, n_repeats=2, n_steps=2)
    x = mixed(60)
    other = _kelvara.DiffusionModel.fit(_kelvara.DiffusionParams(diffusion), dense(x[:, :1], label=np.ascontiguousarray(x[:, 0])))
    with pytest.raises(_exceptions.ModelFormatError, match="^model format error: invalid forest model header$"):
        ForestModel.decode(other.encode("binary"), "auto")
