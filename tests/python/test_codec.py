import gc
import subprocess
import sys

import numpy as np
import pytest

from kelvara import _exceptions, _support


@pytest.mark.parametrize("dtype", ["float32", "float64", "int64", "int32"])
def test_result_arrays_own_their_buffer(dtype):
    a = _support.result_array(dtype, 6, (2, 3))
    assert a.dtype == np.dtype(dtype)
    assert a.shape == (2, 3)
    assert a.flags.c_contiguous and a.flags.writeable
    np.testing.assert_array_equal(a, np.array([[0, 1, 2], [3, 4, 5]], dtype=dtype))
    view = a[1]
    del a
    gc.collect()
    np.testing.assert_array_equal(view, np.array([3, 4, 5], dtype=dtype))
    view[0] = 9  # writeable, and the buffer is still alive
    assert view[0] == 9
    v = _support.result_array(dtype, 4, (4,))
    assert v.shape == (4,)
    np.testing.assert_array_equal(v, np.array([0, 1, 2, 3], dtype=dtype))


def test_empty_result_array():
    a = _support.result_array("float32", 0, (0, 3))
    assert a.shape == (0, 3) and a.dtype == np.float32


def test_result_shape_guard():
    with pytest.raises(_exceptions.KelvaraError) as info:
        _support.result_array("float32", 5, (2, 3))
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value).startswith("unexpected result shape: ")


@pytest.mark.parametrize("wide,dtype", [(False, np.float32), (True, np.float64)])
def test_intervals(wide, dtype):
    a = _support.intervals(wide)
    assert a.dtype == dtype and a.shape == (3, 2)
    np.testing.assert_array_equal(a[:, 0], [0, 2, 4])
    np.testing.assert_array_equal(a[:, 1], [1, 3, 5])


MODEL_EXPECTED = '; expected "binary", "json", "xgboost-json", "xgboost-ubjson" or (to load) "lightgbm"'
GENERATOR_EXPECTED = '; expected "binary" or "json"'


@pytest.mark.parametrize("name", ["binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm"])
def test_model_format_names(name):
    assert _support.format_named("model", name) == name


@pytest.mark.parametrize("name", ["binary", "json"])
def test_generator_format_names(name):
    assert _support.format_named("generator", name) == name


@pytest.mark.parametrize("kind,name,text", [
    ("model", "Binary", 'unknown model format "Binary"' + MODEL_EXPECTED),
    ("model", "auto", 'unknown model format "auto"' + MODEL_EXPECTED),
    ("model", "xml", 'unknown model format "xml"' + MODEL_EXPECTED),
    ("model", 'a"b\\c\n\x01', 'unknown model format "a\\"b\\\\c\\n\\u{1}"' + MODEL_EXPECTED),
    ("generator", "lightgbm", 'unknown model format "lightgbm"' + GENERATOR_EXPECTED),
    ("generator", "", 'unknown model format ""' + GENERATOR_EXPECTED),
])
def test_unknown_format_names(kind, name, text):
    with pytest.raises(ValueError) as info:
        _support.format_named(kind, name)
    assert str(info.value) == text


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_numpy_is_reached_lazily():
    result = run(
        "import sys\n"
        "from kelvara import _kelvara\n"
        "assert 'numpy' not in sys.modules, 'numpy imported at import time'\n"
        "import numpy as np\n"
        "m = _kelvara.DMatrix.dense(np.ones((2, 2), dtype=np.float32), float('nan'), None)\n"
        "print(m.num_row)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "2"


def test_unavailable_numpy_is_an_internal_fault():
    result = run(
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import kelvara\n"
        "from kelvara import _kelvara\n"
        "try:\n"
        "    _kelvara.DMatrix.dense(object(), 0.0, None)\n"
        "except kelvara.InternalFault as e:\n"
        "    print(str(e))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Failed to access NumPy array API capsule")
