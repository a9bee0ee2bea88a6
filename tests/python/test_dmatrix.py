import inspect
import math
import threading

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara

DMatrix = _kelvara.DMatrix
F32 = np.float32
I64 = np.int64


def f32(*values):
    return np.array(values, dtype=F32)


def i64(*values):
    return np.array(values, dtype=I64)


def dense(rows=5, cols=3, info=None, missing=math.nan):
    data = np.arange(rows * cols, dtype=F32).reshape(rows, cols)
    return DMatrix.dense(data, missing, info)


# 3 x 4: row 0 = {0: 1, 3: 2}, row 1 = {}, row 2 = {1: 3}
CSR = (i64(0, 2, 2, 3), i64(0, 3, 1), f32(1, 2, 3))


def assert_no_meta(m):
    for name in ("label", "weight", "base_margin", "label_lower_bound", "label_upper_bound", "feature_weights",
                 "group"):
        assert getattr(m, name) is None, name
    assert m.categorical == []


# --- class contract ---

def test_class_contract():
    assert DMatrix.__name__ == "DMatrix"
    assert DMatrix.__module__ == "kelvara._kelvara"
    assert DMatrix.__doc__ == ("An immutable kelvara dataset: features plus labels, weights, margins,\n"
                               "groups and feature types. Build a changed copy with `with_info`.")
    with pytest.raises(TypeError):
        DMatrix()
    with pytest.raises(TypeError):
        type("Sub", (DMatrix,), {})
    m = dense()
    with pytest.raises(AttributeError):
        m.num_row = 3
    with pytest.raises(AttributeError):
        m.extra = 1


@pytest.mark.parametrize("member,params,doc", [
    (DMatrix.dense, ["data", "missing", "info"],
     "A dense matrix from a C-contiguous `(rows, features)` array, where\n"
     "values equal to `missing` (any NaN when `missing` is NaN) are absent."),
    (DMatrix.csr, ["csr", "n_cols", "info"], "A sparse matrix from CSR arrays; absent entries are missing."),
    (DMatrix.with_info, ["self", "info"], "A copy with the fields present in `info` replaced."),
    (DMatrix.select_rows, ["self", "rows"],
     "The rows `rows`, in that order, with their metadata (groups are not\ncarried over)."),
])
def test_signatures(member, params, doc):
    assert list(inspect.signature(member).parameters) == params
    assert member.__doc__ == doc  # the text signature went to __text_signature__


def test_properties_are_read_only_without_docs():
    m = dense()
    for name in ("num_row", "num_col", "label", "weight", "base_margin", "label_lower_bound",
                 "label_upper_bound", "feature_weights", "group", "categorical"):
        assert DMatrix.__dict__[name].__doc__ is None, name
        with pytest.raises(AttributeError):
            setattr(m, name, None)


def test_bound_method_signature_drops_self():
    assert list(inspect.signature(dense().select_rows).parameters) == ["rows"]


# --- building and reading back ---

def full_info(rows):
    return {
        "label": np.arange(rows * 2, dtype=F32).reshape(rows, 2),
        "weight": np.linspace(0.5, 2.0, rows).astype(F32),
        "base_margin": np.arange(rows * 3, dtype=F32).reshape(rows, 3) / 4,  # distinct, so an order shows
        "label_bounds": (np.zeros(rows, dtype=F32), np.full(rows, np.inf, dtype=F32)),
        "feature_weights": None,  # set per layout below
    }


@pytest.mark.parametrize("layout", ["dense", "csr"])
def test_every_kind_of_meta_reads_back(layout):
    rows = 3 if layout == "csr" else 5
    info = full_info(rows)
    if layout == "dense":
        info["feature_weights"] = f32(1, 0, 2)
        info["categorical"] = [2, 0]
        m = dense(rows, 3, info)
        cols = 3
    else:
        info["feature_weights"] = f32(1, 1, 0, 1)
        info["categorical"] = (1,)
        m = DMatrix.csr(CSR, 4, info)
        cols = 4
    assert (m.num_row, m.num_col) == (rows, cols)
    np.testing.assert_array_equal(m.label, info["label"])
    assert m.label.shape == (rows, 2) and m.label.dtype == F32
    np.testing.assert_array_equal(m.weight, info["weight"])
    assert m.base_margin.shape == (rows, 3) and m.base_margin.dtype == F32
    np.testing.assert_array_equal(m.base_margin, [[0.75 * r, 0.75 * r + 0.25, 0.75 * r + 0.5] for r in range(rows)])
    np.testing.assert_array_equal(m.label_lower_bound, info["label_bounds"][0])
    np.testing.assert_array_equal(m.label_upper_bound, info["label_bounds"][1])
    np.testing.assert_array_equal(m.feature_weights, info["feature_weights"])
    assert m.categorical == sorted(info["categorical"])
    assert m.group is None


def test_label_shapes():
    m = dense(4, info={"label": f32(5, 6, 7, 8).reshape(4, 1)})
    assert m.label.shape == (4,)
    np.testing.assert_array_equal(m.label, [5, 6, 7, 8])
    m = dense(4, info={"label": f32(1, 2, 3, 4)})
    assert m.label.shape == (4,)
    np.testing.assert_array_equal(m.label, [1, 2, 3, 4])
    m = dense(4, info={"base_margin": f32(-1, 0.5, 2, 3)})
    assert m.base_margin.shape == (4,)
    np.testing.assert_array_equal(m.base_margin, [-1, 0.5, 2, 3])


def test_groups_and_group_weights():
    m = dense(5, info={"group": [2, 3], "weight": f32(1, 4)})
    assert m.group == [2, 3]
    np.testing.assert_array_equal(m.weight, f32(1, 1, 4, 4, 4))
    m = dense(5, info={"group": [2, 3], "weight": f32(1, 2, 3, 4, 5)})
    np.testing.assert_array_equal(m.weight, f32(1, 2, 3, 4, 5))
    # As many groups as rows: the weights are read per row.
    m = dense(2, info={"group": [1, 1], "weight": f32(3, 5)})
    np.testing.assert_array_equal(m.weight, f32(3, 5))
    # Groups from the receiver count for a later `with_info`.
    m = dense(5, info={"group": np.array([2, 3])}).with_info({"weight": f32(2, 3)})
    np.testing.assert_array_equal(m.weight, f32(2, 2, 3, 3, 3))


class LookupCounter(dict):
    def __init__(self, *args):
        super().__init__(*args)
        self.seen = []

    def __getitem__(self, key):
        self.seen.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("info", [None, {}, {k: None for k in (
    "label", "weight", "base_margin", "group", "label_bounds", "feature_weights", "categorical")}])
def test_absent_info_means_no_meta(info):
    assert_no_meta(dense(info=info))
    assert_no_meta(DMatrix.csr(CSR, 4, info))


def test_keys_read_in_order():
    info = LookupCounter()
    dense(info=info)
    assert info.seen == ["label", "weight", "base_margin", "group", "label_bounds", "feature_weights",
                         "categorical"]


def test_missing_marker():
    data = f32(-999, 1, 2, 3).reshape(2, 2)
    # Absent cells are skipped by the categorical check, present ones are not.
    m = DMatrix.dense(data, -999.0, {"categorical": [0]})
    assert m.categorical == [0]
    with pytest.raises(_exceptions.InvalidDataError,
                       match=r"^invalid categorical feature: feature 0 contains invalid category value -999$"):
        DMatrix.dense(data, math.nan, {"categorical": [0]})
    data_nan = f32(math.nan, 1, 2, 3).reshape(2, 2)
    assert DMatrix.dense(data_nan, np.float32("nan"), {"categorical": [0]}).categorical == [0]
    # Integers and NumPy scalars serve as markers.
    DMatrix.dense(data, -999, None)
    DMatrix.dense(data, np.float64(-999), None)


def test_large_dense_takes_parallel_scan():
    data = np.ones((1100, 1000), dtype=F32)
    assert DMatrix.dense(data, -1.0, None).num_row == 1100
    data[1099, 999] = np.nan
    with pytest.raises(_exceptions.InvalidDataError, match="non-missing feature values must be finite"):
        DMatrix.dense(data, -1.0, None)
    assert DMatrix.dense(data, math.nan, None).num_col == 1000


# --- the matrix owns its values ---

def test_matrix_is_independent_of_caller_arrays():
    data = np.arange(6, dtype=F32).reshape(3, 2)
    label = f32(1, 2, 3)
    weight = f32(1, 1, 1)
    groups = [1, 2]
    m = DMatrix.dense(data, math.nan, {"label": label, "weight": weight, "group": groups,
                                       "categorical": [0]})
    data[:] = 0.5  # would be an invalid category if the matrix shared it
    label[:] = -1
    weight[:] = 7
    groups.append(9)
    np.testing.assert_array_equal(m.label, f32(1, 2, 3))
    np.testing.assert_array_equal(m.weight, f32(1, 1, 1))
    assert m.group == [1, 2]
    # The matrix's own values did not change: re-marking column 0 categorical passes.
    assert m.with_info({"categorical": [0]}).categorical == [0]
    # Property arrays are fresh copies.
    got = m.label
    got[:] = 100
    np.testing.assert_array_equal(m.label, f32(1, 2, 3))
    assert got.flags.writeable and got.flags.c_contiguous


def test_csr_is_independent_of_caller_arrays():
    indptr, indices, values = (a.copy() for a in CSR)
    m = DMatrix.csr((indptr, indices, values), 4, None)
    values[:] = 2.5
    assert m.with_info({"categorical": [0, 1, 3]}).categorical == [0, 1, 3]


# --- changed copies and row subsets ---

def test_with_info_replaces_only_given_fields():
    m = dense(3, info={"label": f32(1, 2, 3), "weight": f32(1, 1, 1)})
    m2 = m.with_info({"weight": f32(2, 2, 2)})
    np.testing.assert_array_equal(m2.label, f32(1, 2, 3))
    np.testing.assert_array_equal(m2.weight, f32(2, 2, 2))
    np.testing.assert_array_equal(m.weight, f32(1, 1, 1))
    with pytest.raises(_exceptions.InvalidDataError):
        m.with_info({"weight": f32(0, 0, 0)})
    np.testing.assert_array_equal(m.weight, f32(1, 1, 1))
    # `categorical` replaces every kind: an empty list makes all columns numeric.
    assert m.with_info({"categorical": [1]}).with_info({"categorical": []}).categorical == []


@pytest.mark.parametrize("layout", ["dense", "csr"])
def test_select_rows(layout):
    info = {"label": f32(10, 11, 12), "weight": f32(1, 2, 3), "group": [1, 2],
            "base_margin": np.arange(6, dtype=F32).reshape(3, 2),
            "label_bounds": (f32(0, 1, 2), f32(5, 6, 7)), "feature_weights": None, "categorical": [1]}
    m = dense(3, 4, info) if layout == "dense" else DMatrix.csr(CSR, 4, info)
    s = m.select_rows(i64(2, 0, 2))
    assert s.num_row == 3 and s.num_col == 4
    np.testing.assert_array_equal(s.label, f32(12, 10, 12))
    np.testing.assert_array_equal(s.weight, f32(3, 1, 3))
    np.testing.assert_array_equal(s.base_margin, np.array([[4, 5], [0, 1], [4, 5]], dtype=F32))
    np.testing.assert_array_equal(s.label_lower_bound, f32(2, 0, 2))
    np.testing.assert_array_equal(s.label_upper_bound, f32(7, 5, 7))
    assert s.categorical == [1]
    assert s.group is None
    assert m.group == [1, 2]


@pytest.mark.parametrize("rows,text", [
    (i64(0, 3), "row index 3 is out of range for 3 rows"),
    (i64(-1), "row index -1 is out of range for 3 rows"),
])
def test_select_rows_refusals(rows, text):
    m = dense(3)
    with pytest.raises(_exceptions.KelvaraError) as info:
        m.select_rows(rows)
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value) == text


def test_select_no_rows():
    for m in (dense(3), DMatrix.csr(CSR, 4, None)):
        with pytest.raises(_exceptions.KelvaraError, match=r"^empty dataset: `rows` selects no rows$"):
            m.select_rows(i64())


# --- refusals of the core, with class and text ---

KE, IDE = _exceptions.KelvaraError, _exceptions.InvalidDataError

CSR_REFUSALS = [
    ((i64(0, 2), i64(4, 4), f32(1, 2)), 5, IDE, "invalid csr indices: duplicate column 4 in row 0"),
    ((i64(0, 2), i64(7, 9), f32(1, 2)), 5, IDE, "invalid csr indices: column 9 is not below `n_cols` (5)"),
    ((i64(0, 1), i64(0, 1), f32(1, 2)), 5, KE, "dimension mismatch: csr indptr terminal (expected 2, got 1)"),
    ((i64(0, 2, 1), i64(0, 1), f32(1, 2)), 5, IDE,
     "invalid csr indptr: offsets must be monotonic and within the values array"),
    ((i64(1, 2), i64(0, 1), f32(1, 2)), 5, IDE, "invalid csr indptr: the first offset must be 0"),
    ((i64(0, 2), i64(0, 1), f32(1)), 5, KE, "dimension mismatch: csr indices/values length (expected 2, got 1)"),
    ((i64(0, 2), i64(0, 1), f32(1, math.inf)), 5, IDE, "invalid csr values: stored feature values must be finite"),
    ((i64(), i64(), f32()), 5, KE, "empty dataset: `indptr` is empty; it holds one offset per row and one more"),
    ((i64(0), i64(), f32()), 5, KE, "empty dataset: `indptr` holds a single offset, so no rows"),
    ((i64(0, 1), i64(0), f32(1)), 0, KE, "empty dataset: `n_cols` is 0"),
    ((i64(0, -1), i64(), f32()), 5, IDE, "invalid csr indptr: negative entry -1"),
    ((i64(0, 1), i64(-3), f32(1)), 5, IDE, "invalid csr indices: negative entry -3"),
    ((i64(0, 1), i64(2**32), f32(1)), 5, IDE, "invalid csr indices: column 4294967296 is not below `n_cols` (5)"),
    ((i64(0, 1), i64(2**32), f32(1)), 2**33, IDE,
     "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 8589934592"),
    # More columns than 32-bit column ids can number.
    ((i64(0, 1), i64(0), f32(1)), 2**32 + 1, IDE,
     "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 4294967297"),
    ((i64(0, 1), i64(0), f32(1)), 2**63, IDE,
     "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 9223372036854775808"),
    ((i64(0, 1), i64(0), f32(1)), 2**64 - 1, IDE,
     "invalid data: `n_cols` must be <= 4294967296 (column ids are 32-bit), got 18446744073709551615"),
]


@pytest.mark.parametrize("parts,n_cols,cls,text", CSR_REFUSALS)
def test_csr_refusals(parts, n_cols, cls, text):
    with pytest.raises(cls) as info:
        DMatrix.csr(parts, n_cols, None)
    assert type(info.value) is cls
    assert str(info.value) == text


DENSE_REFUSALS = [
    (f32(1, math.nan, 3, 4).reshape(2, 2), -1.0, IDE, "invalid data: non-missing feature values must be finite"),
    (f32(1, math.inf, 3, 4).reshape(2, 2), math.nan, IDE, "invalid data: non-missing feature values must be finite"),
    (np.zeros((3, 0), dtype=F32), math.nan, KE, "empty dataset: `data` has no columns"),
    (np.zeros((0, 3), dtype=F32), math.nan, KE, "empty dataset: `data` has no rows"),
]


@pytest.mark.parametrize("data,missing,cls,text", DENSE_REFUSALS)
def test_dense_refusals(data, missing, cls, text):
    with pytest.raises(cls) as info:
        DMatrix.dense(data, missing, None)
    assert type(info.value) is cls
    assert str(info.value) == text


META_REFUSALS = [
    ({"weight": f32(0, 0, 0)}, IDE, "invalid weights: at least one weight must be positive"),
    ({"weight": f32(1, -1, 0)}, IDE, "invalid weights: weights must be finite and non-negative"),
    ({"weight": f32(1, 1)}, KE, "dimension mismatch: weights (expected 3, got 2)"),
    ({"label": f32(1, 2)}, KE, "dimension mismatch: labels (expected 3, got 2)"),
    ({"label": f32(1, math.nan, 2)}, IDE, "invalid labels: all labels must be finite"),
    ({"label": np.zeros((3, 0), dtype=F32)}, IDE, "invalid labels: n_targets must be at least 1"),
    ({"base_margin": f32(1, 2, 3, 4)}, IDE, "invalid base_margin: length must be a non-zero multiple of n_rows"),
    ({"base_margin": f32(1, math.inf, 3)}, IDE, "invalid base_margin: all margins must be finite"),
    ({"group": [3, 0]}, IDE, "invalid group: groups must be non-empty and every group must contain a row"),
    ({"group": []}, IDE, "invalid group: groups must be non-empty and every group must contain a row"),
    ({"group": [1, 1]}, KE, "dimension mismatch: group sizes sum (expected 3, got 2)"),
    ({"group": [2**64 - 1, 2]}, IDE, "invalid group: the sizes must sum to the row count (3); their sum exceeds 2^64"),
    ({"group": [2**63, 2**63]}, IDE, "invalid group: the sizes must sum to the row count (3); their sum exceeds 2^64"),
    ({"group": [1, 2], "weight": f32(0, 0)}, IDE,
     "invalid group_weights: weights must be finite and non-negative with at least one positive value"),
    ({"label_bounds": (f32(0, 1), f32(0, 1))}, KE, "dimension mismatch: label_lower_bound (expected 3, got 2)"),
    ({"label_bounds": (f32(0, 1, 2), f32(0, 1))}, KE, "dimension mismatch: label_upper_bound (expected 3, got 2)"),
    ({"label_bounds": (f32(0, math.nan, 2), f32(0, 1, 2))}, IDE,
     "invalid label_lower_bound: label bounds must not be NaN"),
    ({"label_bounds": (f32(0, 1, 2), f32(0, 1, math.nan))}, IDE,
     "invalid label_upper_bound: label bounds must not be NaN"),
    ({"feature_weights": f32(1, 1)}, KE, "dimension mismatch: feature_weights (expected 4, got 2)"),
    ({"feature_weights": f32(0, 0, 0, 0)}, IDE,
     "invalid feature_weights: at least one feature weight must be positive"),
    ({"feature_weights": f32(1, math.nan, 0, 0)}, IDE,
     "invalid feature_weights: feature weights must be finite and non-negative"),
    ({"categorical": [0, 7]}, IDE, "invalid categorical: categorical column 7 is out of range for 4 columns"),
    ({"categorical": [1]}, IDE, "invalid categorical feature: feature 1 contains invalid category value 2.5"),
    # The first failing setter decides: feature types come before labels.
    ({"label": f32(1), "categorical": [9]}, IDE,
     "invalid categorical: categorical column 9 is out of range for 4 columns"),
]


@pytest.mark.parametrize("info,cls,text", META_REFUSALS)
def test_meta_refusals(info, cls, text):
    data = np.arange(12, dtype=F32).reshape(3, 4)
    data[1, 1] = 2.5
    with pytest.raises(cls) as err:
        DMatrix.dense(data, math.nan, info)
    assert type(err.value) is cls
    assert str(err.value) == text


# --- argument and array refusals ---

def test_array_kind_refusals():
    with pytest.raises(TypeError) as info:
        DMatrix.dense(np.zeros((2, 2)), math.nan, None)
    assert str(info.value) == ("`data` must be a two-dimensional float32 NumPy array, got float64 array of shape "
                               "(2, 2)")
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        DMatrix.dense(np.zeros(4, dtype=F32), math.nan, None)
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as info:
        DMatrix.dense([[1.0]], math.nan, None)
    assert str(info.value) == "`data` must be a two-dimensional float32 NumPy array, got list"
    with pytest.raises(TypeError) as info:
        DMatrix.dense(np.zeros((2, 2), dtype=F32).astype(">f4"), math.nan, None)
    with pytest.raises(TypeError) as info:
        DMatrix.dense(np.zeros((2, 2), dtype=F32), "x", None)
    assert str(info.value) == "`missing` must be a number, got str 'x'"
    assert info.value.__notes__ == ["while processing 'missing'"]


def test_non_contiguous_arrays_are_refused():
    fortran = np.asfortranarray(np.arange(6, dtype=F32).reshape(2, 3))
    with pytest.raises(TypeError, match=r"^data must be a C-contiguous array$"):
        DMatrix.dense(fortran, math.nan, None)
    assert DMatrix.dense(np.ascontiguousarray(fortran), math.nan, None).num_row == 2
    strided = np.arange(10, dtype=F32)[::2]
    for key, value, name in [("label", strided, "label"), ("weight", strided, "weight"),
                             ("base_margin", strided, "base_margin"),
                             ("label_bounds", (strided, strided), "label_lower_bound"),
                             ("label_bounds", (np.zeros(5, dtype=F32), strided), "label_upper_bound"),
                             ("feature_weights", np.arange(6, dtype=F32)[::2], "feature_weights")]:
        with pytest.raises(TypeError) as info:
            dense(5, info={key: value})
        assert str(info.value) == f"{name} must be a C-contiguous array"
    indptr, indices, _ = CSR
    with pytest.raises(TypeError, match=r"^values must be a C-contiguous array$"):
        DMatrix.csr((indptr, indices, np.array([1, 0, 2, 0, 3], dtype=F32)[::2]), 4, None)


# Row indices and CSR offsets take every integer dtype and layout, read as
# int64 without loss.
INDEX_LAYOUTS = [lambda a: a.astype(np.int32), lambda a: a.astype(np.uint8), lambda a: a.astype(np.uint64),
                 lambda a: a.astype(">i8"), lambda a: np.repeat(a, 2)[::2]]


@pytest.mark.parametrize("layout", INDEX_LAYOUTS)
def test_index_arrays_take_every_integer_dtype(layout):
    m = dense(3, info={"label": f32(10, 11, 12)})
    np.testing.assert_array_equal(m.select_rows(layout(i64(2, 0, 2))).label, f32(12, 10, 12))
    indptr, indices, values = CSR
    csr = DMatrix.csr((layout(indptr), layout(indices), values), 4, {"label": f32(1, 2, 3)})
    expected = DMatrix.csr(CSR, 4, {"label": f32(1, 2, 3)})
    np.testing.assert_array_equal(csr.select_rows(i64(0, 2)).label, expected.select_rows(i64(0, 2)).label)
    assert (csr.num_row, csr.num_col) == (expected.num_row, expected.num_col)


INDEX_TYPE = "a one-dimensional NumPy array of integers (any integer dtype)"


@pytest.mark.parametrize("rows,cls,text", [
    (np.array([0.0, 1.0]), TypeError, f"`rows` must be {INDEX_TYPE}, got float64 array of shape (2,)"),
    (np.array([True]), TypeError, f"`rows` must be {INDEX_TYPE}, got bool array of shape (1,)"),
    (np.zeros((1, 1), dtype=I64), TypeError, f"`rows` must be {INDEX_TYPE}, got int64 array of shape (1, 1)"),
    ([0, 1], TypeError, f"`rows` must be {INDEX_TYPE}, got list"),
    (np.array([0, 2**63], dtype=np.uint64), _exceptions.KelvaraError,
     "`rows[1]` must be below 2^63, got 9223372036854775808"),
])
def test_index_array_refusals(rows, cls, text):
    with pytest.raises(cls) as info:
        dense(3).select_rows(rows)
    assert type(info.value) is cls and str(info.value) == text
    assert info.value.__notes__ == ["while processing 'rows'"]


def test_misaligned_array_is_refused():
    raw = np.zeros(4 * 4 + 1, dtype=np.uint8)
    data = np.frombuffer(raw.data, dtype=F32, count=4, offset=1).reshape(2, 2)
    assert not data.flags.aligned
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        DMatrix.dense(data, math.nan, None)


def test_three_dimensional_meta_is_refused():
    with pytest.raises(_exceptions.KelvaraError) as info:
        dense(2, info={"label": np.zeros((2, 3, 4), dtype=F32)})
    assert type(info.value) is _exceptions.KelvaraError
    assert str(info.value) == "label must be 1-D or 2-D, got shape [2, 3, 4]"
    with pytest.raises(_exceptions.KelvaraError, match=r"^base_margin must be 1-D or 2-D, got shape \[\]$"):
        dense(2, info={"base_margin": np.array(1.0, dtype=F32)})


def test_empty_vectors_give_empty_views():
    with pytest.raises(_exceptions.KelvaraError, match=r"^dimension mismatch: weights \(expected 2, got 0\)$"):
        dense(2, info={"weight": np.zeros(0, dtype=F32)})


@pytest.mark.parametrize("parts,cls,text", [
    ([1, 2, 3], TypeError, "`csr` must be a tuple `(indptr, indices, values)`, got list"),
    (CSR[:2], ValueError, "`csr` must be a tuple `(indptr, indices, values)`, got tuple of 2 items"),
    ((CSR[0].astype(np.float64), CSR[1], CSR[2]), TypeError,
     f"`csr.indptr` must be {INDEX_TYPE}, got float64 array of shape (4,)"),
    ((CSR[0], CSR[1].astype(np.float32), CSR[2]), TypeError,
     f"`csr.indices` must be {INDEX_TYPE}, got float32 array of shape (3,)"),
    ((CSR[0], CSR[1], CSR[2].astype(np.float64)), TypeError,
     "`csr.values` must be a one-dimensional float32 NumPy array, got float64 array of shape (3,)"),
])
def test_csr_argument_refusals(parts, cls, text):
    with pytest.raises(cls) as info:
        DMatrix.csr(parts, 4, None)
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'csr'"]


@pytest.mark.parametrize("n_cols,cls", [(-1, _exceptions.KelvaraError), (2**64, _exceptions.KelvaraError),
                                        (4.0, TypeError)])
def test_n_cols_refusals(n_cols, cls):
    with pytest.raises(cls) as info:
        DMatrix.csr(CSR, n_cols, None)
    assert info.value.__notes__ == ["while processing 'n_cols'"]


@pytest.mark.parametrize("info,cls,text", [
    ({"label": [1.0, 2.0]}, TypeError, "`label` must be a float32 NumPy array, got list"),
    ({"weight": np.ones(5)}, TypeError, "`weight` must be a one-dimensional float32 NumPy array, got float64 array of "
                                        "shape (5,)"),
    ({"weight": np.ones((5, 1), dtype=F32)}, TypeError,
     "`weight` must be a one-dimensional float32 NumPy array, got float32 array of shape (5, 1)"),
    ({"group": "ab"}, TypeError, "`group` must be a sequence of integers, got str 'ab'"),
    ({"group": [1.5]}, TypeError, "`group[0]` must be an integer, got float 1.5"),
    ({"group": 5}, TypeError, "`group` must be a sequence of integers, got int 5"),
    ({"label_bounds": [np.ones(5, dtype=F32)] * 2}, TypeError,
     "`label_bounds` must be a tuple `(lower, upper)` of float32 arrays, got list"),
    ({"label_bounds": (np.ones(5, dtype=F32),)}, ValueError,
     "`label_bounds` must be a tuple `(lower, upper)` of float32 arrays, got tuple of 1 item"),
    ({"label_bounds": (np.ones(5, dtype=F32), np.ones(5))}, TypeError,
     "`label_bounds[1]` must be a one-dimensional float32 NumPy array, got float64 array of shape (5,)"),
    ({"categorical": {0, 1}}, TypeError, "`categorical` must be a sequence of integers, got set"),
])
def test_info_conversion_refusals(info, cls, text):
    with pytest.raises(cls) as err:
        dense(5, info=info)
    assert type(err.value) is cls
    assert str(err.value) == text
    assert err.value.__notes__ == ["while processing 'info'"]


# --- lookups of `info` that fail for a reason other than an absent key propagate ---

class Raising:
    def __init__(self, exc_class):
        self.exc_class = exc_class

    def __getitem__(self, key):
        raise self.exc_class("lookup broke")


class MissingKeys:
    """A mapping-like object that knows only `weight`."""

    def __getitem__(self, key):
        if key == "weight":
            return np.full(5, 2.0, dtype=F32)
        raise KeyError(key)


def test_key_error_means_absent():
    m = dense(5, info=MissingKeys())
    np.testing.assert_array_equal(m.weight, np.full(5, 2.0, dtype=F32))
    assert m.label is None


@pytest.mark.parametrize("info,cls", [
    (Raising(RuntimeError), RuntimeError),
    (Raising(KeyboardInterrupt), KeyboardInterrupt),
    (Raising(MemoryError), MemoryError),
    (5, TypeError),
    ([1, 2], TypeError),
])
def test_failed_lookups_propagate(info, cls):
    for call in (lambda: dense(5, info=info), lambda: DMatrix.csr(CSR, 4, info),
                 lambda: dense(5).with_info(info)):
        with pytest.raises(cls) as err:
            call()
        assert type(err.value) is cls
        assert err.value.__notes__ == ["while processing 'info'"]


# --- keys of `info` outside the seven ---

KNOWN_KEYS = "(expected one of `label`, `weight`, `base_margin`, `group`, `label_bounds`, `feature_weights`, " \
             "`categorical`)"


class ExtraKeys(dict):
    """A dict subclass, listed by its keys like any mapping."""


@pytest.mark.parametrize("info,text", [
    # A swap of neighbours is one slip.
    ({"lable": f32(*range(5))}, "invalid info: unknown key `lable` (did you mean `label`?)"),
    ({"lbl": f32(*range(5))}, f"invalid info: unknown key `lbl` {KNOWN_KEYS}"),
    ({"labl": f32(*range(5))}, "invalid info: unknown key `labl` (did you mean `label`?)"),
    ({"weights": np.ones(5, dtype=F32)}, "invalid info: unknown key `weights` (did you mean `weight`?)"),
    ({"feature_weight": None}, "invalid info: unknown key `feature_weight` (did you mean `feature_weights`?)"),
    ({"label": f32(*range(5)), "qid": None}, f"invalid info: unknown key `qid` {KNOWN_KEYS}"),
    ({1: None}, f"invalid info: unknown key `1` {KNOWN_KEYS}"),
    ({b"label": None}, f"invalid info: unknown key `b'label'` {KNOWN_KEYS}"),
    (ExtraKeys(groups=[5]), "invalid info: unknown key `groups` (did you mean `group`?)"),
])
def test_unknown_info_keys_are_refused(info, text):
    source = dense(5, info={"weight": np.full(5, 3.0, dtype=F32)})
    csr_parts = (i64(0, 1, 1, 1, 1, 1), i64(0), f32(1))
    for call in (lambda: dense(5, info=info), lambda: DMatrix.csr(csr_parts, 3, info),
                 lambda: source.with_info(info)):
        with pytest.raises(IDE) as err:
            call()
        assert type(err.value) is IDE
        assert str(err.value) == text
    np.testing.assert_array_equal(source.weight, np.full(5, 3.0, dtype=F32))
    assert source.label is None


def test_unknown_keys_are_checked_only_for_mappings():
    # An object read by item access alone has no keys to list: it is read key by key.
    m = dense(5, info=MissingKeys())
    np.testing.assert_array_equal(m.weight, np.full(5, 2.0, dtype=F32))


# --- column counts ---

def test_widest_matrix_carries_no_per_column_bytes():
    # 2^32 columns are as many as 32-bit ids number; the last id is in range.
    m = DMatrix.csr((i64(0, 1), i64(2**32 - 1), f32(7)), 2**32, None)
    assert m.num_col == 2**32
    assert m.categorical == []
    copy = m.with_info({"label": f32(1)})
    assert copy.num_col == 2**32
    np.testing.assert_array_equal(copy.label, f32(1))
    assert copy.select_rows(i64(0, 0)).num_row == 2


def test_conversion_memory_error_is_not_wrapped():
    class Groups:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise MemoryError()

    with pytest.raises(MemoryError):
        dense(5, info={"group": Groups()})


def test_concurrent_builds_and_reads():
    data = np.arange(40000, dtype=F32).reshape(4000, 10)
    label = np.arange(4000, dtype=F32)
    errors = []

    def work():
        try:
            for _ in range(20):
                m = DMatrix.dense(data, math.nan, {"label": label})
                s = m.select_rows(np.arange(0, 4000, 7, dtype=I64))
                assert s.label[1] == 7.0
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
