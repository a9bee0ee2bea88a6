"""Booster predictions over iteration ranges, importance, slicing and threads."""

import threading

import numpy as np
import pytest

from kelvara import _exceptions
from booster_fixtures import dense, features, stump_booster, stump_margins


@pytest.fixture(scope="module")
def X():
    return features(10, 4)


def test_unknown_kind_lists_the_four(X):
    with pytest.raises(ValueError) as info:
        stump_booster().predict(dense(X), "Value")
    assert str(info.value) == ('unknown prediction kind "Value"; expected "value", "margin", "contribs" or '
                               '"interactions"')


def test_unknown_importance_type_lists_the_five():
    with pytest.raises(ValueError) as info:
        stump_booster().feature_importance("foo")
    assert str(info.value) == ('unknown importance_type "foo"; expected "weight", "gain", "total_gain", "cover" or '
                               '"total_cover"')


SHAPES = [
    # spec, kind, shape for 10 rows of 4 features
    (dict(), "value", (10,)),
    (dict(), "margin", (10,)),
    (dict(), "contribs", (10, 5)),
    (dict(), "interactions", (10, 5, 5)),
    (dict(outputs=3, num_class=3, objective="multi:softmax"), "value", (10,)),
    (dict(outputs=3, num_class=3, objective="multi:softprob"), "value", (10, 3)),
    (dict(outputs=3, num_class=3, objective="multi:softmax"), "margin", (10, 3)),
    (dict(outputs=3, num_class=3, objective="multi:softmax"), "contribs", (10, 3, 5)),
    (dict(outputs=3, num_class=3, objective="multi:softmax"), "interactions", (10, 3, 5, 5)),
]


@pytest.mark.parametrize("spec,kind,shape", SHAPES)
def test_shapes(X, spec, kind, shape):
    out = stump_booster(**spec).predict(dense(X), kind)
    assert out.shape == shape and out.dtype == np.float32
    assert out.flags.c_contiguous and out.flags.writeable


def test_values_match_the_oracle(X):
    b = stump_booster(iterations=4, outputs=3, num_class=3, objective="multi:softprob")
    d = dense(X)
    margins = stump_margins(X, range(12), outputs=3)
    np.testing.assert_allclose(b.predict(d, "margin"), margins, rtol=1e-6)
    e = np.exp(margins - margins.max(axis=1, keepdims=True))
    np.testing.assert_allclose(b.predict(d, "value"), e / e.sum(axis=1, keepdims=True), rtol=1e-5)
    softmax = stump_booster(iterations=4, outputs=3, num_class=3, objective="multi:softmax")
    np.testing.assert_array_equal(softmax.predict(d, "value"), margins.argmax(axis=1).astype(np.float32))


@pytest.mark.parametrize("spec", [dict(), dict(outputs=3, num_class=3, objective="multi:softprob")])
def test_contributions_add_up_to_the_margins(X, spec):
    b = stump_booster(**spec)
    d = dense(X)
    contribs = b.predict(d, "contribs").reshape(10, b.num_outputs, 5)
    np.testing.assert_allclose(contribs.sum(axis=2), b.predict(d, "margin").reshape(10, -1), rtol=1e-5, atol=1e-6)
    inter = b.predict(d, "interactions").reshape(10, b.num_outputs, 5, 5)
    np.testing.assert_allclose(inter.sum(axis=3), contribs, rtol=1e-5, atol=1e-6)


def test_zero_end_means_every_iteration_and_none_stops_at_the_best(X):
    b = stump_booster(iterations=4, best_iteration=1)
    d = dense(X)
    np.testing.assert_allclose(b.predict(d, "margin", None), stump_margins(X, range(2))[:, 0], rtol=1e-6)
    np.testing.assert_allclose(b.predict(d, "margin"), stump_margins(X, range(2))[:, 0], rtol=1e-6)
    np.testing.assert_allclose(b.predict(d, "margin", (0, 0)), stump_margins(X, range(4))[:, 0], rtol=1e-6)
    np.testing.assert_allclose(b.predict(d, "margin", (1, 3)), stump_margins(X, [1, 2])[:, 0], rtol=1e-6)


def test_leaves_cover_every_tree_by_default(X):
    b = stump_booster(iterations=4, outputs=3, best_iteration=0)
    leaves = b.predict_leaf(dense(X))
    assert leaves.shape == (10, 12) and leaves.dtype == np.int32
    # Node 1 is a stump's left leaf, node 2 its right one.
    expected = np.where(X[:, np.arange(12) % 4] < 0.5, 1, 2)
    np.testing.assert_array_equal(leaves, expected)


def test_leaf_ranges(X):
    b = stump_booster(iterations=4, outputs=3)
    d = dense(X)
    two = b.predict_leaf(d, (0, 2))
    assert two.shape == (10, 6) and two.dtype == np.int32
    np.testing.assert_array_equal(two, b.predict_leaf(d)[:, :6])
    with pytest.raises(_exceptions.KelvaraError) as info:
        b.predict_leaf(d, (1, 3))
    assert str(info.value) == ("invalid parameter `iteration_range`: leaf prediction supports only ranges starting at "
                               "iteration 0; slice the model instead")


@pytest.mark.parametrize("kind", ["contribs", "interactions"])
def test_attributions_start_at_iteration_zero(X, kind):
    label = "contribution" if kind == "contribs" else "interaction"
    with pytest.raises(_exceptions.KelvaraError) as info:
        stump_booster().predict(dense(X), kind, (1, 2))
    assert str(info.value) == (f"invalid parameter `iteration_range`: {label} prediction supports only ranges "
                               "starting at iteration 0; slice the model instead")


RANGE_ERRORS = [
    ([0, 1], TypeError),
    ((0, 1, 2), ValueError),
    ((0,), ValueError),
    ((-1, 2), _exceptions.KelvaraError),
    ((0, 1.5), TypeError),
    ("01", TypeError),
]


@pytest.mark.parametrize("value,error", RANGE_ERRORS)
def test_iteration_range_conversion(X, value, error):
    b = stump_booster()
    for call in (lambda: b.predict(dense(X), "value", value), lambda: b.predict_leaf(dense(X), value)):
        with pytest.raises(error) as info:
            call()
        assert "while processing 'iteration_range'" in info.value.__notes__


# A range out of the model or inverted is said as the caller wrote it, an end
# of 0 explained.
@pytest.mark.parametrize("value,error,message", [
    ((0, 9), _exceptions.IncompatibleModelError,
     "incompatible model for `iteration_range`: (0, 9) is out of range for a model with 4 iterations"),
    ((9, 5), _exceptions.IncompatibleModelError,
     "incompatible model for `iteration_range`: (9, 5) is out of range for a model with 4 iterations"),
    ((3, 2), _exceptions.KelvaraError, "invalid parameter `iteration_range`: (3, 2) is an inverted range"),
    ((20, 0), _exceptions.KelvaraError, "invalid parameter `iteration_range`: (20, 0) is an inverted range: an end "
                                        "of 0 means the model's last round (4 rounds)"),
])
def test_range_errors_of_the_core(X, value, error, message):
    b = stump_booster(iterations=4)
    for call in (lambda: b.predict(dense(X), "value", value), lambda: b.predict_leaf(dense(X), value)):
        with pytest.raises(error) as info:
            call()
        assert type(info.value) is error and str(info.value) == message


def test_gblinear_takes_only_the_default_range(X):
    b = stump_booster(linear=True)
    d = dense(X)
    assert b.predict(d, "value").shape == (10,)
    assert b.predict_leaf(d).shape == (10, 0)
    for rng in [(0, 0), (0, 1)]:
        with pytest.raises(_exceptions.IncompatibleModelError) as info:
            b.predict(d, "margin", rng)
        assert str(info.value) == ("incompatible model for `iteration_range`: gblinear models have no boosting "
                                   "iterations to select; pass None")
    assert b.feature_importance("weight") == {}


def test_data_checks(X):
    b = stump_booster(features=5)
    with pytest.raises(_exceptions.KelvaraError) as info:
        b.predict(dense(X), "value")
    assert str(info.value) == "dimension mismatch: prediction feature count (expected 5, got 4)"
    with pytest.raises(TypeError) as info:
        b.predict(X, "value")
    assert "while processing 'data'" in info.value.__notes__


def test_base_margins_replace_the_intercepts(X):
    b = stump_booster(iterations=2)
    d = dense(X, base_margin=np.full(10, 2.0, dtype=np.float32))
    np.testing.assert_allclose(b.predict(d, "margin"), stump_margins(X, range(2), base=[2.0])[:, 0], rtol=1e-6)


def test_feature_importance():
    b = stump_booster(iterations=6, features=4)
    weight = b.feature_importance("weight")
    assert list(weight) == [0, 1, 2, 3] and weight == {0: 2.0, 1: 2.0, 2: 1.0, 3: 1.0}
    # A stump's gain is its leaf value: trees 0 and 4 split feature 0.
    gain = b.feature_importance("total_gain")
    assert gain[0] == pytest.approx(0.1 + 0.5) and all(type(k) is int for k in gain)
    assert stump_booster(iterations=0).feature_importance("gain") == {}


SLICE_ERRORS = [
    ((0, 0, 1), "invalid parameter `end`: 0 equals `begin`: an empty slice is not allowed"),
    ((2, 1, 1), "invalid parameter `begin`: 2 is past `end` 1: an inverted range"),
    ((2, 0, 1), "invalid parameter `begin`: 2 is past `end` 0: an inverted range"),
    ((0, 5, 0), "invalid parameter `step`: must be at least 1"),
    ((9, 1, 0), "invalid parameter `step`: must be at least 1"),  # the step first, whatever the range
]


@pytest.mark.parametrize("args,message", SLICE_ERRORS)
def test_slice_refusals(args, message):
    with pytest.raises(_exceptions.KelvaraError) as info:
        stump_booster(iterations=6).slice(*args)
    assert str(info.value) == message


def test_slice_keeps_every_step_th_iteration(X):
    b = stump_booster(iterations=6, outputs=2, best_iteration=4)
    s = b.slice(0, 5, 2)
    assert s.num_boosted_rounds == 3 and s.num_trees == 6 and s.best_iteration is None
    trees = [t for i in (0, 2, 4) for t in (2 * i, 2 * i + 1)]
    np.testing.assert_allclose(s.predict(dense(X), "margin"), stump_margins(X, trees, outputs=2), rtol=1e-6)


def test_slice_drops_the_records():
    boulevard = stump_booster(iterations=4, boulevard={}).slice(0, 2, 1)
    ebm = stump_booster(iterations=4, ebm={}).slice(0, 2, 1)
    assert boulevard.boulevard is None and ebm.ebm is None and ebm.num_trees == 2
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        stump_booster(linear=True).slice(0, 1, 1)
    assert str(info.value) == "incompatible model for `slice`: gblinear models have no boosting iterations to slice"


def test_virtual_ensembles(X):
    b = stump_booster(iterations=8)
    d = dense(X)
    values, counts = b.predict_virtual_ensembles(d, 2, False)
    assert values.shape == (2, 10) and values.dtype == np.float32 and counts == [6, 8]
    np.testing.assert_allclose(values[0], b.predict(d, "value", (0, 6)), rtol=1e-6)
    margins, _ = b.predict_virtual_ensembles(d, 2, np.bool_(True))
    np.testing.assert_allclose(margins[1], b.predict(d, "margin", (0, 8)), rtol=1e-6)
    multi, _ = stump_booster(iterations=8, outputs=3, num_class=3, objective="multi:softprob") \
        .predict_virtual_ensembles(d, 2, True)
    assert multi.shape == (2, 10, 3)
    with pytest.raises(TypeError) as info:
        b.predict_virtual_ensembles(d, 2, 1)
    assert "while processing 'output_margin'" in info.value.__notes__


def test_virtual_ensemble_counts(X):
    with pytest.raises(_exceptions.KelvaraError) as info:
        stump_booster(iterations=8).predict_virtual_ensembles(dense(X), 0, False)
    assert str(info.value) == "invalid parameter `count`: must be at least 1"
    with pytest.raises(_exceptions.IncompatibleModelError) as info:
        stump_booster(iterations=5).predict_uncertainty(dense(X), 3)
    assert "3 virtual ensembles need a model of at least 6 iterations, this one has 5" in str(info.value)


def test_uncertainty_shapes(X):
    d = dense(X)
    mean, knowledge, data, total = stump_booster(iterations=8).predict_uncertainty(d, 2)
    assert mean.shape == (10,) and knowledge.shape == (10,) and mean.dtype == np.float64
    assert data is None and total is None
    mean, knowledge, data, total = stump_booster(
        iterations=8, outputs=3, num_class=3, objective="multi:softprob").predict_uncertainty(d, 2)
    assert mean.shape == (10, 3) and knowledge.shape == (10,) and data.shape == (10,) and total.shape == (10,)


@pytest.mark.parametrize("kind", ["contribs", "interactions", "uncertainty", "virtual ensembles"])
def test_long_predictions_in_chunks_of_rows_give_what_one_call_gives(kind):
    # 3,000 rows go in several chunks; 32 rows, the least a chunk holds, in one.
    X = features(3000, 4, seed=2)
    X[::7, 1] = np.nan
    b = stump_booster(iterations=12, outputs=3, num_class=3, objective="multi:softprob")
    predict = {
        "contribs": lambda d: (b.predict(d, "contribs"),),
        "interactions": lambda d: (b.predict(d, "interactions"),),
        "uncertainty": lambda d: b.predict_uncertainty(d, 3),
        "virtual ensembles": lambda d: (b.predict_virtual_ensembles(d, 3, False)[0],
                                        b.predict_virtual_ensembles(d, 3, True)[0]),
    }[kind]
    margins = np.arange(3000 * 3, dtype=np.float32).reshape(3000, 3) / 1000
    whole = predict(dense(X, base_margin=margins))
    pieces = [predict(dense(X[i:i + 32], base_margin=margins[i:i + 32])) for i in range(0, 3000, 32)]
    for k, array in enumerate(whole):
        rows_axis = 1 if kind == "virtual ensembles" else 0
        np.testing.assert_array_equal(array, np.concatenate([p[k] for p in pieces], axis=rows_axis))


def test_sixteen_threads_agree_with_one():
    X = features(3000, 6, seed=1)
    b = stump_booster(iterations=20, outputs=2, features=6)
    d = dense(X)
    calls = {
        "value": lambda: b.predict(d, "value"),
        "contribs": lambda: b.predict(d, "contribs"),
        "leaves": lambda: b.predict_leaf(d),
    }
    expected = {name: call() for name, call in calls.items()}
    results, errors = [], []
    start = threading.Barrier(16)

    def work():
        try:
            start.wait()
            for _ in range(3):
                results.append({name: call() for name, call in calls.items()})
        except BaseException as e:  # reported below, never lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and len(results) == 48
    for got in results:
        for name in calls:
            np.testing.assert_array_equal(got[name], expected[name])
