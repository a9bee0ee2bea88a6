"""Models written by the real XGBoost and LightGBM packages (tests/data, made by
the scripts in tests/tools), loaded through the Booster by format name and
predicted from Python against what the peers predicted for the same rows."""

import json
import pathlib

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense, stump_booster

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


def cases(library):
    return json.loads((DATA / library / "cases.json").read_text())["cases"]


def finite_rows(library):
    """The cases whose present cells are finite (a DMatrix refuses infinities;
    the C++ tests take the others)."""
    return sorted(name for name, case in cases(library).items()
                  if all(isinstance(v, (int, float)) or v is None for row in case["rows"] for v in row))


def rows_of(case):
    return np.array([[np.nan if v is None else v for v in row] for row in case["rows"]], dtype=np.float32)


def close(actual, expected, scale=1.0):
    """Equal up to the rounding of f32 sums, as the C++ peer tests compare."""
    expected = np.asarray([np.nan if v is None else v for v in expected], dtype=np.float32)
    actual = np.asarray(actual, dtype=np.float32).ravel()
    assert actual.shape == expected.shape
    tol = 8 * np.finfo(np.float32).eps * np.maximum(np.maximum(np.abs(expected), scale), 1.0)
    assert np.all((np.abs(actual - expected) <= tol) | (np.isnan(actual) & np.isnan(expected)))


def check_predictions(booster, case):
    d = dense(rows_of(case))
    close(booster.predict(d, "margin"), case["margin"])
    close(booster.predict(d, "value"), case["value"])
    if "contrib" in case:
        contribs = booster.predict(d, "contribs")
        assert contribs.shape[-1] == booster.num_features + 1
        close(contribs, case["contrib"], 4 * max(1.0, max(abs(v) for v in case["contrib"])))
    if "interact" in case:
        close(booster.predict(d, "interactions"), case["interact"], 4 * max(1.0, max(abs(v) for v in case["interact"])))


@pytest.mark.parametrize("name", finite_rows("xgboost"))
@pytest.mark.parametrize("fmt,suffix", [("xgboost-json", "json"), ("xgboost-ubjson", "ubj"), ("auto", "json"),
                                        ("auto", "ubj")])
def test_xgboost_models_predict_as_xgboost(name, fmt, suffix):
    booster = _kelvara.Booster.load((DATA / "xgboost" / f"{name}.{suffix}").read_bytes(), fmt)
    case = cases("xgboost")[name]
    check_predictions(booster, case)
    assert booster.predict_leaf(dense(rows_of(case))).ravel().tolist() == case["leaf"]
    for kind, scores in case.get("importance", {}).items():
        ours = booster.feature_importance(kind)
        assert sorted(ours) == sorted(int(f) for f in scores)
        for f, v in scores.items():
            assert ours[int(f)] == pytest.approx(v, rel=1e-6)


@pytest.mark.parametrize("name", finite_rows("lightgbm"))
@pytest.mark.parametrize("fmt", ["lightgbm", "auto"])
def test_lightgbm_models_predict_as_lightgbm(name, fmt):
    booster = _kelvara.Booster.load((DATA / "lightgbm" / f"{name}.txt").read_bytes(), fmt)
    check_predictions(booster, cases("lightgbm")[name])
    with pytest.raises(_exceptions.KelvaraError) as info:
        booster.save("lightgbm")
    assert "LightGBM text is an import-only format" in str(info.value)


@pytest.mark.parametrize("fmt", ["xgboost-json", "xgboost-ubjson", "binary", "json"])
def test_saved_documents_load_back(fmt):
    original = _kelvara.Booster.load((DATA / "xgboost" / "multi_softprob.json").read_bytes(), "xgboost-json")
    d = dense(rows_of(cases("xgboost")["multi_softprob"]))
    again = _kelvara.Booster.load(original.save(fmt), fmt)
    np.testing.assert_array_equal(again.predict(d, "margin"), original.predict(d, "margin"))
    np.testing.assert_array_equal(_kelvara.Booster.load(original.save(fmt), "auto").predict(d, "margin"),
                                  original.predict(d, "margin"))
    assert (again.objective, again.num_outputs, again.num_trees) == ("multi:softprob", 3, original.num_trees)


@pytest.mark.parametrize("fmt", ["xgboost-json", "xgboost-ubjson", "binary", "json"])
@pytest.mark.parametrize("name", ["lossguide", "exact_gamma", "pruned_update"])
def test_saved_xgboost_documents_keep_xgboost_leaf_ids(name, fmt):
    # Loss-guided trees are numbered in the order XGBoost expanded their
    # nodes; pruned trees keep the slots of their removed nodes.
    case = cases("xgboost")[name]
    original = _kelvara.Booster.load((DATA / "xgboost" / f"{name}.json").read_bytes(), "xgboost-json")
    again = _kelvara.Booster.load(original.save(fmt), fmt)
    d = dense(rows_of(case))
    np.testing.assert_array_equal(again.predict_leaf(d).ravel(), case["leaf"])
    np.testing.assert_array_equal(again.predict(d, "margin"), original.predict(d, "margin"))


@pytest.mark.parametrize("fmt", ["xgboost-json", "lightgbm"])
def test_text_formats_must_be_utf8(fmt):
    with pytest.raises(_exceptions.ModelFormatError) as info:
        _kelvara.Booster.load(b'{"learner": "\xff"}', fmt)
    assert str(info.value).startswith(f"model format error: `{fmt}` model is not UTF-8: ")
    assert "index 13" in str(info.value)


def test_sliced_models_export_and_gblinear_is_refused():
    booster = _kelvara.Booster.load((DATA / "xgboost" / "binary_logistic.json").read_bytes(), "xgboost-json")
    sliced = booster.slice(0, 1, 1)
    assert _kelvara.Booster.load(sliced.save("xgboost-json"), "xgboost-json").num_boosted_rounds == 1
    with pytest.raises(_exceptions.KelvaraError) as info:
        stump_booster(linear=True).save("xgboost-json")
    assert "gblinear" in str(info.value)
