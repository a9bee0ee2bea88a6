import inspect
import sys
from collections.abc import Mapping

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara

Params = _kelvara.Params
KelvaraError = _exceptions.KelvaraError

DEFAULTS = {
    "alpha": 0.0,
    "booster": "gbtree",
    "colsample_bylevel": 1.0,
    "colsample_bynode": 1.0,
    "colsample_bytree": 1.0,
    "device": "cpu",
    "eta": 0.3,
    "eval_metric": [],
    "extra_trees": False,
    "gamma": 0.0,
    "grow_policy": "depthwise",
    "interaction_constraints": [],
    "lambda": 1.0,
    "linear_tree": False,
    "max_bin": 256,
    "max_depth": 6,
    "max_leaves": 0,
    "min_child_weight": 1.0,
    "monotone_constraints": [],
    "multi_strategy": "one_output_per_tree",
    "nthread": 0,
    "num_parallel_tree": 1,
    "objective": "reg:squarederror",
    "path_smooth": 0.0,
    "posterior_sampling": False,
    "process_type": "default",
    "sampling_method": "uniform",
    "scale_pos_weight": 1.0,
    "seed": 0,
    "subsample": 1.0,
    "toad_penalty_feature": 0.0,
    "toad_penalty_threshold": 0.0,
    "tree_method": "auto",
    "use_quantized_grad": False,
}


ABSENT = object()  # a key left out of an export


# The default export with the keys in `changed` replaced or, when ABSENT, left out.
def expected_export(changed):
    want = dict(DEFAULTS)
    for key, value in changed.items():
        if value is ABSENT:
            del want[key]
        else:
            want[key] = value
    return want


def refusal(mapping):
    with pytest.raises(KelvaraError) as info:
        Params(mapping)
    assert type(info.value) is KelvaraError
    return str(info.value)


def exported(mapping):
    return Params(mapping).to_dict()


# ---- the class ---------------------------------------------------------------


def test_class_properties():
    assert Params.__module__ == "kelvara._kelvara"
    assert Params.__name__ == "Params"
    assert Params.__doc__ == "Validated training parameters."
    assert str(inspect.signature(Params)) == "(params)"
    assert str(inspect.signature(Params.to_dict)) == "(self, /)"
    assert Params.to_dict.__doc__.startswith("Every setting under its canonical XGBoost name")
    with pytest.raises(TypeError):
        type("Derived", (Params,), {})
    p = Params({})
    with pytest.raises(AttributeError):
        p.eta = 1
    assert not hasattr(p, "__dict__")


def test_arguments_by_position_or_keyword():
    assert Params(params={"eta": 0.5}).to_dict()["eta"] == 0.5
    for call in (lambda: Params(), lambda: Params({}, {}), lambda: Params(other={})):
        with pytest.raises(TypeError):
            call()


def test_defaults_are_the_flat_default_key_set_in_order():
    flat = Params({}).to_dict()
    assert flat == DEFAULTS
    assert list(flat) == sorted(DEFAULTS)
    assert [type(v) for v in flat.values()] == [type(v) for v in DEFAULTS.values()]
    assert Params({}).to_dict() is not Params({}).to_dict()


# ---- the mapping and its values ---------------------------------------------


class Items(Mapping):
    """A mapping whose items() returns what it is given."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return len(self._items)

    def items(self):
        return self._items


def test_any_mapping_is_read_through_its_items():
    assert exported(Items([("max_depth", 3), ("learning_rate", 0.5)]))["eta"] == 0.5
    with pytest.raises(TypeError, match=r"^params must be a mapping, got list$"):
        Params([("eta", 0.1)])
    with pytest.raises(TypeError, match=r"^params must be a mapping, got NoneType$"):
        Params(None)
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        Params(Items([("eta", 0.1, 1)]))
    with pytest.raises(TypeError):
        Params(Items([["eta", 0.1]]))


def test_failing_isinstance_is_unraisable_and_counts_as_no_mapping(monkeypatch):
    class Broken:
        @property
        def __class__(self):
            raise RuntimeError("no class")

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    with pytest.raises(TypeError, match=r"^params must be a mapping, got Broken$"):
        Params(Broken())
    assert seen == [RuntimeError]


@pytest.mark.parametrize("mapping,exc,text", [
    ({1: 2}, TypeError, "parameter names must be str, got 1"),
    ({"missing": 0.0}, KelvaraError,
     "`missing` is not a training parameter: pass it to DMatrix.dense(data, missing, info)"),
    ({"missing": "anything"}, KelvaraError,
     "`missing` is not a training parameter: pass it to DMatrix.dense(data, missing, info)"),
    ({"eta": 10**400}, KelvaraError, "parameter `eta`: 1" + "0" * 400 + " is past the largest number a parameter "
                                     "takes"),
    ({"eta": float("nan")}, KelvaraError, "parameter `eta` must be finite, got NaN"),
    # Values are converted before any key is resolved.
    ({"xyz": 1, "eta": float("inf")}, KelvaraError, "parameter `eta` must be finite, got inf"),
    ({"quantile_alpha": [0.5, -float("inf")]}, KelvaraError, "parameter `quantile_alpha` must be finite, got -inf"),
    ({"eta": {}}, TypeError, "parameter `eta` has unsupported type dict"),
    ({"eval_metric": {"rmse"}}, TypeError, "parameter `eval_metric` has unsupported type set"),
    ({"eta": object()}, TypeError, "parameter `eta` has unsupported type object"),
])
def test_binding_refusals(mapping, exc, text):
    with pytest.raises(exc) as info:
        Params(mapping)
    assert type(info.value) is exc
    assert str(info.value) == text


def test_python_and_numpy_values():
    flat = exported({
        "seed": 2**63,
        "max_depth": np.int64(3),
        "eta": np.float64(0.25),
        "gamma": np.float32(0.5),
        "extra_trees": np.bool_(True),
        "monotone_constraints": np.array([1, 0, -1]),
        "interaction_constraints": ((0, 1), [2]),
    })
    assert flat["seed"] == 2**63
    assert flat["max_depth"] == 3 and type(flat["max_depth"]) is int
    assert flat["eta"] == 0.25 and type(flat["eta"]) is float
    assert flat["gamma"] == 0.5
    assert flat["extra_trees"] is True and flat["extra_seed"] == 6
    assert flat["monotone_constraints"] == [1, 0, -1]
    assert flat["interaction_constraints"] == [[0, 1], [2]]


def test_tolist_returning_itself_and_self_nesting_are_refused():
    class Stubborn:
        def tolist(self):
            return self

    with pytest.raises(TypeError, match=r"^parameter `eta` has unsupported type Stubborn$"):
        Params({"eta": Stubborn()})
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        Params({"monotone_constraints": loop})

    class Endless:
        def tolist(self):
            return Endless()

    with pytest.raises(RecursionError):
        Params({"eta": Endless()})


def test_value_nesting_limit():
    def nested(depth):
        value = 0
        for _ in range(depth):
            value = [value]
        return value

    # Deep enough to reach the check of the value's kind, which names the wanted value.
    assert refusal({"interaction_constraints": nested(128)}).startswith(
        "invalid parameter `interaction_constraints`: must be a sequence of index lists, got [[[[")
    with pytest.raises(RecursionError):
        Params({"interaction_constraints": nested(129)})


# ---- keys ------------------------------------------------------------------


def test_aliases_give_the_canonical_setting():
    for alias, key, value in [("learning_rate", "eta", 0.5), ("min_split_loss", "gamma", 2.0),
                              ("reg_lambda", "lambda", 3.0), ("reg_alpha", "alpha", 0.5),
                              ("random_state", "seed", 7), ("n_jobs", "nthread", 2)]:
        assert exported({alias: value}) == exported({key: value})
        assert exported({alias: value})[key] == value
        assert exported({alias: value}) == {**DEFAULTS, key: value}
        assert refusal({alias: value, key: value}) == f"invalid parameter `{key}`: is set twice (through an alias)"


@pytest.mark.parametrize("key,text", [
    ("max_dept", "unknown parameter `max_dept` (did you mean `max_depth`?)"),
    ("xyz", "unknown parameter `xyz`"),
    ("Eta", "unknown parameter `Eta` (did you mean `eta`?)"),
    ("learningrate", "unknown parameter `learningrate` (did you mean `learning_rate`?)"),
    ("pex_bagging_fraction", "unknown parameter `pex_bagging_fraction` (did you mean `neg_bagging_fraction`?)"),
    ("gamää", "unknown parameter `gamää` (did you mean `gamma`?)"),
    ("gamxx", "unknown parameter `gamxx`"),
    ("updaters", "unknown parameter `updaters` (did you mean `updater`?)"),
])
def test_unknown_keys_and_suggestions(key, text):
    assert refusal({key: 1}) == text


@pytest.mark.parametrize("mapping,text", [
    # names none of a key's names
    ({"booster": "DART"}, 'invalid parameter `booster`: must be one of `gbtree`, `dart`, `gblinear`, `boulevard`, '
                          '`ebm`, got "DART"'),
    ({"tree_method": "gpu_hist"}, 'invalid parameter `tree_method`: must be one of `auto`, `exact`, `approx`, `hist`, '
                                  'got "gpu_hist"'),
    ({"device": "cuda"}, 'invalid parameter `device`: must be `cpu` or `metal`, got "cuda"'),
    ({"process_type": "refresh"}, 'invalid parameter `process_type`: must be `default` or `update`, got "refresh"'),
    ({"monotone_constraints": ["up"]}, 'invalid parameter `monotone_constraints`: must be one of `none`, `increasing`, '
                                      '`decreasing`, got "up"'),
    ({"aft_loss_distribution": "gumbel"}, 'invalid parameter `aft_loss_distribution`: must be one of `normal`, '
                                          '`logistic`, `extreme`, got "gumbel"'),
    # wrong value types, shown as the caller wrote them
    ({"max_depth": 6.0}, "invalid parameter `max_depth`: must be a non-negative integer below 2^64, got 6.0"),
    ({"max_depth": -1}, "invalid parameter `max_depth`: must be a non-negative integer below 2^64, got -1"),
    ({"seed": -1}, "invalid parameter `seed`: must be a non-negative integer below 2^64, got -1"),
    ({"eta": None}, "invalid parameter `eta`: must be a number, got None"),
    ({"objective": None}, "invalid parameter `objective`: must be a string, got None"),
    ({"learning_rate": None}, "invalid parameter `eta`: must be a number, got None"),
    ({"eta": "0.1"}, 'invalid parameter `eta`: must be a number, got "0.1"'),
    ({"extra_trees": 1}, "invalid parameter `extra_trees`: must be a boolean, got 1"),
    ({"objective": ["reg:squarederror"]}, 'invalid parameter `objective`: must be a string, got ["reg:squarederror"]'),
    ({"quantile_alpha": "0.5"}, 'invalid parameter `quantile_alpha`: must be a sequence of numbers, got "0.5"'),
    ({"quantile_alpha": [0.5, "x"]}, 'invalid parameter `quantile_alpha`: must be a sequence of numbers, got '
                                     '[0.5, "x"]'),
    ({"booster": ["dart"]}, 'invalid parameter `booster`: must be a string, got ["dart"]'),
    ({"booster": True}, "invalid parameter `booster`: must be a string, got True"),
    ({"subsample": 2**64}, "invalid parameter `subsample`: must be in [0, 1], got 18446744073709552000"),
    ({"max_depth": 2**64}, "invalid parameter `max_depth`: must be a non-negative integer below 2^64, got "
                           "18446744073709551616"),
    ({"objective": 2**64}, "invalid parameter `objective`: must be a string, got 18446744073709551616"),
    ({"seed": -2**63 - 1}, "invalid parameter `seed`: must be a non-negative integer below 2^64, got "
                           "-9223372036854775809"),
    ({"interaction_constraints": [[-1]]},
     "invalid parameter `interaction_constraints`: must be a non-negative integer below 2^32, got -1"),
    ({"interaction_constraints": [[2**32]]},
     "invalid parameter `interaction_constraints`: must be a non-negative integer below 2^32, got 4294967296"),
    # keys that nothing reads
    ({"num_class": 3}, "invalid parameter `num_class`: applies only to `multi:softmax` and `multi:softprob`; "
                       "nothing reads it with objective `reg:squarederror`"),
    ({"huber_slope": 2}, "invalid parameter `huber_slope`: applies only to `reg:pseudohubererror` and the `mphe` "
                         "metric; nothing reads it with objective `reg:squarederror`"),
    ({"objective": "rank:xendcg", "lambdarank_num_pair_per_sample": 8},
     "invalid parameter `lambdarank_num_pair_per_sample`: applies only to the `rank:*` objectives; nothing reads it "
     "with objective `rank:xendcg`"),
    ({"rate_drop": 0.1}, "invalid parameter `rate_drop`: applies only with `booster=dart`"),
    ({"extra_seed": 7}, "invalid parameter `extra_seed`: applies only with `extra_trees=true`"),
    ({"booster": "ebm", "ebm_early_stopping_tolerance": 0.1},
     "invalid parameter `ebm_early_stopping_tolerance`: applies only with `ebm_early_stopping_rounds > 0`"),
    ({"model_shrink_mode": "decreasing"},
     "invalid parameter `model_shrink_mode`: applies only with a `model_shrink_rate` other than 0"),
    # range rules
    ({"eta": 0}, "invalid parameter `eta`: must be > 0, got 0"),
    ({"eta": 1e-46}, "invalid parameter `eta`: must stay positive and finite as a 32-bit float, got "
                     "0.0000000000000000000000000000000000000000000001"),
    ({"gamma": -1}, "invalid parameter `gamma`: must be >= 0, got -1"),
    ({"subsample": 0}, "invalid parameter `subsample`: must be > 0"),
    ({"subsample": -0.0}, "invalid parameter `subsample`: must be > 0"),
    ({"colsample_bytree": 1.5}, "invalid parameter `colsample_bytree`: must be in [0, 1], got 1.5"),
    ({"max_bin": 1}, "invalid parameter `max_bin`: must be >= 2, got 1"),
    ({"num_parallel_tree": 0}, "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 0"),
    ({"num_parallel_tree": 65537}, "invalid parameter `num_parallel_tree`: must be in [1, 65536], got 65537"),
    ({"grow_policy": "symmetric", "max_depth": 0},
     "invalid parameter `max_depth`: symmetric growth needs a max_depth in 1..=16, got no limit"),
    ({"device": "metal"}, "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"),
    ({"booster": "dart", "rate_drop": 1.5}, "invalid parameter `rate_drop`: must be in [0, 1], got 1.5"),
    ({"booster": "ebm", "ebm_outer_bags": 1025}, "invalid parameter `ebm_outer_bags`: must be in [1, 1024], got 1025"),
    ({"use_quantized_grad": True, "num_grad_quant_bins": 128},
     "invalid parameter `num_grad_quant_bins`: must be in [2, 127], got 128"),
    ({"booster": "boulevard", "objective": "reg:squarederror", "scale_pos_weight": 2},
     "invalid parameter `objective`: `booster = boulevard` supports `reg:squarederror` at `scale_pos_weight = 1` "
     "only, got `reg:squarederror` at `scale_pos_weight = 2`"),
    ({"objective": "reg:squarederror", "bagging_by_query": True, "subsample": 0.5},
     "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not `reg:squarederror`"),
    ({"linear_tree": True, "monotone_constraints": "(0,1)"},
     "invalid parameter `linear_tree`: is not supported with `monotone_constraints`: a linear leaf does not keep the "
     "monotone order"),
    # metric names
    ({"eval_metric": "foo"}, "unknown metric `foo`"),
    ({"eval_metric": "rmse,mae"}, "unknown metric `rmse,mae`"),
    ({"eval_metric": ["rmse@3"]}, "invalid parameter `eval_metric`: `rmse@3`: `rmse` takes no `@` suffix"),
    ({"eval_metric": ["ndcg@0"]}, "invalid parameter `eval_metric`: `ndcg@0`: the `@k` cutoff must be a positive "
                                  "integer"),
    ({"eval_metric": ["tweedie-nloglik@2"]},
     "invalid parameter `eval_metric`: `tweedie-nloglik@2`: the variance power `@rho` must be in [1, 2)"),
    ({"eval_metric": "crps"}, "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a "
                              "`dist:*` objective"),
    ({"eval_metric": "quantile"}, "invalid parameter `quantile_alpha`: is required and must list at least one value"),
    ({"objective": "reg:nonsense"}, "unknown objective `reg:nonsense`"),
])
def test_configuration_refusals(mapping, text):
    assert refusal(mapping) == text


def test_integers_past_64_bits_are_the_floats_they_are():
    # A number key takes one as a float; other keys refuse it by kind (above).
    assert exported({"lambda": 2**64})["lambda"] == 2.0**64


@pytest.mark.parametrize("mapping,text", [
    ({"max_cat_to_onehot": 4.0}, "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 4.0"),
    ({"max_cat_to_onehot": 8}, "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 8"),
    ({"max_cat_threshold": [64]}, "invalid parameter `max_cat_threshold`: is only implemented as 64, got [64]"),
    ({"updater": "shotgun", "booster": "gblinear"},
     'invalid parameter `updater`: is only implemented as "coord_descent", got "shotgun"'),
    ({"updater": None}, 'invalid parameter `updater`: is only implemented as "coord_descent", got None'),
    ({"updater": "coord_descent"},
     "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take no `updater`"),
    ({"feature_selector": "cyclic", "booster": "dart"},
     "invalid parameter `feature_selector`: is gblinear's coordinate selection; tree boosters take no "
     "`feature_selector`"),
    ({"lambdarank_pair_method": "topk", "objective": "rank:xendcg"},
     "invalid parameter `lambdarank_pair_method`: applies only to the LambdaMART `rank:*` objectives"),
    # The pinned rule runs before the whole-record validation.
    ({"updater": "coord_descent", "eta": -1},
     "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take no `updater`"),
])
def test_pinned_keys_refused(mapping, text):
    assert refusal(mapping) == text


@pytest.mark.parametrize("mapping,changed", [
    ({"max_cat_to_onehot": 4, "max_cat_threshold": 64}, {}),
    ({"updater": "coord_descent", "feature_selector": "cyclic", "booster": "gblinear"}, {"booster": "gblinear"}),
    ({"lambdarank_pair_method": "topk", "objective": "rank:ndcg"},
     {"objective": "rank:ndcg", "scale_pos_weight": ABSENT, "lambdarank_num_pair_per_sample": 32}),
])
def test_pinned_keys_at_their_value_change_nothing(mapping, changed):
    rest = {k: v for k, v in mapping.items() if k not in (
        "max_cat_to_onehot", "max_cat_threshold", "updater", "feature_selector", "lambdarank_pair_method")}
    assert exported(mapping) == exported(rest)
    assert exported(mapping) == expected_export(changed)


@pytest.mark.parametrize("value,expected", [
    ([1, 0, -1], [1, 0, -1]),
    ([1, "none", "decreasing"], [1, 0, -1]),
    ("(1,0,-1)", [1, 0, -1]),
    ("((1, 0, -1))", [1, 0, -1]),
    ("1,,-1", [1, -1]),
    ("()", []),
    ((1, -1), [1, -1]),
])
def test_monotone_constraint_forms(value, expected):
    assert exported({"monotone_constraints": value})["monotone_constraints"] == expected


@pytest.mark.parametrize("value,text", [
    ([1.0], "entries must be -1, 0 or 1, got 1.0"),
    ([2], "entries must be -1, 0 or 1, got 2"),
    ([None], "must be a sequence of -1, 0 and 1, got [None]"),
    (np.array([1, "x", None], object), 'must be a sequence of -1, 0 and 1, got [1, "x", None]'),
    ("2,0", "entries must be -1, 0 or 1, got 2"),
    ("1,x", 'bad entry `x` in "1,x"'),
    (1, "must be a sequence of -1, 0 and 1, got 1"),
])
def test_monotone_constraint_refusals(value, text):
    assert refusal({"monotone_constraints": value}) == f"invalid parameter `monotone_constraints`: {text}"


@pytest.mark.parametrize("value,expected", [
    ([[0, 1], [2]], [[0, 1], [2]]),
    ("[[0, 1], [2, 3]]", [[0, 1], [2, 3]]),
    (" [] ", []),
    (np.array([[0, 1], [1, 2]]), [[0, 1], [1, 2]]),
])
def test_interaction_constraint_forms(value, expected):
    assert exported({"interaction_constraints": value})["interaction_constraints"] == expected


def test_interaction_constraint_text_refusals():
    text = refusal({"interaction_constraints": "[[0, 1]"})
    assert text.startswith('invalid parameter `interaction_constraints`: "[[0, 1]" is not a list of index lists: ')
    assert text.endswith("at line 1 column 8")
    deep = refusal({"interaction_constraints": "[" * 1000 + "]" * 1000})
    assert deep.endswith("recursion limit exceeded at line 1 column 129")


# ---- export ------------------------------------------------------------------

# Configurations with their whole export, written by hand as the keys that
# differ from DEFAULTS; reading an export back gives it again.
EXPORTS = [
    ({}, {}),
    ({"posterior_sampling": True}, {"posterior_sampling": True}),
    ({"langevin": True}, {"langevin": True, "model_shrink_rate": 0.001, "model_shrink_mode": "constant"}),
    ({"langevin": True, "posterior_sampling": True}, {"langevin": True, "posterior_sampling": True}),
    ({"langevin": True, "model_shrink_rate": 0, "diffusion_temperature": 20},
     {"langevin": True, "model_shrink_rate": 0.0, "diffusion_temperature": 20.0}),
    ({"model_shrink_rate": 0.25, "model_shrink_mode": "decreasing"},
     {"model_shrink_rate": 0.25, "model_shrink_mode": "decreasing"}),
    ({"booster": "dart", "rate_drop": 0.2, "skip_drop": 0.5, "one_drop": True},
     {"booster": "dart", "rate_drop": 0.2, "skip_drop": 0.5, "one_drop": True}),
    ({"booster": "boulevard", "boulevard_dropout": 0.25, "boulevard_truncation": 3},
     {"booster": "boulevard", "boulevard_dropout": 0.25, "boulevard_truncation": 3.0}),
    ({"booster": "boulevard", "boulevard_truncation": 0},
     {"booster": "boulevard", "boulevard_dropout": 0.0, "boulevard_truncation": 0.0}),
    ({"booster": "ebm", "ebm_early_stopping_rounds": 4, "ebm_bag_fraction": 0.5, "ebm_outer_bags": 8},
     {"booster": "ebm", "ebm_interactions": 0, "ebm_outer_bags": 8, "ebm_bag_fraction": 0.5, "ebm_boulevard": False,
      "ebm_early_stopping_rounds": 4, "ebm_early_stopping_tolerance": 1e-5}),
    ({"booster": "ebm", "ebm_boulevard": True},
     {"booster": "ebm", "ebm_interactions": 0, "ebm_outer_bags": 1, "ebm_bag_fraction": 1.0, "ebm_boulevard": True,
      "ebm_early_stopping_rounds": 0}),
    ({"booster": "gblinear", "reg_lambda": 0.5, "reg_alpha": 0.1},
     {"booster": "gblinear", "lambda": 0.5, "alpha": 0.1}),
    ({"objective": "rank:ndcg", "bagging_by_query": True, "subsample": 0.7, "eval_metric": ["ndcg@10", "map"]},
     {"objective": "rank:ndcg", "scale_pos_weight": ABSENT, "lambdarank_num_pair_per_sample": 32,
      "bagging_by_query": True, "subsample": 0.7, "eval_metric": ["ndcg@10", "map"]}),
    ({"objective": "binary:logistic", "pos_bagging_fraction": 0.5, "scale_pos_weight": 3, "eval_metric": "auc"},
     {"objective": "binary:logistic", "scale_pos_weight": 3.0, "pos_bagging_fraction": 0.5,
      "neg_bagging_fraction": 1.0, "eval_metric": ["auc"]}),
    ({"objective": "multi:softprob", "num_class": 4, "eval_metric": ["mlogloss", "merror"]},
     {"objective": "multi:softprob", "scale_pos_weight": ABSENT, "num_class": 4,
      "eval_metric": ["mlogloss", "merror"]}),
    ({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.9], "eval_metric": "quantile"},
     {"objective": "reg:quantileerror", "scale_pos_weight": ABSENT, "quantile_alpha": [0.1, 0.5, 0.9],
      "eval_metric": ["quantile"]}),
    ({"eval_metric": ["mphe", "aft-nloglik", "expectile"], "huber_slope": 0.5, "expectile_alpha": 0.3,
      "aft_loss_distribution": "extreme", "aft_loss_distribution_scale": 2},
     {"eval_metric": ["mphe", "aft-nloglik", "expectile"], "huber_slope": 0.5, "expectile_alpha": [0.3],
      "aft_loss_distribution": "extreme", "aft_loss_distribution_scale": 2.0}),
    ({"objective": "dist:negbinomial", "dist_gradient": "natural", "dist_split_direction": "cyclic",
      "multi_strategy": "multi_output_tree", "eval_metric": ["nll", "crps"]},
     {"objective": "dist:negbinomial", "scale_pos_weight": ABSENT, "dist_gradient": "natural",
      "dist_split_direction": "cyclic", "multi_strategy": "multi_output_tree", "eval_metric": ["nll", "crps"]}),
    ({"objective": "reg:tweedie", "tweedie_variance_power": 1.3, "eval_metric": "tweedie-nloglik@1.2345678"},
     {"objective": "reg:tweedie", "scale_pos_weight": ABSENT, "tweedie_variance_power": 1.3,
      "eval_metric": ["tweedie-nloglik@1.2345678"]}),
    ({"max_delta_step": 0, "base_score": 0.5, "seed": 2**64 - 1, "nthread": 4},
     {"max_delta_step": 0.0, "base_score": 0.5, "seed": 2**64 - 1, "nthread": 4}),
    ({"max_delta_step": 0.7, "objective": "count:poisson"},
     {"max_delta_step": 0.7, "objective": "count:poisson", "scale_pos_weight": ABSENT}),
    ({"max_delta_step": None}, {}),
    ({"process_type": "update", "refresh_leaf": False}, {"process_type": "update", "refresh_leaf": False}),
    ({"extra_trees": True, "extra_seed": 11, "tree_method": "hist"},
     {"extra_trees": True, "extra_seed": 11, "tree_method": "hist"}),
    ({"linear_tree": True, "linear_lambda": 0.01}, {"linear_tree": True, "linear_lambda": 0.01}),
    ({"use_quantized_grad": True, "num_grad_quant_bins": 8, "stochastic_rounding": False,
      "quant_train_renew_leaf": True},
     {"use_quantized_grad": True, "num_grad_quant_bins": 8, "stochastic_rounding": False,
      "quant_train_renew_leaf": True}),
    ({"grow_policy": "symmetric", "max_depth": 5}, {"grow_policy": "symmetric", "max_depth": 5}),
    ({"toad_penalty_feature": 0.1, "toad_penalty_threshold": 0.2},
     {"toad_penalty_feature": 0.1, "toad_penalty_threshold": 0.2}),
    ({"monotone_constraints": "(1,0,-1)", "interaction_constraints": [[0, 2], [1]], "path_smooth": 0.5,
      "colsample_bytree": 0.5, "subsample": 0.75, "sampling_method": "gradient_based", "learning_rate": 0.05},
     {"monotone_constraints": [1, 0, -1], "interaction_constraints": [[0, 2], [1]], "path_smooth": 0.5,
      "colsample_bytree": 0.5, "subsample": 0.75, "sampling_method": "gradient_based", "eta": 0.05}),
]


@pytest.mark.parametrize("mapping,changed", EXPORTS)
def test_export_round_trips(mapping, changed):
    flat = Params(mapping).to_dict()
    assert Params(flat).to_dict() == flat
    assert list(flat) == sorted(flat)
    want = expected_export(changed)
    assert flat == want
    assert {k: type(v) for k, v in flat.items()} == {k: type(v) for k, v in want.items()}


@pytest.mark.parametrize("mapping,present,absent", [
    ({"posterior_sampling": True}, {"posterior_sampling": True}, ["langevin", "model_shrink_rate"]),
    ({"langevin": True}, {"langevin": True, "model_shrink_rate": 0.001, "model_shrink_mode": "constant"},
     ["diffusion_temperature"]),
    ({"langevin": True, "model_shrink_rate": 0}, {"langevin": True, "model_shrink_rate": 0.0},
     ["model_shrink_mode"]),
    ({"booster": "boulevard"}, {"boulevard_truncation": 0.0, "boulevard_dropout": 0.0}, []),
    ({"booster": "ebm"}, {"ebm_early_stopping_rounds": 0, "ebm_outer_bags": 1}, ["ebm_early_stopping_tolerance"]),
    ({"objective": "rank:ndcg", "bagging_by_query": True, "subsample": 0.5},
     {"bagging_by_query": True, "subsample": 0.5, "lambdarank_num_pair_per_sample": 32}, []),
    ({"max_delta_step": 0}, {"max_delta_step": 0.0}, []),
    ({"eval_metric": "mphe"}, {"huber_slope": 1.0, "eval_metric": ["mphe"]}, []),
    ({"eval_metric": "tweedie-nloglik@1.2345678"}, {"eval_metric": ["tweedie-nloglik@1.2345678"]}, []),
])
def test_export_writes_switched_keys(mapping, present, absent):
    flat = exported(mapping)
    for key, value in present.items():
        assert flat[key] == value and type(flat[key]) is type(value), key
    for key in absent:
        assert key not in flat
