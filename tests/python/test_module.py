import importlib
import sys
import types

import pytest

import kelvara
from kelvara import _exceptions, _kelvara, _support

# The names the execution step registers today, in registration order; a new
# group of classes or functions adds its names here when it lands.
REGISTERED = ["DMatrix", "Params", "Booster", "Distributions", "SplitConformal", "ConformalizedQuantile", "OnlineModel",
              "OnlineParams", "train", "cv", "k_fold", "forward_chaining", "purged_forward"]
FUNCTIONS = {"train", "cv", "k_fold", "forward_chaining", "purged_forward"}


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
