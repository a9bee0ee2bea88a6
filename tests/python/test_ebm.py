"""EBM training and `shape_functions` / `TermShape` through the module.

The shapes of exact sizes come from a hand-written native JSON model: a main
term with four thresholds, a categorical main term naming three codes, and
their pair.
"""

import json
import math

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara


def node(feature=0, cond=0.0, left=-1, right=-1, value=0.0, default_left=True, cats=None):
    begin, end = cats or (0, 0)
    return {"split_feature": feature, "split_cond": cond, "default_left": default_left, "left": left, "right": right,
            "leaf_value": value, "sum_hess": 1.0, "split_gain": 0.0, "is_categorical": cats is not None,
            "cat_begin": begin, "cat_end": end}


def tree(nodes, categories=()):
    return {"nodes": nodes, "categories": list(categories), "size_leaf_vector": 0, "leaf_vectors": [],
            "linear": None}


def chain(feature, thresholds, values):
    """Split k (at node 2k) sends values below thresholds[k] to its leaf values[k] and the rest on."""
    nodes = []
    for k, t in enumerate(thresholds):
        nodes.append(node(feature, t, 2 * k + 1, 2 * k + 2))
        nodes.append(node(value=values[k]))
    nodes.append(node(value=values[len(thresholds)]))
    return tree(nodes)


def category_tree(feature):
    # Codes 0 and 2 go left; on the right, code 1 goes left again.
    return tree([node(feature, left=1, right=2, cats=(0, 2)), node(value=-1.0),
                 node(feature, left=3, right=4, cats=(2, 3), default_left=False), node(value=2.0), node(value=3.0)],
                categories=[0, 2, 1])


def hand_model():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20, 2)).astype(np.float32)
    plain = _kelvara.DMatrix.dense(X, math.nan, {"label": X[:, 0].copy()})
    booster, _ = _kelvara.train({"params": _kelvara.Params({"booster": "ebm", "max_depth": 1}), "dtrain": plain,
                                 "num_boost_round": 0})
    doc = json.loads(bytes(booster.save("json")))
    trees = [chain(0, [-1.0, 0.0, 1.0, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0]), category_tree(1),
             chain(0, [-1.5, 0.0, 0.5, 3.0], [0.5, 0.25, 0.0, -0.25, -0.5]), category_tree(1)]
    doc.update({"trees": trees, "tree_weights": [1.0] * 4, "base_score": [1.0],
                "ebm": {"terms": [[0], [1], [0, 1]], "tree_terms": [0, 1, 2, 2], "term_means": [0.5, -0.25, 0.125],
                        "boulevard": None}})
    return _kelvara.Booster.load(json.dumps(doc).encode(), "json")


@pytest.fixture(scope="module")
def shapes():
    return _kelvara.shape_functions(hand_model())


def test_shape_functions_give_the_intercept_and_every_term_in_order(shapes):
    intercept, terms = shapes
    assert isinstance(intercept, float) and intercept == 1.0 + (0.5 - 0.25 + 0.125)
    assert isinstance(terms, list) and all(isinstance(t, _kelvara.TermShape) for t in terms)
    assert [t.features for t in terms] == [[0], [1], [0, 1]]
    # Four cuts give five bins and the missing cell; three codes, the unseen
    # code and the missing cell.
    assert [t.values.shape for t in terms] == [(6,), (5,), (6, 5)]
    assert all(t.values.dtype == np.float64 for t in terms)
    kind, edges = terms[2].axes[0]
    assert kind == "numeric" and edges.dtype == np.float32
    np.testing.assert_array_equal(edges, [-1.5, 0.0, 0.5, 3.0])
    assert terms[2].axes[1] == ("categorical", [0, 1, 2])
    np.testing.assert_array_equal(terms[0].values, np.array([0.0, 1.0, 2.0, 3.0, 4.0, 0.0]) - 0.5)


def test_cells_and_values_of_points(shapes):
    _, terms = shapes
    cases = [
        (terms[0], [1.5], 3), (terms[0], [math.nan], 5), (terms[0], np.array([-7.0]), 0),
        (terms[1], [2.0], 2), (terms[1], (9.0,), 3), (terms[1], [math.nan], 4),
        (terms[2], [math.nan, 1.0], 5 * 5 + 1), (terms[2], [0.25, 4.0], 2 * 5 + 3), (terms[2], [3.0, 0.0], 4 * 5),
    ]
    for shape, x, cell in cases:
        assert shape.cell(x) == cell, (shape.features, x)
        assert shape.value(x) == shape.values.flat[cell]
    # Pair cells: the leaf of each tree at the point, less the term mean.
    assert terms[2].value([0.25, 1.0]) == 0.0 + 2.0 - 0.125


def test_refusals():
    _, terms = _kelvara.shape_functions(hand_model())
    with pytest.raises(_exceptions.KelvaraError, match=r"^dimension mismatch: term feature values \(expected 2, got 3\)$"):
        terms[2].cell([1.0, 2.0, 3.0])
    with pytest.raises(_exceptions.KelvaraError, match=r"\(expected 1, got 2\)$"):
        terms[0].value([1.0, 2.0])
    with pytest.raises(TypeError):
        terms[0].cell("1")
    with pytest.raises(TypeError):
        terms[0].cell(["a"])
    with pytest.raises(TypeError):
        _kelvara.TermShape()
    X = np.random.default_rng(1).normal(size=(30, 2)).astype(np.float32)
    data = _kelvara.DMatrix.dense(X, math.nan, {"label": X[:, 0].copy()})
    plain, _ = _kelvara.train({"params": _kelvara.Params({"max_depth": 2}), "dtrain": data, "num_boost_round": 2})
    with pytest.raises(_exceptions.IncompatibleModelError,
                       match=r"^incompatible model for `booster`: not an EBM: train it with `booster = ebm`$"):
        _kelvara.shape_functions(plain)
    with pytest.raises(TypeError):
        _kelvara.shape_functions(data)


def test_trained_shapes_add_up_to_the_margins():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 3)).astype(np.float32)
    X[:, 2] = rng.integers(0, 4, size=400)
    X[rng.random(400) < 0.1, 1] = np.nan
    y = (X[:, 0] + np.nan_to_num(X[:, 1]) * (X[:, 2] == 1) + rng.normal(size=400) * 0.1).astype(np.float32)
    data = _kelvara.DMatrix.dense(X, math.nan, {"label": y, "categorical": [2]})
    params = _kelvara.Params({"booster": "ebm", "max_depth": 2, "eta": 0.3, "ebm_interactions": 2,
                              "ebm_outer_bags": 3, "ebm_bag_fraction": 0.8})
    booster, _ = _kelvara.train({"params": params, "dtrain": data, "num_boost_round": 10})
    assert booster.ebm["terms"][:3] == [[0], [1], [2]] and len(booster.ebm["terms"]) == 5
    intercept, terms = _kelvara.shape_functions(booster)
    margins = booster.predict(data, "margin")
    for r in range(0, 400, 7):
        values = [t.value([X[r, f] for f in t.features]) for t in terms]
        scale = abs(intercept) + sum(abs(v) for v in values)
        assert abs(intercept + sum(values) - margins[r]) <= 1e-5 * scale
