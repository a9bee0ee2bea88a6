"""`_kelvara.cv` and the fold makers: signatures, fold arrays, refusals, and
the per-round mean and population deviation over the folds."""

import fractions
import inspect

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from train_fixtures import params, regression

FOLDS_NOTE = ["while processing 'folds'"]


@pytest.mark.parametrize("fn,signature,doc", [
    (_kelvara.cv, "(params, data, num_boost_round, folds, early_stopping_rounds=None)",
     "Cross-validates over explicit `(train rows, test rows)` folds."),
    (_kelvara.k_fold, "(n_rows, nfold, seed)", "Shuffled k-fold splits of `n_rows` rows."),
    (_kelvara.forward_chaining, "(n_rows, n_splits, gap)",
     "Forward-chaining (expanding-window) splits of `n_rows` time-ordered rows,\n"
     "purging `gap` rows before each test block."),
    (_kelvara.purged_forward, "(decision_at, label_end, validation_fraction, blocks, min_train)",
     "Forward folds over timestamped rows, purging every training row whose\n"
     "label window reaches into its fold's test block."),
])
def test_signatures_and_docs(fn, signature, doc):
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


def as_lists(folds):
    return [(train.tolist(), test.tolist()) for train, test in folds]


def check_arrays(folds):
    for pair in folds:
        assert type(pair) is tuple and len(pair) == 2
        for rows in pair:
            assert type(rows) is np.ndarray and rows.dtype == np.int64 and rows.ndim == 1
            assert rows.flags.c_contiguous and rows.flags.writeable


# --- k_fold ---

@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_k_fold_tests_every_row_once_and_trains_on_the_other_folds(seed):
    folds = _kelvara.k_fold(10, 3, seed)
    check_arrays(folds)
    assert [len(test) for _, test in folds] == [4, 3, 3]
    assert sorted(np.concatenate([test for _, test in folds]).tolist()) == list(range(10))
    for j, (train, _) in enumerate(folds):
        # The other folds' rows, fold by fold in fold order.
        others = [test for b, (_, test) in enumerate(folds) if b != j]
        assert train.tolist() == np.concatenate(others).tolist()
    assert as_lists(_kelvara.k_fold(10, 3, seed)) == as_lists(folds)


def test_k_fold_seeds_give_different_shuffles():
    shuffles = {tuple(np.concatenate([t for _, t in _kelvara.k_fold(10, 3, s)]).tolist()) for s in range(4)}
    assert len(shuffles) == 4


def refusal(fn, *args):
    with pytest.raises(_exceptions.KelvaraError) as info:
        fn(*args)
    assert type(info.value) is _exceptions.KelvaraError
    return str(info.value)


@pytest.mark.parametrize("args,message", [
    ((5, 1, 0), "invalid parameter `nfold`: must be >= 2"),
    ((5, 0, 0), "invalid parameter `nfold`: must be >= 2"),
    ((2, 3, 0), "invalid parameter `nfold`: more folds than rows"),
    ((0, 3, 0), "invalid parameter `n_rows`: must be at least 1"),
])
def test_k_fold_refusals(args, message):
    assert refusal(_kelvara.k_fold, *args) == message


# --- forward_chaining ---

@pytest.mark.parametrize("gap,trains", [
    (0, [range(0, 4), range(0, 6), range(0, 8)]),
    (1, [range(0, 3), range(0, 5), range(0, 7)]),
    (3, [range(0, 1), range(0, 3), range(0, 5)]),
])
def test_forward_chaining_blocks_of_two_rows(gap, trains):
    # 10 rows, 3 splits: blocks of 10 // 4 = 2 rows, the first block [0, 4).
    folds = _kelvara.forward_chaining(10, 3, gap)
    check_arrays(folds)
    assert as_lists(folds) == [(list(t), list(range(s, s + 2))) for t, s in zip(trains, [4, 6, 8])]


@pytest.mark.parametrize("args,message", [
    ((10, 3, 4), "invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows"),
    ((10, 0, 0), "invalid parameter `n_splits`: must be >= 1"),
    ((10, 10, 0), "invalid parameter `n_splits`: 10 rows do not fill 10 + 1 blocks"),
    ((0, 2, 0), "invalid parameter `n_rows`: must be at least 1"),
])
def test_forward_chaining_refusals(args, message):
    assert refusal(_kelvara.forward_chaining, *args) == message


def test_fold_makers_take_keywords():
    assert as_lists(_kelvara.forward_chaining(gap=0, n_splits=1, n_rows=4)) == [([0, 1], [2, 3])]
    assert as_lists(_kelvara.k_fold(seed=3, nfold=2, n_rows=6)) == as_lists(_kelvara.k_fold(6, 2, 3))


# --- purged_forward ---

T10 = np.arange(10, dtype=np.int64)


def purged(decision_at, label_end, fraction, blocks, min_train):
    return as_lists(_kelvara.purged_forward(decision_at, label_end, fraction, blocks, min_train))


def test_purged_forward_purges_training_rows_by_label_window():
    # Labels known at decision time: 10 distinct times, test start 7.
    assert purged(T10, T10, 0.3, 3, 1) == [(list(range(7)), [7]), (list(range(8)), [8]), (list(range(9)), [9])]
    # Labels that end two steps after the decision: a block starting at g
    # purges row g - 1 (its label ends at g + 1); row g - 2, whose label ends
    # exactly at g, still trains.
    ends = T10 + 2
    folds = _kelvara.purged_forward(T10, ends, 0.3, 3, 6)
    check_arrays(folds)
    assert as_lists(folds) == [(list(range(6)), [7]), (list(range(7)), [8]), (list(range(8)), [9])]
    # Seven training rows are only reached from start 8 on.
    assert purged(T10, ends, 0.3, 2, 7) == [(list(range(7)), [8]), (list(range(8)), [9])]


def test_purged_forward_repeated_decision_times_share_a_block():
    # Distinct times 0, 10, 20, 30: one block at 30 tests rows 0 and 3; rows
    # decided earlier train when their labels end by 30.
    at = np.array([30, 0, 10, 30, 20, 10], dtype=np.int64)
    end = np.array([35, 10, 10, 31, 30, 25], dtype=np.int64)
    assert purged(at, end, 0.2, 1, 4) == [([1, 2, 4, 5], [0, 3])]


def test_purged_forward_takes_any_float_convertible_fraction():
    for fraction in [np.float64(0.3), fractions.Fraction(3, 10)]:
        assert purged(T10, T10, fraction, 3, 1) == purged(T10, T10, 0.3, 3, 1)


# Each refusal names the argument at fault.
@pytest.mark.parametrize("at,end,fraction,blocks,min_train,message", [
    (T10[:3], T10[:2], 0.3, 1, 0, "`label_end`: need one label end per decision time (3), got 2"),
    (T10[:0], T10[:0], 0.3, 1, 0, "`decision_at`: need at least one row, got none"),
    (T10, T10, 1.0, 3, 0, "`validation_fraction`: must be in (0, 1), got 1"),
    (T10, T10, 0.0, 3, 0, "`validation_fraction`: must be in (0, 1), got 0"),
    (T10, T10, 0.3, 0, 0, "`blocks`: must be at least 1"),
    (T10, np.array([0, 0, 2, 3, 4, 5, 6, 7, 8, 9], dtype=np.int64), 0.3, 1, 0,
     "`label_end`: row 1's label ends before its decision"),
    (T10, T10 + 2, 0.3, 3, 9, "`min_train`: no test start leaves 9 purged training rows and 3 test decision times"),
    (T10, T10, 0.3, 4, 0, "`blocks`: 4 test blocks need 4 distinct decision times; the tail has 3"),
])
def test_purged_forward_refusals(at, end, fraction, blocks, min_train, message):
    assert refusal(_kelvara.purged_forward, at, end, fraction, blocks, min_train) == "invalid parameter " + message


def test_purged_forward_takes_timestamps_of_every_integer_dtype():
    expected = purged(T10, T10, 0.3, 3, 1)
    for layout in (lambda a: a.astype(np.int32), lambda a: a.astype(np.uint16), lambda a: a.astype(">i8"),
                   lambda a: np.repeat(a, 2)[::2]):
        assert purged(layout(T10), T10, 0.3, 3, 1) == expected
        assert purged(T10, layout(T10), 0.3, 3, 1) == expected
    # No other element type, and no list, is converted.
    for name, args in [("decision_at", (T10.astype(np.float64), T10)), ("label_end", (T10, T10.tolist()))]:
        with pytest.raises(TypeError) as info:
            _kelvara.purged_forward(*args, 0.3, 3, 1)
        assert str(info.value).startswith(f"`{name}` must be a one-dimensional NumPy array of integers")
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.purged_forward(T10, np.full(10, 2**63, dtype=np.uint64), 0.3, 3, 1)
    assert str(info.value) == "`label_end[0]` must be below 2^63, got 9223372036854775808"
    with pytest.raises(TypeError) as info:
        _kelvara.purged_forward(T10, T10, "0.3", 3, 1)
    assert info.value.__notes__ == ["while processing 'validation_fraction'"]


# --- integer arguments ---

@pytest.mark.parametrize("fn,args,param", [
    (_kelvara.k_fold, (-1, 3, 0), "n_rows"),
    (_kelvara.k_fold, (10, 3, 2**64), "seed"),
    (_kelvara.forward_chaining, (10, 3, -4), "gap"),
    (_kelvara.purged_forward, (T10, T10, 0.3, -1, 0), "blocks"),
])
def test_integers_out_of_range_name_the_argument(fn, args, param):
    with pytest.raises(_exceptions.KelvaraError) as info:
        fn(*args)
    assert str(info.value).startswith(f"`{param}` must be a non-negative integer below 2^64, got ")
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_non_integers_are_refused():
    with pytest.raises(TypeError) as info:
        _kelvara.k_fold(10.0, 3, 0)
    assert str(info.value) == "`n_rows` must be an integer, got float 10.0"
    assert info.value.__notes__ == ["while processing 'n_rows'"]


# --- cv ---

def scored(rows=6):
    """Rows 0-3 are labelled 0.5, the base score, so a fold trained on them
    never moves (zero gradients) and predicts 0.5 everywhere; rows 4 and 5
    are labelled 1.5 and 3.5, so a fold tested on one of them scores an RMSE
    of exactly 1 or 3."""
    X = np.arange(rows * 2, dtype=np.float32).reshape(rows, 2)
    y = np.array([0.5, 0.5, 0.5, 0.5, 1.5, 3.5][:rows], dtype=np.float32)
    return _kelvara.DMatrix.dense(X, float("nan"), {"label": y})


FLAT = _kelvara.Params({"base_score": 0.5, "eval_metric": "rmse", "max_depth": 2})


def test_two_folds_scoring_one_and_three_give_mean_two_and_deviation_one():
    folds = [([0, 1, 2, 3], [4]), ([0, 1, 2, 3], [5])]
    # Population deviation: sqrt(((1 - 2)^2 + (3 - 2)^2) / 2) = 1.
    assert _kelvara.cv(FLAT, scored(), 3, folds) == [("rmse", [2.0, 2.0, 2.0], [1.0, 1.0, 1.0])]


def test_a_row_beyond_the_data_is_refused():
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.cv(FLAT, scored(5), 2, [([0, 1], [5])])
    assert str(info.value) == "invalid parameter `folds`: fold 0: test row 5 is out of bounds for 5 rows"
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.cv(FLAT, scored(5), 2, [])
    assert str(info.value) == "invalid parameter `folds`: no folds"


def test_every_metric_in_configured_order_with_one_entry_per_round():
    d, _, _ = regression(rows=90)
    result = _kelvara.cv(params(eval_metric=["mae", "rmse"]), d, 4, _kelvara.k_fold(90, 3, 1))
    assert [name for name, _, _ in result] == ["mae", "rmse"]
    for _, means, stds in result:
        assert len(means) == len(stds) == 4
        assert all(type(v) is float for v in means + stds)
        assert means == sorted(means, reverse=True)  # a noiseless target: every round helps
        assert all(s > 0 for s in stds)


def test_cv_takes_fold_arrays_and_any_integer_sequences_alike():
    d, _, _ = regression(rows=60)
    p = params(eval_metric="rmse")
    folds = _kelvara.k_fold(60, 3, 5)
    expected = _kelvara.cv(p, d, 3, folds)
    lists = as_lists(folds)
    assert _kelvara.cv(p, d, 3, lists) == expected
    assert _kelvara.cv(p, d, 3, tuple((tuple(a), tuple(b)) for a, b in lists)) == expected
    assert _kelvara.cv(p, d, 3, [(a.astype(np.int32), b.astype(np.uint64)) for a, b in folds]) == expected
    # Strided and byte-swapped int64 views hold the same rows.
    strided = [(np.repeat(a, 2)[::2], b.astype(">i8")) for a, b in folds]
    assert _kelvara.cv(p, d, 3, strided) == expected
    assert _kelvara.cv(params=p, data=d, num_boost_round=3, folds=folds, early_stopping_rounds=None) == expected


def test_early_stopping_over_the_averaged_curve():
    # Pure noise: every round after the first fits noise, so the held-out
    # error turns up at once.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(120, 3)).astype(np.float32)
    y = rng.normal(size=120).astype(np.float32)
    d = _kelvara.DMatrix.dense(X, float("nan"), {"label": y})
    p = params(max_depth=6, eta=1.0, reg_lambda=0.0, min_child_weight=0.0, eval_metric="rmse")
    folds = _kelvara.k_fold(120, 3, 0)
    full = _kelvara.cv(p, d, 20, folds)
    cut = _kelvara.cv(p, d, 20, folds, early_stopping_rounds=2)
    (_, means, stds), = full
    kept = len(cut[0][1])
    assert kept < 20, "the curve never turned: the case no longer stops early"
    best = min(range(20), key=lambda r: means[r])
    assert kept == best + 1
    assert cut == [("rmse", means[:kept], stds[:kept])]


def test_zero_early_stopping_rounds_is_refused_before_anything_runs():
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.cv(FLAT, scored(), 2, [([0], [9])], 0)
    assert str(info.value) == "invalid parameter `early_stopping_rounds`: must be greater than zero"


def test_zero_rounds_give_empty_curves():
    assert _kelvara.cv(FLAT, scored(), 0, [([0, 1], [4])]) == [("rmse", [], [])]


def fold_cases():
    return [
        # folds, exception, message
        ("0,1", TypeError, "`folds` must be a list of `(train rows, test rows)` tuples, got str '0,1'"),
        (None, TypeError, "`folds` must be a list of `(train rows, test rows)` tuples, got None"),
        ([[[0], [1]]], TypeError, "`folds[0]` must be a tuple `(train rows, test rows)`, got list"),
        ([([0], [1], [2])], TypeError, "`folds[0]` must be a tuple `(train rows, test rows)`, got tuple of 3 items"),
        ([([0], "1")], TypeError, "`folds[0][1]` must be a sequence of integers, got str '1'"),
        ([([0.0], [1])], TypeError, "`folds[0][0][0]` must be an integer, got float 0.0"),
        ([([0], [1]), ([0, -1], [2])], _exceptions.KelvaraError,
         "`folds[1][0][1]` must be a non-negative integer below 2^64, got -1"),
        ([([0], [2**64])], _exceptions.KelvaraError,
         f"`folds[0][1][0]` must be a non-negative integer below 2^64, got {2**64}"),
        ([([0], np.array([1, -3]))], _exceptions.KelvaraError,
         "`folds[0][1][1]` must be a non-negative integer below 2^64, got -3"),
    ]


@pytest.mark.parametrize("folds,error,message", fold_cases())
def test_fold_conversion_refusals_name_the_fold(folds, error, message):
    with pytest.raises(error) as info:
        _kelvara.cv(FLAT, scored(), 2, folds)
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__notes__ == FOLDS_NOTE


@pytest.mark.parametrize("args,param,error,message", [
    (({"max_depth": 2}, scored(), 2, []), "params", TypeError,
     "`params` must be a `Params`, got dict: build it with `Params({...})`"),
    ((FLAT, None, 2, []), "data", TypeError, "`data` must be a `DMatrix`, got None"),
    ((FLAT, scored(), -1, []), "num_boost_round", _exceptions.KelvaraError,
     "`num_boost_round` must be a non-negative integer below 2^64, got -1"),
    ((FLAT, scored(), 2, [], "2"), "early_stopping_rounds", TypeError,
     "`early_stopping_rounds` must be an integer, got str '2'"),
])
def test_argument_refusals_name_the_argument(args, param, error, message):
    with pytest.raises(error) as info:
        _kelvara.cv(*args)
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_other_python_threads_run_while_cv_and_purged_forward_work():
    import threading
    import time

    d, _, _ = regression(rows=20000)
    n = 400_000
    at = np.arange(n, dtype=np.int64)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        time.sleep(0.05)
        folds = _kelvara.k_fold(20000, 3, 0)
        counts, results = [], []  # results kept: only the calls are timed
        for work in [lambda: _kelvara.cv(params(max_depth=6), d, 40, folds),
                     lambda: _kelvara.purged_forward(at, at + 3, 0.5, 40, 1)]:
            start = len(ticks)
            results.append(work())
            counts.append(len(ticks) - start)
    finally:
        stop.set()
        t.join()
    # Each call takes about 100 ms (about 100 ticks); holding the interpreter
    # through the core call would leave the ticker at one or two.
    assert all(c > 20 for c in counts), counts


def test_fold_lists_too_large_for_memory_name_the_row_count():
    # A fold list holds every row once per fold. Lists no buffer can hold, or
    # more than this process may take (32 TiB), are refused before anything is
    # allocated.
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.k_fold(2**64 - 1, 2, 0)
    assert str(info.value) == "invalid parameter `n_rows`: 18446744073709551615 rows in 2 folds do not fit in memory"
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.forward_chaining(2**64 - 1, 1, 0)
    assert str(info.value) == "invalid parameter `n_rows`: 18446744073709551615 rows in 1 split do not fit in memory"
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.k_fold(2**40, 3, 0)
    assert str(info.value).startswith("invalid parameter `n_rows`: 1099511627776 rows in 3 folds need 43980465111040 "
                                      "bytes; this process may take at most ")
    with pytest.raises(_exceptions.KelvaraError) as info:
        _kelvara.forward_chaining(2**40, 1, 0)
    assert str(info.value).startswith("invalid parameter `n_rows`: 1099511627776 rows in 1 split need 8796093022208 "
                                      "bytes; this process may take at most ")
