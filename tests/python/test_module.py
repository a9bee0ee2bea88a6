import importlib
import sys
import types

import pytest

import kelvara
from kelvara import _exceptions, _kelvara, _support

# The names the execution step registers today, in registration order; a new
# group of classes or functions adds its names here when it lands.
REGISTERED = ["DMatrix", "Params", "Booster", "Distributions", "SplitConformal", "ConformalizedQuantile", "OnlineModel",
              "OnlineParams", "BoulevardInference", "honest_refit", "TermShape", "EbmInference", "shape_functions",
              "DiffusionParams", "DiffusionModel", "ForestParams", "ForestModel", "train", "cv", "k_fold",
              "forward_chaining", "purged_forward", "samples_mean", "samples_quantiles", "samples_crps"]
FUNCTIONS = {"honest_refit", "shape_functions", "train", "cv", "k_fold", "forward_chaining", "purged_forward",
             "samples_mean", "samples_quantiles", "samples_crps"}


def test_module_doc_is_empty():
    assert _kelvara.__doc__ == ""


def test_all_lists_registered_names_in_order():
    assert list(getattr(_kelvara, "__all__", [])) == REGISTERED
    public = [n for n in vars(_kelvara) if not n.startswith("__")]
    assert sorted(public) == sorted(REGISTERED)
    for name in REGISTERED:
        obj = getattr(_kelvara, name)
        if name in FUNCTIONS:
            assert isinstance(obj, types.BuiltinFunctionType)
            assert obj.__self__ is _kelvara and obj.__module__ == "kelvara._kelvara" and obj.__name__ == name
        else:
            assert isinstance(obj, type)


def test_exception_hierarchy():
    assert issubclass(_exceptions.KelvaraError, Exception)
    for cls in (_exceptions.ModelFormatError, _exceptions.InvalidDataError, _exceptions.IncompatibleModelError):
        assert issubclass(cls, _exceptions.KelvaraError)
    assert kelvara.KelvaraError is _exceptions.KelvaraError


def test_internal_fault_is_base_exception_only(fault_class):
    assert issubclass(fault_class, BaseException)
    assert not issubclass(fault_class, Exception)
    assert fault_class is _support.internal_fault_class()


def test_native_exception_becomes_internal_fault_and_module_stays_usable(fault_class):
    with pytest.raises(fault_class, match="^boom$"):
        try:
            _support.raise_native_exception("boom")
        except Exception:  # must not catch it
            pytest.fail("the internal fault was caught by `except Exception`")
    assert _support.format_number(2.5) == "2.5"


def test_module_can_be_executed_twice():
    spec = importlib.util.find_spec("kelvara._kelvara")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not _kelvara
    assert list(getattr(second, "__all__", [])) == REGISTERED


def integer_taking_calls():
    """Every call that takes a count or an index, as f(n) of a value n that
    reads 2 (plus what it returns, made comparable)."""
    import numpy as np
    from booster_fixtures import dense, features, stump_booster
    from train_fixtures import params, regression, request

    d = regression()[0]
    X = dense(features(12, 4))
    stumps = stump_booster(iterations=8)
    margins = lambda b: b.predict(X, "margin").tolist()
    folds = lambda fs: [(a.tolist(), b.tolist()) for a, b in fs]
    times = np.arange(12, dtype=np.int64)
    flat = lambda p: (np.zeros(p.size, np.float32), np.ones(p.size, np.float32))
    return {
        "num_boost_round": lambda n: margins(_kelvara.train(request(rounds=n))[0]),
        "early_stopping_rounds": lambda n: _kelvara.train(request(evals=[(d, "d")], early_stopping_rounds=n))[1],
        "outputs": lambda n: _kelvara.train(request(outputs=n, obj=flat))[0].num_trees,
        "cv rounds": lambda n: _kelvara.cv(params(), d, n, _kelvara.k_fold(64, 2, 0)),
        "cv patience": lambda n: _kelvara.cv(params(), d, 3, _kelvara.k_fold(64, 2, 0), n),
        "k_fold": lambda n: folds(_kelvara.k_fold(10, n, n)),
        "forward_chaining": lambda n: folds(_kelvara.forward_chaining(10, n, n)),
        "purged_forward": lambda n: folds(_kelvara.purged_forward(times, times, 0.5, n, n)),
        "n_cols": lambda n: _kelvara.DMatrix.csr((np.array([0, 1], np.int64), np.array([1], np.int64),
                                                 np.array([1.0], np.float32)), n, None).num_col,
        "slice": lambda n: margins(stumps.slice(n, 2 * n, n)),
        "iteration_range": lambda n: stumps.predict(X, "margin", (n, 2 * n)).tolist(),
        "leaf iteration_range": lambda n: stumps.predict_leaf(X, (0, n)).tolist(),
        "count": lambda n: stumps.predict_virtual_ensembles(X, n, False)[1],
    }


@pytest.mark.parametrize("name", list(integer_taking_calls()))
def test_counts_and_indices_take_any_integer_like_value(name):
    # NumPy's integer scalars pass where an int does, with the same result;
    # floats (NumPy's too) stay refused.
    import numpy as np

    call = integer_taking_calls()[name]
    expected = call(2)
    for n in (np.int64(2), np.uint8(2), np.int32(2)):
        assert call(n) == expected, type(n)
    for bad in (2.0, np.float64(2.0), np.bool_(True)):
        with pytest.raises(TypeError):
            call(bad)
