import builtins
import sys

import pytest

from kelvara import _exceptions, _support

CASES = [
    (0, _exceptions.KelvaraError, "dimension mismatch: labels (expected 3, got 2)"),
    (1, _exceptions.KelvaraError, "invalid parameter `gamma`: must be >= 0, got -1"),
    (2, _exceptions.InvalidDataError, "invalid labels in dataset `train`: outside the objective's valid domain"),
    (3, _exceptions.IncompatibleModelError, "incompatible model for `predict`: the model has 3 features"),
    (4, _exceptions.KelvaraError, "empty dataset: no rows"),
    (5, _exceptions.KelvaraError, "feature index 7 out of bounds (num_features = 3)"),
    (6, _exceptions.KelvaraError, "unknown parameter `max_dept` (did you mean `max_depth`?)"),
    (7, _exceptions.KelvaraError, "parse error at line 4: unexpected token"),
    (8, _exceptions.ModelFormatError, "model format error: truncated section table"),
    (9, _exceptions.KelvaraError, "GPU backend error: no device"),
    (10, OSError, "compression failed"),
    (11, _exceptions.ModelFormatError, "EOF while parsing a value at line 1 column 5"),
    (12, FileNotFoundError, "no such file"),
    (13, PermissionError, "permission denied"),
    (14, _exceptions.KelvaraError, "training diverged: round 3 produced non-finite linear weights"),
]


@pytest.mark.parametrize("kind,cls,text", CASES)
def test_core_errors_reach_python_with_class_and_text(kind, cls, text):
    with pytest.raises(cls) as info:
        _support.raise_error(kind)
    assert type(info.value) is cls
    assert str(info.value) == text
    assert info.value.args == (text,)


# Core errors whose text quotes input bytes that are not UTF-8: the class the
# error's kind maps to, never a UnicodeDecodeError, with the bytes escaped.
@pytest.mark.parametrize("data,fmt,quoted", [
    (b'{"trees": "\xe9"}', "json", "last read: '\"\\xe9\"'"),
    (b'{"trees": "\xe9"}', "auto", "last read: '\"\\xe9\"'"),
    (b'{"trees": [], "x\xe9\xff": 1}', "json", "\\xe9\\xff"),
    (b'{"learner": "\xe9"}', "xgboost-json", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 13"),
    (b"tree\nversion=v4\n\xe9=1\n", "lightgbm", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 16"),
    (b"{i\x01\xe9i\x01}", "xgboost-ubjson", "string is not UTF-8"),
])
def test_raw_bytes_in_core_errors_are_escaped(data, fmt, quoted):
    from kelvara import _kelvara
    with pytest.raises(_exceptions.ModelFormatError) as info:
        _kelvara.Booster.load(data, fmt)
    assert quoted in str(info.value)


def test_native_message_with_raw_bytes_becomes_text(fault_class):
    with pytest.raises(fault_class) as info:
        _support.raise_native_exception(b"cannot read \xe9\xff here")
    assert str(info.value) == "cannot read \\xe9\\xff here"


def test_argument_conversion_names_the_parameter():
    with pytest.raises(TypeError) as info:
        _support.raise_error("x")
    assert str(info.value) == "`kind` must be an integer, got str 'x'"
    assert info.value.__notes__ == ["while processing 'kind'"]
    with pytest.raises(TypeError) as info:
        _support.raise_error(None)
    assert str(info.value) == "`kind` must be an integer, got None"


@pytest.mark.parametrize("call", [
    lambda: _support.raise_error(),
    lambda: _support.raise_error(1, 2),
    lambda: _support.raise_error(kind=1, other=2),
])
def test_standard_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_unimportable_exceptions_module_raises_fault_then_recovers(fault_class, monkeypatch):
    # Run in a fresh interpreter: the class cells of this process may be filled.
    import subprocess
    code = r'''
import sys, builtins
import kelvara
from kelvara import _support
fault = kelvara.InternalFault
saved = sys.modules.pop("kelvara._exceptions")
real_import = builtins.__import__
def blocked(name, *a, **k):
    if name == "kelvara._exceptions":
        raise ModuleNotFoundError("No module named 'kelvara._exceptions'")
    return real_import(name, *a, **k)
import importlib
sys.modules["kelvara._exceptions"] = None
try:
    _support.raise_error(2)
except fault as e:
    msg = str(e)
    assert msg.startswith("failed to import exception kelvara._exceptions.InvalidDataError: "), msg
    assert "ModuleNotFoundError" in msg, msg
else:
    raise SystemExit("no fault")
sys.modules["kelvara._exceptions"] = saved
try:
    _support.raise_error(2)
except saved.InvalidDataError as e:
    print("ok")
'''
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("value,text", [
    (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
    (3.0, "3"), (0.1, "0.1"), (1e-7, "0.0000001"),
])
def test_number_style(value, text):
    assert _support.format_number(value) == text
