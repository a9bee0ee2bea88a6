"""`_kelvara.train`: reading the request, the outcome, the per-round hook."""

import inspect
import re
from collections.abc import Mapping

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara, _support
from train_fixtures import params, regression, request, squared_error

NOTE = ["while processing 'request'"]


def test_signature_and_doc():
    assert str(inspect.signature(_kelvara.train)) == "(request)"
    assert _kelvara.train.__doc__ == ("Trains a model; returns it with the best score (with early stopping).\n"
                                      "The evaluation history reaches Python through `on_round`.")


def test_minimal_request_returns_booster_and_no_score():
    booster, score = _kelvara.train(request(rounds=4))
    assert type(booster) is _kelvara.Booster and score is None
    assert booster.num_boosted_rounds == 4 and booster.best_iteration is None
    assert booster.objective == "reg:squarederror"
    # Keyword form; zero rounds go to the core as they are.
    empty, _ = _kelvara.train(request=request(rounds=0))
    assert empty.num_trees == 0


def test_early_stopping_returns_the_best_score_of_the_last_set_and_metric():
    train, _, _ = regression(seed=1)
    valid, _, _ = regression(rows=16, seed=2)
    seen = {}
    booster, score = _kelvara.train(request(
        rounds=200, params=params(eval_metric=["mae", "rmse"]), evals=[(train, "train"), (valid, "valid")],
        early_stopping_rounds=2, on_round=lambda i, s: seen.__setitem__(i, s)))
    assert type(score) is float
    best = booster.best_iteration
    assert seen[best][-1][:2] == ("valid", "rmse") and score == seen[best][-1][2]
    assert score == min(s[-1][2] for s in seen.values())
    # Every round is kept; the run stopped 2 rounds after its best.
    assert booster.num_boosted_rounds == len(seen) == best + 3 < 200


@pytest.mark.parametrize("key", ["params", "dtrain", "num_boost_round"])
def test_missing_required_key_raises_the_lookup_error(key):
    req = request()
    del req[key]
    with pytest.raises(KeyError) as info:
        _kelvara.train(req)
    assert info.value.args == (key,)


class Loud(Mapping):
    """A mapping that records every key looked up."""

    def __init__(self, items):
        self.items_ = items
        self.looked_up = []

    def __getitem__(self, key):
        self.looked_up.append(key)
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


def test_keys_are_read_in_order_by_item_access():
    metric = Loud({"function": lambda p, l, w: 0.0, "name": "zero", "maximize": False})
    req = Loud(request(custom_metric=metric))
    _kelvara.train(req)
    assert req.looked_up == ["params", "dtrain", "num_boost_round", "evals", "early_stopping_rounds", "init_model",
                             "obj", "outputs", "custom_metric", "on_round"]
    assert metric.looked_up == ["function", "name", "maximize"]


def test_a_failing_lookup_of_an_optional_key_is_raised_not_taken_for_absence():
    class Broken(dict):
        def __getitem__(self, key):
            if key == "obj":
                raise RuntimeError("lookup failed")
            return super().__getitem__(key)

    with pytest.raises(RuntimeError) as info:
        _kelvara.train(Broken(request()))
    assert str(info.value) == "lookup failed" and info.value.__notes__ == NOTE


def field_cases():
    d, _, _ = regression()
    return [
        # key, value, exception, message
        ("params", {"max_depth": 3}, TypeError, "`params` must be a `Params`, got dict: build it with `Params({...})`"),
        ("dtrain", None, TypeError, "`dtrain` must be a `DMatrix`, got None"),
        ("num_boost_round", 3.0, TypeError, "`num_boost_round` must be an integer, got float 3.0"),
        ("num_boost_round", "3", TypeError, "`num_boost_round` must be an integer, got str '3'"),
        ("evals", None, TypeError, "`evals` must be a list of `(DMatrix, name)` tuples, got None"),
        ("evals", "train", TypeError, "`evals` must be a list of `(DMatrix, name)` tuples, got str 'train'"),
        ("evals", [(d, "a", "b")], ValueError, "`evals[0]` must be a `(DMatrix, name)` tuple, got tuple of 3 items"),
        ("evals", [[d, "a"]], TypeError, "`evals[0]` must be a `(DMatrix, name)` tuple, got list"),
        ("evals", [(d, "a"), ("a", d)], TypeError, "`evals[1][0]` must be a `DMatrix`, got str 'a'"),
        ("evals", [(d, b"a")], TypeError, "`evals[0][1]` must be a str, got bytes"),
        ("early_stopping_rounds", "2", TypeError, "`early_stopping_rounds` must be an integer, got str '2'"),
        ("init_model", d, TypeError, "`init_model` must be a `Booster`, got DMatrix"),
        ("custom_metric", len, TypeError,
         "`custom_metric` must be a mapping of `function`, `name` and `maximize`, got builtin_function_or_method"),
        ("custom_metric", {"function": len, "name": 1, "maximize": False}, TypeError,
         "`custom_metric.name` must be a str, got int 1"),
        ("custom_metric", {"function": len, "name": "m", "maximize": 1}, TypeError,
         "`custom_metric.maximize` must be a bool, got int 1"),
    ]


@pytest.mark.parametrize("key,value,error,message", field_cases())
def test_bad_field_values_are_refused_naming_the_field(key, value, error, message):
    with pytest.raises(error) as info:
        _kelvara.train(request(**{key: value}))
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__cause__ is None
    assert info.value.__notes__ == NOTE


# A key the metric lacks is a KeyError naming it by its path, as a key the
# request lacks is named by the KeyError of the lookup.
@pytest.mark.parametrize("metric,key", [
    ({"name": "m", "maximize": False}, "custom_metric.function"),
    ({"function": len, "maximize": False}, "custom_metric.name"),
    ({"function": len, "name": "m"}, "custom_metric.maximize"),
])
def test_a_key_the_metric_lacks_is_named_by_its_path(metric, key):
    with pytest.raises(KeyError) as info:
        _kelvara.train(request(custom_metric=metric))
    assert info.value.args == (key,)
    assert info.value.__notes__ == NOTE


REQUEST_KEYS = ("(expected one of `params`, `dtrain`, `num_boost_round`, `evals`, `early_stopping_rounds`, "
                "`init_model`, `obj`, `outputs`, `custom_metric`, `on_round`)")


# A misspelt optional key would read as absent: refused before anything runs,
# the nearest key suggested.
@pytest.mark.parametrize("extra,text", [
    ({"early_stoping_rounds": 5}, "invalid parameter `request`: unknown key `early_stoping_rounds` "
                                  "(did you mean `early_stopping_rounds`?)"),
    ({"eval": []}, "invalid parameter `request`: unknown key `eval` (did you mean `evals`?)"),
    ({"on_rounds": print}, "invalid parameter `request`: unknown key `on_rounds` (did you mean `on_round`?)"),
    ({"ojb": print}, "invalid parameter `request`: unknown key `ojb` (did you mean `obj`?)"),
    ({"verbose": True}, f"invalid parameter `request`: unknown key `verbose` {REQUEST_KEYS}"),
    ({7: None}, f"invalid parameter `request`: unknown key `7` {REQUEST_KEYS}"),
    ({"custom_metric": {"function": len, "name": "m", "maximise": True}},
     "invalid parameter `custom_metric`: unknown key `maximise` (did you mean `maximize`?)"),
])
def test_misspelt_request_keys_are_refused(extra, text):
    calls = []
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train({**request(on_round=lambda *a: calls.append(a)), **extra})
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value) == text
    assert calls == []


def test_misspelt_keywords_get_a_hint():
    d, _, _ = regression()
    with pytest.raises(TypeError) as info:
        _kelvara.cv(params(), d, 2, _kelvara.k_fold(d.num_row, 2, 0), early_stoping_rounds=2)
    assert str(info.value) == ("cv() got an unexpected keyword argument 'early_stoping_rounds'. "
                               "Did you mean 'early_stopping_rounds'?")


def test_reading_stops_at_the_first_refusal():
    calls = []
    with pytest.raises(TypeError) as info:
        _kelvara.train(request(evals="x", early_stopping_rounds=0, on_round=lambda *a: calls.append(a)))
    assert str(info.value) == "`evals` must be a list of `(DMatrix, name)` tuples, got str 'x'"
    assert calls == []


def test_zero_early_stopping_rounds_is_refused_before_anything_runs():
    calls = []
    _, _, y = regression()
    obj = squared_error(y)
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train(request(early_stopping_rounds=0, obj=lambda p: calls.append(p) or obj(p),
                               on_round=lambda *a: calls.append(a)))
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value) == "invalid parameter `early_stopping_rounds`: must be greater than zero"
    assert calls == []


def test_none_means_absent_for_optional_keys():
    req = request(rounds=5, early_stopping_rounds=None, init_model=None, obj=None, outputs=None,
                  custom_metric=None, on_round=None)
    booster, score = _kelvara.train(req)
    assert booster.num_boosted_rounds == 5 and score is None


def test_outputs_without_obj_is_refused():
    # It would be ignored: the objective fixes the outputs.
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train(request(outputs=2))
    assert str(info.value) == "invalid parameter `outputs`: applies only with a custom objective (`obj`)"
    assert _kelvara.train(request(outputs=None))[0].num_outputs == 1


def test_core_refusals_are_raised_through_the_error_mapping():
    d, X, y = regression()
    narrow = _kelvara.DMatrix.dense(np.ascontiguousarray(X[:, :3]), float("nan"), {"label": y})
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train(request(evals=[(narrow, "narrow")]))
    assert str(info.value) == "dimension mismatch: dataset feature count (expected 4, got 3)"
    unlabelled = _kelvara.DMatrix.dense(X, float("nan"), None)
    with pytest.raises(_exceptions.InvalidDataError) as info:
        _kelvara.train(request(dtrain=unlabelled))
    assert str(info.value) == "invalid labels in dataset `dtrain`: missing; the objective needs labels"


CAUSES = ("the usual causes are a learning rate (`eta`) or row weights too large for 32-bit floats, or a custom "
          "objective's gradients")


# A round whose numbers overflow ends the run at that round (the first or the
# second, as the case may be) with the base class itself, not a model-format
# error about the finished model.
@pytest.mark.parametrize("booster", [{"booster": "gbtree"}, {"booster": "dart", "rate_drop": 0.5},
                                     {"booster": "ebm"}, {"booster": "gblinear"}, {"process_type": "update"}])
@pytest.mark.parametrize("cause", ["eta", "weight"])
def test_a_round_with_non_finite_values_raises_kelvara_error_naming_it(booster, cause):
    d, _, _ = regression(**({"weight": np.full(64, 1e38, np.float32)} if cause == "weight" else {}))
    p = params(**booster, **({"eta": 1e38} if cause == "eta" else {}))
    # A refresh recomputes the leaves of a sound model.
    init = _kelvara.train(request())[0] if "process_type" in booster else None
    seen = []
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train(request(params=p, dtrain=d, init_model=init, on_round=lambda i, s: seen.append(i)))
    assert type(info.value) is _exceptions.KelvaraError
    what = "linear weights" if booster.get("booster") == "gblinear" else "leaf values, gains or hessian sums"
    found = re.fullmatch(f"training diverged: round (\\d+) produced non-finite {what}; {re.escape(CAUSES)}",
                         str(info.value))
    assert found, str(info.value)
    # The rounds before it completed; the hook never saw the failing one.
    assert seen == list(range(int(found[1])))


def test_divergence_is_caught_at_the_round_it_happens():
    # Each round multiplies the margins' error by about -1e18: finite for two
    # rounds, beyond the float range in the third.
    seen = []
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train(request(rounds=10, params=params(eta=1e18, reg_lambda=0, min_child_weight=0),
                               on_round=lambda i, s: seen.append(i)))
    assert str(info.value).startswith("training diverged: round 2 produced non-finite leaf values")
    assert seen == [0, 1]


def test_continued_training_leaves_the_init_model_unchanged():
    d, _, _ = regression()
    first, _ = _kelvara.train(request(rounds=3, dtrain=d))
    saved = first.save("binary")
    iterations = []
    more, _ = _kelvara.train(request(rounds=2, dtrain=d, init_model=first,
                                     on_round=lambda i, s: iterations.append(i)))
    assert more.num_boosted_rounds == 5 and iterations == [3, 4]  # counted on from the init model
    assert first.num_boosted_rounds == 3 and first.save("binary") == saved
    # The first rounds are the init model's own.
    np.testing.assert_array_equal(more.predict(d, "margin", (0, 3)), first.predict(d, "margin", (0, 0)))



def test_gblinear_trains_a_linear_model_without_boosting_rounds():
    # The target is linear in the features; without penalties coordinate
    # descent gets close to it in a few dozen rounds.
    d, _, y = regression()
    linear = _kelvara.Params({"booster": "gblinear", "reg_lambda": 0.0, "reg_alpha": 0.0})
    rounds = []
    booster, score = _kelvara.train(request(rounds=30, params=linear, dtrain=d,
                                            on_round=lambda i, s: rounds.append(i)))
    assert rounds == list(range(30)) and score is None
    assert booster.num_boosted_rounds == 0 and booster.num_trees == 0
    np.testing.assert_allclose(booster.predict(d, "value"), y, atol=0.01)


def test_continuation_across_boosters_is_refused():
    linear = params(booster="gblinear")
    gblinear_model, _ = _kelvara.train(request(params=linear))
    tree_model, _ = _kelvara.train(request())
    cases = [
        (request(init_model=gblinear_model), "a gblinear model can only be trained further with booster=gblinear"),
        (request(params=linear, init_model=tree_model), "a tree model cannot be trained further with booster=gblinear"),
    ]
    for req, message in cases:
        with pytest.raises(_exceptions.IncompatibleModelError) as info:
            _kelvara.train(req)
        assert str(info.value) == "incompatible model for `booster`: " + message


# --- the per-round hook ---

def test_scores_are_set_major_and_empty_without_eval_sets():
    a, _, _ = regression(seed=3)
    b, _, _ = regression(seed=4)
    seen = []
    _kelvara.train(request(rounds=2, params=params(eval_metric=["rmse", "mae"]), evals=[(a, "A"), (b, "B")],
                           on_round=lambda i, s: seen.append((i, s))))
    assert [i for i, _ in seen] == [0, 1]
    for _, scores in seen:
        assert [s[:2] for s in scores] == [("A", "rmse"), ("A", "mae"), ("B", "rmse"), ("B", "mae")]
        assert all(type(s) is tuple and type(s[2]) is float for s in scores)
    bare = []
    _kelvara.train(request(rounds=3, on_round=lambda i, s: bare.append((i, s))))
    assert bare == [(0, []), (1, []), (2, [])]


@pytest.mark.parametrize("answer,rounds", [
    (True, 4), ([0], 4), (2, 4), (0.5, 4), (None, 10), (0, 10), ([], 10), (False, 10),
])
def test_a_true_answer_stops_after_that_round_without_error(answer, rounds):
    booster, _ = _kelvara.train(request(rounds=10, on_round=lambda i, s: answer if i == 3 else None))
    assert booster.num_boosted_rounds == rounds


class Boom(Exception):
    pass


class BadTruth:
    def __bool__(self):
        raise Boom("no truth")


@pytest.mark.parametrize("hook", [
    lambda i, s: (_ for _ in ()).throw(Boom("in the hook")) if i == 1 else None,
    lambda i, s: BadTruth() if i == 1 else None,
])
def test_a_raising_hook_fails_the_call_with_its_exception(hook):
    calls = []

    def counted(i, s):
        calls.append(i)
        return hook(i, s)

    with pytest.raises(Boom):
        _kelvara.train(request(rounds=10, on_round=counted))
    assert calls == [0, 1]  # never asked again


def test_params_are_unchanged_by_a_run_with_a_custom_objective():
    p = params(base_score=0.25)
    before = p.to_dict()
    _, _, y = regression()
    booster, _ = _kelvara.train(request(params=p, obj=squared_error(y)))
    assert booster.objective == "custom"
    assert p.to_dict() == before
    assert _kelvara.train(request(params=p))[0].objective == "reg:squarederror"


def test_outcome_precedence_fault_then_recorded_error_then_core_error(fault_class):
    # A fault on the worker wins over the Python error it recorded first.
    with pytest.raises(fault_class, match="^the training thread panicked$"):
        _support.worker_outcome(0)
    # A recorded Python error wins over the core error the worker returned.
    with pytest.raises(ValueError, match="^recorded on the worker$"):
        _support.worker_outcome(1)
    with pytest.raises(_exceptions.KelvaraError, match="^invalid parameter `kind`: a core error$"):
        _support.worker_outcome(2)
    assert _support.worker_outcome(3) == 7
    assert _kelvara.train(request(rounds=1))[0].num_boosted_rounds == 1  # still usable


def test_phase_timing_helper_trains_the_same_run_and_times_every_phase():
    # The benchmarks' phase record: every phase present, none negative, their
    # sum within the run; a multi-class round on several threads grows its trees
    # in parallel and is counted whole.
    dtrain = regression(rows=300)[0]
    phases = _support.train_phases(params(), dtrain, 5)
    keys = {"binning", "gradients", "histograms", "split_search", "partition", "parallel_trees", "speculative_batches", "margins",
            "evaluation", "total"}
    assert set(phases) == keys and all(v >= 0.0 for v in phases.values())
    assert sum(v for k, v in phases.items() if k != "total") <= phases["total"]
    assert phases["parallel_trees"] == 0.0
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 4)).astype(np.float32)
    classes = _kelvara.DMatrix.dense(X, float("nan"), {"label": (X[:, 0] > 0).astype(np.float32) * 2.0})
    multi = _support.train_phases(params(objective="multi:softprob", num_class=3, nthread=4), classes, 3)
    assert multi["parallel_trees"] > 0.0 and multi["histograms"] == 0.0
    with pytest.raises(TypeError, match="params must be a kelvara._kelvara.Params"):
        _support.train_phases({"max_depth": 3}, dtrain, 1)
    with pytest.raises(_exceptions.InvalidDataError):  # labels outside [0, 1]
        _support.train_phases(params(objective="binary:logistic"), regression(rows=300, seed=2)[0], 1)
