"""The custom objective and custom metric of `_kelvara.train`."""

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from train_fixtures import params, regression, request, squared_error


def test_objective_gets_margins_and_its_gradients_train_the_model():
    d, _, y = regression()
    seen = []
    obj = squared_error(y)

    def recording(preds):
        seen.append(preds.copy())
        return obj(preds)

    p = params(base_score=0.0)
    custom, _ = _kelvara.train(request(rounds=4, params=p, dtrain=d, obj=recording))
    built_in, _ = _kelvara.train(request(rounds=4, params=p, dtrain=d))
    assert len(seen) == 4
    assert all(s.dtype == np.float32 and s.shape == (64,) for s in seen)
    assert np.all(seen[0] == 0.0)  # the base margin
    # Squared-error gradients give the built-in objective's model exactly.
    np.testing.assert_array_equal(custom.predict(d, "margin", (0, 0)), built_in.predict(d, "margin", (0, 0)))
    np.testing.assert_array_equal(seen[3], custom.predict(d, "margin", (0, 3)))


def test_base_score_is_the_first_margin_of_every_output():
    d, _, y = regression(rows=10)
    first = []

    def obj(preds):
        first.append(preds.copy())
        return squared_error(np.tile(y[:, None], 3))(preds)

    booster, _ = _kelvara.train(request(rounds=1, params=params(base_score=0.25), dtrain=d, obj=obj, outputs=3))
    assert first[0].shape == (10, 3) and first[0].dtype == np.float32
    assert np.all(first[0] == np.float32(0.25))
    assert booster.num_outputs == 3 and booster.base_margins == [0.25] * 3


def test_three_outputs_take_gradients_row_major():
    # Each output fits its own label column, so the layout of the returned
    # gradients decides which column each output learns.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(10, 2)).astype(np.float32)
    labels = np.array([[1.0, 10.0, 100.0]] * 10, dtype=np.float32) + X[:, :1]
    d = _kelvara.DMatrix.dense(X, float("nan"), {"label": labels})
    booster, _ = _kelvara.train(request(rounds=30, params=params(eta=1.0, base_score=0.0, reg_lambda=0.0), dtrain=d,
                                        obj=squared_error(labels), outputs=3))
    np.testing.assert_allclose(booster.predict(d, "margin", (0, 0)), labels, rtol=1e-4)


def strided(n):
    return np.zeros(2 * n, dtype=np.float32)[::2]


@pytest.mark.parametrize("result,cls,text", [
    (lambda n: (np.zeros(n), np.ones(n)), TypeError,
     "`grad` must be a one-dimensional float32 NumPy array, got float64 array of shape (30,)"),
    (lambda n: (np.zeros((n, 1), np.float32), np.ones((n, 1), np.float32)), TypeError,
     "`grad` must be a one-dimensional float32 NumPy array, got float32 array of shape (30, 1)"),
    (lambda n: [np.zeros(n, np.float32), np.ones(n, np.float32)], TypeError,
     "the result of `obj` must be a tuple `(grad, hess)`, got list"),
    (lambda n: (np.zeros(n, np.float32), np.ones(n, np.float32), None), TypeError,
     "the result of `obj` must be a tuple `(grad, hess)`, got tuple"),
    (lambda n: np.zeros(n, np.float32), TypeError,
     "the result of `obj` must be a tuple `(grad, hess)`, got float32 array of shape (30,)"),
    (lambda n: (strided(n), np.ones(n, np.float32)), TypeError, "grad must be a C-contiguous array"),
    (lambda n: (np.zeros(n, np.float32), strided(n)), TypeError, "hess must be a C-contiguous array"),
    (lambda n: (np.zeros(n - 1, np.float32), np.ones(n - 1, np.float32)), _exceptions.KelvaraError,
     "the custom objective returned 29 gradients and 29 hessians for 30 predictions"),
    (lambda n: (np.zeros(n, np.float32), np.ones(n + 1, np.float32)), _exceptions.KelvaraError,
     "the custom objective returned 30 gradients and 31 hessians for 30 predictions"),
])
def test_objective_results_that_do_not_convert_fail_the_call(result, cls, text):
    d, _, _ = regression(rows=10)
    calls = []

    def obj(preds):
        calls.append(preds.shape)
        return result(preds.size)

    with pytest.raises(cls) as info:
        _kelvara.train(request(rounds=5, dtrain=d, obj=obj, outputs=3))
    assert type(info.value) is cls and text in str(info.value)
    assert calls == [(10, 3)]  # the run stopped after the round; obj was not called again


# A NaN or an infinity from obj ends the run before a tree is grown from it:
# the round's number, the row and the output are named, and no model comes
# back (a NaN gradient once trained a model that predicted 0 everywhere).
@pytest.mark.parametrize("booster", [{}, {"booster": "dart", "rate_drop": 0.5}, {"booster": "gblinear"},
                                     {"booster": "ebm"}])
@pytest.mark.parametrize("part, value, shown", [(0, np.nan, "gradient of row 7, output 2 is NaN"),
                                                (1, np.inf, "hessian of row 7, output 2 is inf"),
                                                (0, -np.inf, "gradient of row 7, output 2 is -inf")])
def test_a_non_finite_gradient_from_obj_is_refused_naming_the_round_row_and_output(booster, part, value, shown):
    outputs = 1 if booster.get("booster") == "ebm" else 3  # EBMs take one output
    _, X, y = regression(rows=30)
    labels = np.tile(y[:, None], outputs)
    d = _kelvara.DMatrix.dense(X, float("nan"), {"label": labels})
    plain = squared_error(labels)
    calls = []

    def obj(preds):
        calls.append(None)
        pair = plain(preds)
        if len(calls) == 3:
            pair[part][7 * outputs + outputs - 1] = value
        return pair

    seen = []
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train(request(rounds=5, params=params(**booster), dtrain=d, obj=obj, outputs=outputs,
                               on_round=lambda i, s: seen.append(i)))
    # EBM rounds take one step per feature, four here.
    round_ = 0 if booster.get("booster") == "ebm" else 2
    shown = shown if outputs == 3 else shown.replace("output 2", "output 0")
    assert str(info.value) == (f"invalid parameter `obj`: round {round_}: the {shown}; `obj` must return finite "
                               "gradients and hessians")
    assert seen == list(range(round_))


def test_a_raising_objective_fails_the_call_with_its_exception():
    class Boom(Exception):
        pass

    def obj(preds):
        raise Boom("no gradients")

    with pytest.raises(Boom, match="^no gradients$"):
        _kelvara.train(request(rounds=5, obj=obj))


def test_objective_with_zero_outputs_is_refused_before_training():
    calls = []
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.train(request(obj=lambda p: calls.append(p), outputs=0))
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value) == "outputs must be at least 1, got 0"
    assert calls == []


def test_objective_outputs_must_fit_the_label_columns():
    _, _, y = regression()
    with pytest.raises(_exceptions.InvalidDataError) as info:
        _kelvara.train(request(obj=squared_error(y), outputs=2, dtrain=regression(
            label=np.ones((64, 3), np.float32))[0]))
    assert "custom objective `custom` has 2 outputs" in str(info.value)


# --- the custom metric ---

def metric_request(function, name="mine", maximize=False):
    return {"function": function, "name": name, "maximize": maximize}


def test_metric_gets_predictions_labels_and_no_weights_and_may_return_an_int():
    d, _, y = regression()
    calls = []

    def function(preds, labels, weights):
        calls.append((preds, labels, weights))
        return 3

    seen = []
    _kelvara.train(request(rounds=2, dtrain=d, evals=[(d, "train")], custom_metric=metric_request(function),
                           on_round=lambda i, s: seen.append(s)))
    assert len(calls) == 2
    preds, labels, weights = calls[0]
    assert preds.dtype == labels.dtype == np.float32 and preds.shape == labels.shape == (64,)
    np.testing.assert_array_equal(labels, y)
    assert weights is None
    assert [s[1] for s in seen] == [("train", "mine", 3.0)] * 2 and type(seen[0][1][2]) is float


def test_metric_gets_row_weights_and_every_output_of_a_row():
    w = np.linspace(0.5, 2.0, 64, dtype=np.float32)
    d, _, _ = regression(weight=w, label=np.arange(64, dtype=np.float32) % 3)
    calls = []

    def function(preds, labels, weights):
        calls.append((preds.shape, labels.shape, weights))
        return 0.0

    _kelvara.train(request(rounds=1, dtrain=d, evals=[(d, "train")],
                           params=params(objective="multi:softprob", num_class=3),
                           custom_metric=metric_request(function)))
    (preds_shape, labels_shape, weights), = calls
    assert preds_shape == (64, 3) and labels_shape == (64,)
    np.testing.assert_array_equal(weights, w)


def test_metric_direction_drives_early_stopping():
    d, _, _ = regression()
    values = iter([5, 6, 7, 4, 3, 2, 1, 0, 0, 0])
    booster, score = _kelvara.train(request(rounds=10, dtrain=d, evals=[(d, "train")], early_stopping_rounds=2,
                                            custom_metric=metric_request(lambda *a: next(values), maximize=True)))
    # 5, 6, 7 improve; 4 and 3 do not: stop after round 4 with the best at 2.
    assert (booster.best_iteration, score, booster.num_boosted_rounds) == (2, 7.0, 5)


@pytest.mark.parametrize("function,cls", [
    (lambda p, l, w: 1 / 0, ZeroDivisionError),
    (lambda p, l, w: "high", TypeError),
    (lambda p, l, w: None, TypeError),
])
def test_a_failing_metric_fails_the_call(function, cls):
    d, _, _ = regression()
    calls = []

    def counted(*args):
        calls.append(1)
        return function(*args)

    seen = []
    with pytest.raises(cls):
        _kelvara.train(request(rounds=5, dtrain=d, evals=[(d, "a"), (d, "b")], custom_metric=metric_request(counted),
                               on_round=lambda i, s: seen.append(s)))
    assert calls == [1]  # inert after the first failure
    assert seen == []  # the hook stops the run without asking on_round
