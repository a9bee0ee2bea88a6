"""Booster loading, saving and properties."""

import re

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense, features, stump_booster, stump_bytes

UNRECOGNIZED = ("unrecognized model format: the bytes match none of kelvara's binary and JSON formats, XGBoost's "
                "JSON and UBJSON, and LightGBM's text format; pass an explicit format to decode them as one")


@pytest.mark.parametrize("data", [b"", b"   ", b"\x00\x01\x02\x03\x04"])
def test_auto_refuses_bytes_of_no_known_format(data):
    with pytest.raises(_exceptions.ModelFormatError) as info:
        _kelvara.Booster.load(data, "auto")
    assert str(info.value) == UNRECOGNIZED


@pytest.mark.parametrize("name", ["Binary", " auto", "AUTO", "auto ", "xml"])
def test_load_matches_format_names_exactly(name):
    with pytest.raises(ValueError) as info:
        _kelvara.Booster.load(stump_bytes(), name)
    assert str(info.value).startswith(f'unknown model format "{name}"; expected "binary", ')


def test_save_refuses_auto_and_lightgbm():
    booster = stump_booster()
    with pytest.raises(ValueError) as info:
        booster.save("auto")
    assert str(info.value).startswith('unknown model format "auto"; expected ')
    with pytest.raises(_exceptions.KelvaraError) as info:
        booster.save("lightgbm")
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value) == ("invalid parameter `format`: LightGBM text is an import-only format: LightGBM "
                               "models load, but do not save")


@pytest.mark.parametrize("data", [bytearray(b"KVM\x00"), memoryview(b"KVM\x00"), "KVM", None])
def test_load_takes_only_bytes(data):
    with pytest.raises(TypeError) as info:
        _kelvara.Booster.load(data, "binary")
    assert "while processing 'data'" in info.value.__notes__


def test_load_takes_bytes_subclasses():
    class Blob(bytes):
        pass

    assert _kelvara.Booster.load(Blob(stump_bytes()), "auto").num_trees == 4


@pytest.mark.parametrize("fmt", [None, 1])
def test_format_must_be_str(fmt):
    with pytest.raises(TypeError) as info:
        _kelvara.Booster.load(stump_bytes(), fmt)
    assert "while processing 'format'" in info.value.__notes__
    with pytest.raises(TypeError):
        stump_booster().save(fmt)


def test_binary_round_trip_loads_with_binary_and_auto():
    booster = stump_booster(iterations=5, outputs=3, num_class=3, objective="multi:softprob", best_iteration=2)
    saved = booster.save("binary")
    assert saved[:4] == b"\x28\xb5\x2f\xfd"  # a zstd frame
    d = dense(features(20, 4))
    for fmt in ("binary", "auto"):
        loaded = _kelvara.Booster.load(saved, fmt)
        assert loaded.best_iteration == 2 and loaded.num_trees == 15 and loaded.objective == "multi:softprob"
        np.testing.assert_array_equal(loaded.predict(d, "margin", (0, 0)), booster.predict(d, "margin", (0, 0)))
        assert loaded.save("binary") == saved


def test_load_checks_the_model_structure():
    # A Boulevard record whose dropout is 1 is written fine but is no valid model.
    data = stump_bytes(boulevard={"dropout": 1.0})
    for fmt in ("binary", "auto"):
        with pytest.raises(_exceptions.ModelFormatError) as info:
            _kelvara.Booster.load(data, fmt)
        assert str(info.value) == "model format error: invalid Boulevard record: dropout must be in [0, 1)"


def test_corrupted_binary_is_a_model_format_error():
    data = bytearray(stump_booster().save("binary"))
    data[len(data) // 2] ^= 0xFF
    with pytest.raises(_exceptions.ModelFormatError):
        _kelvara.Booster.load(bytes(data), "binary")


def test_native_json_round_trip_and_trailing_characters():
    booster = stump_booster(iterations=4, best_iteration=1, ebm={"boulevard": None}, features=2)
    saved = booster.save("json")
    d = dense(features(8, 2))
    for data, fmt in [(saved, "json"), (saved, "auto"), (saved + b"\n", "json"), (b" \t" + saved + b"\r\n ", "auto")]:
        loaded = _kelvara.Booster.load(data, fmt)
        assert loaded.ebm == booster.ebm and loaded.best_iteration == 1
        np.testing.assert_array_equal(loaded.predict(d, "margin", (0, 0)), booster.predict(d, "margin", (0, 0)))
    with pytest.raises(_exceptions.ModelFormatError) as info:
        _kelvara.Booster.load(saved + b"x", "json")
    assert " at line " in str(info.value)


# A number no double holds is said as such, with its place, in every JSON reader.
@pytest.mark.parametrize("fmt", ["json", "xgboost-json"])
def test_number_out_of_range_in_a_model_file(fmt):
    data = re.sub(rb"-?\d+\.\d+(e-?\d+)?", b"1e999", stump_booster(iterations=2).save(fmt), count=1)
    with pytest.raises(_exceptions.ModelFormatError) as info:
        _kelvara.Booster.load(data, fmt)
    assert re.fullmatch(r"number out of range: '1e999' at line \d+ column \d+", str(info.value)), str(info.value)


# A format that does not read bytes of another names the one they look like.
@pytest.mark.parametrize("saved,given,hint", [
    ("xgboost-json", "json", 'an XGBoost JSON model: load them as "xgboost-json"'),
    ("json", "xgboost-json", 'a kelvara JSON model: load them as "json"'),
    ("xgboost-ubjson", "binary", 'an XGBoost UBJSON model: load them as "xgboost-ubjson"'),
    ("binary", "lightgbm", 'a kelvara binary model: load them as "binary"'),
])
def test_misnamed_format_says_which_the_bytes_look_like(saved, given, hint):
    data = stump_booster(iterations=2).save(saved)
    with pytest.raises(_exceptions.ModelFormatError) as info:
        _kelvara.Booster.load(data, given)
    assert str(info.value).endswith(f"; the bytes look like {hint}")


@pytest.mark.parametrize("data", [b"", b"{", b'{"trees": 1'])
def test_malformed_native_json_is_a_model_format_error(data):
    with pytest.raises(_exceptions.ModelFormatError) as info:
        _kelvara.Booster.load(data, "json")
    assert " at line " in str(info.value) and " column " in str(info.value)


PROPERTY_CASES = [
    # spec, (objective, features, outputs, targets, rounds, trees, parallel, vector_leaves)
    (dict(iterations=5), ("reg:squarederror", 4, 1, 1, 5, 5, 1, False)),
    (dict(iterations=4, outputs=3, parallel=2, features=3), ("reg:squarederror", 3, 3, 3, 4, 24, 2, False)),
    (dict(iterations=4, outputs=3, parallel=2, vector_leaves=True), ("reg:squarederror", 4, 3, 3, 4, 8, 2, True)),
    (dict(linear=True, outputs=2), ("reg:squarederror", 4, 2, 2, 0, 0, 1, False)),
    (dict(iterations=2, outputs=2, objective="dist:normal"), ("dist:normal", 4, 2, 1, 2, 4, 1, False)),
    (dict(iterations=0), ("reg:squarederror", 4, 1, 1, 0, 0, 1, False)),
]


@pytest.mark.parametrize("spec,expected", PROPERTY_CASES)
def test_properties(spec, expected):
    b = stump_booster(**spec)
    got = (b.objective, b.num_features, b.num_outputs, b.num_targets, b.num_boosted_rounds, b.num_trees,
           b.num_parallel_tree, b.vector_leaves)
    assert got == expected
    assert b.best_iteration is None and b.boulevard is None and b.ebm is None


def test_best_iteration_and_base_margins():
    b = stump_booster(iterations=4, outputs=3, num_class=3, objective="multi:softmax", best_iteration=1,
                      base_score=[0.1, 0.2, 0.3])
    assert b.best_iteration == 1
    margins = b.base_margins
    assert isinstance(margins, list) and len(margins) == 3 and all(type(v) is float for v in margins)
    assert margins == [float(np.float32(v)) for v in (0.1, 0.2, 0.3)]  # widened exactly
    margins.append(1.0)
    assert len(b.base_margins) == 3


def test_boulevard_record():
    record = {"dropout": 0.25, "learning_rate": 0.5, "subsample": 0.75, "reg_lambda": 2.0, "seed": 2**64 - 1,
              "intercept_from_labels": False}
    b = stump_booster(boulevard=record)
    got = b.boulevard
    assert list(got) == ["dropout", "learning_rate", "subsample", "reg_lambda", "truncation", "seed",
                         "intercept_from_labels"]
    assert got == {**record, "truncation": None}
    assert type(got["seed"]) is int and got["intercept_from_labels"] is False
    got["dropout"] = 0.0
    assert b.boulevard["dropout"] == 0.25
    assert stump_booster(boulevard={**record, "truncation": 3.5}).boulevard["truncation"] == 3.5


def test_ebm_record():
    b = stump_booster(iterations=6, features=3, ebm={})
    got = b.ebm
    assert list(got) == ["terms", "tree_terms", "term_means", "boulevard"]
    assert got == {"terms": [[0], [1], [2]], "tree_terms": [0, 1, 2, 0, 1, 2], "term_means": [0.0, 0.0, 0.0],
                   "boulevard": None}
    settings = {"learning_rate": 0.5, "subsample": 0.8, "reg_lambda": 1.5}
    boulevard = stump_booster(iterations=6, features=3, ebm={"boulevard": settings}).ebm["boulevard"]
    assert list(boulevard) == ["learning_rate", "subsample", "reg_lambda"] and boulevard == settings


def test_booster_class_rules():
    with pytest.raises(TypeError):
        _kelvara.Booster()
    with pytest.raises(TypeError):
        type("Sub", (_kelvara.Booster,), {})
    b = stump_booster()
    with pytest.raises(AttributeError):
        b.num_trees = 3
    assert _kelvara.Booster.__module__ == "kelvara._kelvara"
    assert _kelvara.Booster.__doc__ == "A trained model, shared read-only."


def test_properties_of_a_trained_multiclass_model():
    rows = 60
    X = features(rows, 3, seed=4)
    d = dense(X, label=(np.arange(rows) % 3).astype(np.float32))
    params = _kelvara.Params({"objective": "multi:softmax", "num_class": 3, "max_depth": 2})
    b, _ = _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 2})
    assert (b.objective, b.num_outputs, b.num_boosted_rounds, b.num_trees) == ("multi:softmax", 3, 2, 6)
    margins = b.base_margins
    assert isinstance(margins, list) and len(margins) == 3 and all(type(v) is float for v in margins)
    assert b.boulevard is None and b.ebm is None
