"""Small models trained by the real XGBoost, saved as JSON and UBJSON learner
documents, with what XGBoost predicts for a few rows: margins, values, leaf
indices, (where XGBoost computes them) SHAP contributions and, for some
cases, SHAP interactions and feature importances.

Run with a Python that has xgboost (the xgboost-cpu package) and NumPy:
    python tests/tools/xgboost_fixtures.py tests/data/xgboost
It rewrites <case>.json, <case>.ubj and cases.json in that folder. The C++
tests read them; they need neither package. Models stay small (a few rounds
of shallow trees on a few dozen rows) so that the files stay small.
"""
import json
import pathlib
import sys

import numpy as np
import xgboost as xgb

from peer_fixture_values import NAN, f32_list, features


def case_squarederror_missing(rng):
    # Missing cells in training make XGBoost learn a default direction per split.
    x = features(rng, 48, 3)
    y = 2.0 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=48)
    x[rng.random(x.shape) < 0.2] = NAN
    params = {"objective": "reg:squarederror", "max_depth": 3}
    extra = np.array([[NAN, NAN, NAN], [NAN, 0.3, -0.2], [0.4, NAN, 1.0]], dtype=np.float32)
    return params, xgb.DMatrix(x, label=y), 4, np.vstack([x[:7], extra]), {}


def case_binary_logistic(rng):
    x = features(rng, 48, 3)
    y = (x[:, 0] + 0.5 * x[:, 2] > 0.2).astype(np.float32)
    params = {"objective": "binary:logistic", "max_depth": 2}
    return params, xgb.DMatrix(x, label=y), 4, x[:10], {}


def case_multi_softprob(rng):
    x = features(rng, 60, 3)
    y = np.digitize(x[:, 0] + 0.3 * x[:, 1], [-0.4, 0.4]).astype(np.float32)
    params = {"objective": "multi:softprob", "num_class": 3, "max_depth": 2}
    return params, xgb.DMatrix(x, label=y), 3, x[:10], {}


def case_multi_softmax(rng):
    x = features(rng, 60, 3)
    y = np.digitize(x[:, 1] - 0.3 * x[:, 2], [-0.4, 0.4]).astype(np.float32)
    params = {"objective": "multi:softmax", "num_class": 3, "max_depth": 2}
    return params, xgb.DMatrix(x, label=y), 3, x[:10], {}


def case_multi_parallel(rng):
    # Two trees per class and iteration: the document lists them class by class.
    x = features(rng, 60, 3)
    y = np.digitize(x[:, 0] - 0.5 * x[:, 2], [-0.4, 0.4]).astype(np.float32)
    params = {"objective": "multi:softprob", "num_class": 3, "max_depth": 2, "num_parallel_tree": 2,
              "subsample": 0.8, "colsample_bynode": 0.7, "seed": 5}
    return params, xgb.DMatrix(x, label=y), 2, x[:8], {}


def case_rank_ndcg(rng):
    x = features(rng, 40, 3)
    y = np.clip(np.round(x[:, 0] + 1.5), 0, 3).astype(np.float32)
    qid = np.repeat(np.arange(8), 5)
    params = {"objective": "rank:ndcg", "max_depth": 2}
    return params, xgb.DMatrix(x, label=y, qid=qid), 4, x[:8], {}


def case_survival_aft(rng):
    x = features(rng, 48, 3)
    t = np.exp(0.5 * x[:, 0] + 0.2 * rng.normal(size=48)).astype(np.float32)
    upper = np.where(rng.random(48) < 0.25, np.inf, t).astype(np.float32)
    d = xgb.DMatrix(x)
    d.set_float_info("label_lower_bound", t)
    d.set_float_info("label_upper_bound", upper)
    params = {"objective": "survival:aft", "aft_loss_distribution": "logistic", "aft_loss_distribution_scale": 1.2,
              "max_depth": 2}
    return params, d, 4, x[:8], {}


def case_survival_cox(rng):
    x = features(rng, 48, 3)
    t = np.exp(0.5 * x[:, 1] + 0.2 * rng.normal(size=48)).astype(np.float32)
    y = np.where(rng.random(48) < 0.3, -t, t)  # negative: censored
    params = {"objective": "survival:cox", "max_depth": 2}
    return params, xgb.DMatrix(x, label=y), 4, x[:8], {}


def case_count_poisson(rng):
    x = features(rng, 48, 3)
    y = rng.poisson(np.exp(0.6 * x[:, 0])).astype(np.float32)
    params = {"objective": "count:poisson", "max_depth": 2}
    return params, xgb.DMatrix(x, label=y), 4, x[:8], {}


def case_quantile_three(rng):
    # Three levels of one label: XGBoost records num_target 3.
    x = features(rng, 48, 3)
    y = x[:, 0] + 0.5 * rng.normal(size=48)
    params = {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9], "max_depth": 2}
    return params, xgb.DMatrix(x, label=y), 3, x[:8], {}


def case_categorical(rng):
    # Feature 1 has 3 categories (one-hot splits), feature 2 has 8 (partition
    # splits); the extra rows hold a missing and an unseen category.
    n = 64
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 3, n), rng.integers(0, 8, n)]).astype(np.float32)
    y = 0.3 * x[:, 0] + 2.0 * (x[:, 1] == 1) + 1.5 * np.isin(x[:, 2], [2, 5, 6])
    types = ["q", "c", "c"]
    params = {"objective": "reg:squarederror", "max_depth": 3, "max_cat_to_onehot": 4}
    extra = np.array([[0.1, NAN, 5], [0.2, 2, NAN], [-0.3, 1, 11]], dtype=np.float32)
    rows = np.vstack([x[:8], extra])
    return params, xgb.DMatrix(x, label=y, feature_types=types, enable_categorical=True), 3, rows, {"types": types}


def case_vector_leaf(rng):
    # One tree per iteration holds a leaf vector for both targets.
    x = features(rng, 48, 3)
    y = np.column_stack([x[:, 0] + x[:, 1], x[:, 2] - x[:, 0]]).astype(np.float32)
    params = {"objective": "reg:squarederror", "tree_method": "hist", "multi_strategy": "multi_output_tree",
              "max_depth": 2}
    return params, xgb.DMatrix(x, label=y), 3, x[:8], {"no_shap": True}


def case_depth12(rng):
    # Labels alternating along feature 0: every split gains about the same,
    # the greedy search peels off one end at a time and each tree becomes a
    # chain as deep as allowed.
    x = np.column_stack([np.arange(26), np.zeros(26)]).astype(np.float32)
    y = (x[:, 0] % 2).astype(np.float32)
    params = {"objective": "reg:squarederror", "max_depth": 12, "min_child_weight": 0, "eta": 0.5, "base_score": 0.0,
              "lambda": 0.0}
    return params, xgb.DMatrix(x, label=y), 2, x[::3], {}


def case_lossguide(rng):
    # Loss-guided growth numbers the nodes in the order it expands them, not
    # level by level: each split's children still come as a pair.
    x = features(rng, 80, 3)
    y = np.where(x[:, 0] > 0.3, 2.0 * x[:, 1], -x[:, 2]) + 0.1 * rng.normal(size=80)
    params = {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 8, "max_depth": 0}
    extra = np.array([[NAN, 0.2, -0.5], [0.5, NAN, NAN]], dtype=np.float32)
    return params, xgb.DMatrix(x, label=y), 3, np.vstack([x[:8], extra]), {}


def case_exact_gamma(rng):
    # Exact growth prunes splits that gain less than gamma after growing them:
    # XGBoost keeps the removed nodes' slots as deleted leaves in the file,
    # and its leaf ids count them.
    x = features(rng, 60, 3)
    y = (x[:, 0] + 0.5 * x[:, 2] + 0.3 * rng.normal(size=60) > 0.2).astype(np.float32)
    x[rng.random(x.shape) < 0.1] = NAN
    params = {"objective": "binary:logistic", "tree_method": "exact", "gamma": 1.0, "max_depth": 4}
    extra = np.array([[NAN, NAN, NAN], [0.1, NAN, -0.4]], dtype=np.float32)
    return params, xgb.DMatrix(x, label=y), 3, np.vstack([x[:8], extra]), {"interactions": True, "importance": True}


def case_pruned_update(rng):
    # The prune updater run over a grown model: the pruned subtrees stay in
    # the file as deleted slots.
    x = features(rng, 60, 3)
    y = x[:, 0] - x[:, 1] + 0.5 * rng.normal(size=60)
    params = {"objective": "reg:squarederror", "max_depth": 4}
    update = {"process_type": "update", "updater": "prune", "gamma": 2.0}
    return params, xgb.DMatrix(x, label=y), 3, x[:10], {"update": update, "interactions": True, "importance": True}


CASES = {
    "squarederror_missing": case_squarederror_missing,
    "binary_logistic": case_binary_logistic,
    "multi_softprob": case_multi_softprob,
    "multi_softmax": case_multi_softmax,
    "multi_parallel": case_multi_parallel,
    "rank_ndcg": case_rank_ndcg,
    "survival_aft": case_survival_aft,
    "survival_cox": case_survival_cox,
    "count_poisson": case_count_poisson,
    "quantile_three": case_quantile_three,
    "categorical": case_categorical,
    "vector_leaf": case_vector_leaf,
    "depth12": case_depth12,
    "lossguide": case_lossguide,
    "exact_gamma": case_exact_gamma,
    "pruned_update": case_pruned_update,
}


def main(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    manifest = {"xgboost": xgb.__version__, "cases": {}}
    for name, make in CASES.items():
        rng = np.random.default_rng(sum(map(ord, name)))
        params, dtrain, rounds, rows, extra = make(rng)
        params = {"tree_method": "hist", "seed": 1, "nthread": 1, **params}
        booster = xgb.train(params, dtrain, num_boost_round=rounds)
        if "update" in extra:
            booster = xgb.train({**params, **extra["update"]}, dtrain, num_boost_round=rounds, xgb_model=booster)
        (out / f"{name}.json").write_bytes(bytes(booster.save_raw("json")))
        (out / f"{name}.ubj").write_bytes(bytes(booster.save_raw("ubj")))
        types = extra.get("types")
        d = xgb.DMatrix(rows, feature_types=types, enable_categorical=types is not None)
        margin = booster.predict(d, output_margin=True)
        value = booster.predict(d)
        leaf = booster.predict(d, pred_leaf=True).astype(np.int64)
        entry = {
            "rows": [f32_list(r) for r in rows],
            "margin": f32_list(margin),
            "value": f32_list(value),
            "leaf": [int(v) for v in leaf.ravel()],
            "trees": int(leaf.shape[-1]) if leaf.ndim > 1 else 1,
        }
        if not extra.get("no_shap"):
            entry["contrib"] = f32_list(booster.predict(d, pred_contribs=True))
        if extra.get("interactions"):
            entry["interact"] = f32_list(booster.predict(d, pred_interactions=True))
        if extra.get("importance"):
            entry["importance"] = {kind: {name[1:]: float(v) for name, v in booster.get_score(importance_type=kind).items()}
                                   for kind in ("weight", "gain", "total_gain", "cover", "total_cover")}
        manifest["cases"][name] = entry
    (out / "cases.json").write_text(json.dumps(manifest, indent=1) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/xgboost")
