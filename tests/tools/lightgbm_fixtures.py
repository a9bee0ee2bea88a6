"""Small models trained by the real LightGBM, saved as LightGBM 4.x text, with
what LightGBM predicts for a few rows: raw scores, values, leaf indices and
(where LightGBM computes them) SHAP contributions.

Run with a Python that has lightgbm and NumPy:
    python tests/tools/lightgbm_fixtures.py tests/data/lightgbm
It rewrites <case>.txt and cases.json in that folder. The C++ tests read
them; they need neither package. Models stay small (a few rounds of trees
with a few leaves) so that the files stay small.
"""
import json
import pathlib
import sys

import lightgbm as lgb
import numpy as np

from peer_fixture_values import NAN, f32_list, features

F32_MAX = float(np.finfo(np.float32).max)


def base_params():
    return {"verbose": -1, "num_leaves": 4, "min_data_in_leaf": 3, "num_threads": 1, "seed": 1,
            "deterministic": True, "force_row_wise": True}


def case_regression(rng):
    x = features(rng, 64, 3)
    y = 2.0 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=64)
    x[rng.random(x.shape) < 0.15] = NAN
    extra = np.array([[NAN, NAN, NAN], [NAN, 0.3, -0.2]], dtype=np.float32)
    return {"objective": "regression"}, lgb.Dataset(x, y), 3, np.vstack([x[:8], extra])


def case_binary(rng):
    x = features(rng, 64, 3)
    y = (x[:, 0] + 0.5 * x[:, 2] > 0.2).astype(np.float32)
    return {"objective": "binary"}, lgb.Dataset(x, y), 3, x[:10]


def case_multiclass(rng):
    x = features(rng, 90, 3)
    y = np.digitize(x[:, 0] + 0.3 * x[:, 1], [-0.4, 0.4])
    return {"objective": "multiclass", "num_class": 3}, lgb.Dataset(x, y), 2, x[:10]


def case_categorical(rng):
    # Feature 1 is categorical with 10 categories; the extra rows hold a
    # missing and an unseen category.
    n = 120
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 10, n)]).astype(np.float32)
    y = 0.3 * x[:, 0] + 2.0 * np.isin(x[:, 1], [1, 4, 7, 8])
    params = {"objective": "regression", "min_data_per_group": 2, "cat_smooth": 1, "cat_l2": 1,
              "max_cat_to_onehot": 2}
    extra = np.array([[0.1, NAN], [0.2, 12], [-0.3, 4]], dtype=np.float32)
    data = lgb.Dataset(x, y, categorical_feature=[1])
    return params, data, 3, np.vstack([x[:8], extra])


def case_many_leaves(rng):
    # Trees of 15 leaves over six features, one of them categorical with 12
    # categories, and missing cells: deep trees whose nodes LightGBM numbers
    # split nodes first, leaves after.
    n = 500
    x = features(rng, n, 6)
    x[:, 4] = rng.integers(0, 12, n)
    y = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + 1.5 * np.isin(x[:, 4], [2, 3, 5, 11]) + 0.1 * rng.normal(size=n)
    x[rng.random(x.shape) < 0.1] = NAN
    params = {"objective": "regression", "num_leaves": 15, "min_data_in_leaf": 5, "min_data_per_group": 5,
              "cat_smooth": 1, "max_cat_to_onehot": 2}
    return params, lgb.Dataset(x, y, categorical_feature=[4]), 10, x[:10]


def missing_case(params):
    # Feature 0 is never negative and its zeros and missing cells have the
    # lowest labels: every split sends them left with the small values, which
    # a threshold can express for each missing type.
    def make(rng):
        x = features(rng, 80, 2)
        x[:, 0] = np.abs(x[:, 0])
        y = 1.5 * x[:, 0] + 0.5 * x[:, 1]
        zeros = rng.random(80) < 0.2
        x[zeros, 0] = 0.0
        nans = rng.random(80) < 0.2
        x[nans, 0] = NAN
        y[zeros | nans] = -2.0
        extra = np.array([[NAN, 0.1], [0.0, 0.1], [-0.0, -0.2], [1e-36, 0.0], [-1e-36, 0.0]], dtype=np.float32)
        return {"objective": "regression", **params}, lgb.Dataset(x, y), 3, np.vstack([x[:6], extra])
    return make


def case_linear(rng):
    x = features(rng, 80, 2)
    y = np.where(x[:, 0] > 0, 2.0 * x[:, 1], -x[:, 1] + 1.0)
    extra = np.array([[0.5, NAN], [NAN, 0.5]], dtype=np.float32)
    params = {"objective": "regression", "linear_tree": True, "linear_lambda": 0.1}
    return params, lgb.Dataset(x, y), 2, np.vstack([x[:6], extra])


CASES = {
    "regression": case_regression,
    "binary": case_binary,
    "multiclass": case_multiclass,
    "categorical": case_categorical,
    "missing_none": missing_case({"use_missing": False}),
    "missing_zero": missing_case({"zero_as_missing": True}),
    "missing_nan": missing_case({}),
    "linear_tree": case_linear,
    "many_leaves": case_many_leaves,
}

# A hand-written one-split tree whose threshold lies above every finite f32:
# LightGBM sends every value but +inf left (-inf too).
TOP_OF_RANGE = """tree
version=v4
num_class=1
num_tree_per_iteration=1
label_index=0
max_feature_idx=0
objective=regression
feature_names=x
feature_infos=[-1:1]

Tree=0
num_leaves=2
num_cat=0
split_feature=0
split_gain=1
threshold=1.0000000000000001e+300
decision_type=2
left_child=-1
right_child=-2
leaf_value=1 2
leaf_count=1 1
internal_value=0
internal_count=2
is_linear=0
shrinkage=1


end of trees

parameters:
[boosting: gbdt]
end of parameters
"""


def predictions(booster, rows, contrib=True):
    entry = {
        "rows": [f32_list(r) for r in rows],
        "margin": f32_list(booster.predict(rows, raw_score=True)),
        "value": f32_list(booster.predict(rows)),
        "leaf": [int(v) for v in np.asarray(booster.predict(rows, pred_leaf=True)).ravel()],
        "trees": booster.num_trees(),
    }
    if contrib:
        entry["contrib"] = f32_list(booster.predict(rows, pred_contrib=True))
    return entry


def main(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    manifest = {"lightgbm": lgb.__version__, "cases": {}}
    for name, make in CASES.items():
        rng = np.random.default_rng(sum(map(ord, name)))
        params, data, rounds, rows = make(rng)
        booster = lgb.train({**base_params(), **params}, data, num_boost_round=rounds)
        text = booster.model_to_string()
        (out / f"{name}.txt").write_text(text)
        # Predict with the model as saved, as the tests will read it.
        saved = lgb.Booster(model_str=text)
        manifest["cases"][name] = predictions(saved, rows, contrib=name != "linear_tree")

    (out / "top_of_range.txt").write_text(TOP_OF_RANGE)
    saved = lgb.Booster(model_str=TOP_OF_RANGE)
    rows = np.array([[-np.inf], [-F32_MAX], [0.0], [F32_MAX], [np.inf], [NAN]], dtype=np.float32)
    manifest["cases"]["top_of_range"] = predictions(saved, rows, contrib=False)
    (out / "cases.json").write_text(json.dumps(manifest, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/lightgbm")
