"""Refusals of counts, sizes and request fields name what the caller wrote:
the argument, or the field of a request as written. An integer out of range
is KelvaraError wherever it is taken; a value of the wrong type is
TypeError; a size nothing could hold is refused by name before anything is
allocated."""

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense

KelvaraError = _exceptions.KelvaraError
BIG = 2**64
HUGE = 10**5000  # past the interpreter's digit limit for int-to-text conversion
PARAMS_HINT = "build it with `Params({...})`"


def out_of_range(name, shown):
    return f"`{name}` must be a non-negative integer below 2^64, got {shown}"


class Prefix(str):
    """A message whose end depends on the machine (its memory)."""


def i64(*values):
    return np.array(values, dtype=np.int64)


@pytest.fixture(scope="module")
def models():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 2)).astype(np.float32)
    y = (x[:, 0] - x[:, 1]).astype(np.float32)
    d = dense(x, label=y)
    params = _kelvara.Params({"max_depth": 2})
    booster, _ = _kelvara.train({"params": params, "dtrain": d, "num_boost_round": 3})
    diffusion_request = _kelvara.DiffusionParams.preset("treeffuser")
    diffusion_request.update(training=_kelvara.Params(diffusion_request["training"]), num_boost_round=2,
                             n_repeats=2, n_steps=2)
    diffusion = _kelvara.DiffusionModel.fit(_kelvara.DiffusionParams(diffusion_request), d)
    forest_request = _kelvara.ForestParams.preset("forest_diffusion")
    forest_request.update(training=_kelvara.Params(forest_request["training"]), n_t=2, duplicate_k=2,
                          num_boost_round=2)
    forest = _kelvara.ForestModel.fit(_kelvara.ForestParams(forest_request), dense(x))
    x300 = rng.normal(size=(300, 2)).astype(np.float32)
    x_big = rng.normal(size=(8193, 2)).astype(np.float32)
    d_big = dense(x_big, label=x_big[:, 0].copy())
    boulevard, _ = _kelvara.train({"params": _kelvara.Params({"booster": "boulevard", "max_depth": 2}),
                                   "dtrain": d_big, "num_boost_round": 2})
    ebm, _ = _kelvara.train({"params": _kelvara.Params({"booster": "ebm", "ebm_boulevard": True, "max_depth": 2}),
                             "dtrain": d_big, "num_boost_round": 2})
    linear, _ = _kelvara.train({"params": _kelvara.Params({"booster": "gblinear"}), "dtrain": d, "num_boost_round": 3})
    flat = dense(x, label=np.ones(60, np.float32))
    flat_boulevard, _ = _kelvara.train({"params": _kelvara.Params({"booster": "boulevard", "max_depth": 2}),
                                        "dtrain": flat, "num_boost_round": 2})
    return {"d": d, "x": x, "dx": dense(x), "params": params, "booster": booster, "diffusion": diffusion,
            "diffusion_request": diffusion_request, "forest": forest, "forest_request": forest_request,
            "d300": dense(x300, label=x300[:, 0].copy()), "d_big": d_big, "boulevard": boulevard, "ebm": ebm,
            "linear": linear, "flat": flat, "flat_boulevard": flat_boulevard}


ROUNDS = "invalid parameter `num_boost_round`: 1099511627776 rounds of 1 tree hold at least "


def train_with(m, **keys):
    return _kelvara.train({"params": m["params"], "dtrain": m["d"], "num_boost_round": 2, **keys})


def with_key(request, **changes):
    return {**request, **changes}


def diffusion_fit(m, **changes):
    return _kelvara.DiffusionModel.fit(_kelvara.DiffusionParams(with_key(m["diffusion_request"], **changes)),
                                       m["d300"])


def forest_fit(m, **changes):
    return _kelvara.ForestModel.fit(_kelvara.ForestParams(with_key(m["forest_request"], **changes)), m["dx"])


def preset_method(kind, name):
    return getattr(_kelvara, kind).preset(name)["method"]


BOULEVARD = _kelvara.BoulevardInference
EBM = _kelvara.EbmInference
LANDMARKS = ("invalid parameter `landmarks`: the Nystrom approximation takes at most 8192 landmark rows, got 1000000 "
             "for 8193 training rows; pass at most 8192")
NO_NOISE = "the noise variance must be finite and > 0, got 0"


# name, call, exception, message, the note naming the argument (None: none)
RANGE_CASES = [
    ("sample n_samples", lambda m: m["diffusion"].sample(m["d"], -1, 0), "n_samples", "-1", "n_samples"),
    ("sample seed", lambda m: m["diffusion"].sample(m["d"], 1, BIG), "seed", str(BIG), "seed"),
    ("sample n_steps", lambda m: m["diffusion"].sample(m["d"], 1, 0, -3), "n_steps", "-3", "n_steps"),
    ("sample numpy scalar", lambda m: m["diffusion"].sample(m["d"], np.int64(-2), 0), "n_samples", "-2",
     "n_samples"),
    ("sample huge", lambda m: m["diffusion"].sample(m["d"], -HUGE, 0), "n_samples",
     "a negative integer too long to show", "n_samples"),
    ("forest sample n_rows", lambda m: m["forest"].sample(-1, 0), "n_rows", "-1", "n_rows"),
    ("forest sample seed", lambda m: m["forest"].sample(1, HUGE), "seed", "an integer too long to show", "seed"),
    ("impute n_imputations", lambda m: m["forest"].impute(m["dx"], -1, None, 0), "n_imputations", "-1",
     "n_imputations"),
    ("impute repaint", lambda m: m["forest"].impute(m["dx"], 1, (-1, 0.5), 0), "repaint.resample", "-1", "repaint"),
    ("slice begin", lambda m: m["booster"].slice(-1, 2, 1), "begin", "-1", "begin"),
    ("slice step", lambda m: m["booster"].slice(0, 2, BIG), "step", str(BIG), "step"),
    ("virtual ensembles count", lambda m: m["booster"].predict_virtual_ensembles(m["d"], -1, False), "count", "-1",
     "count"),
    ("iteration_range end", lambda m: m["booster"].predict(m["d"], "value", (0, -1)), "iteration_range[1]", "-1",
     "iteration_range"),
    ("csr n_cols", lambda m: _kelvara.DMatrix.csr((i64(0, 1), i64(0), np.ones(1, np.float32)), -1, None), "n_cols",
     "-1", "n_cols"),
    ("online num_boost_round", lambda m: _kelvara.OnlineModel.train(m["params"], m["d"], -1,
                                                                     _kelvara.OnlineParams.exact()),
     "num_boost_round", "-1", "num_boost_round"),
    ("train num_boost_round", lambda m: _kelvara.train({"params": m["params"], "dtrain": m["d"],
                                                        "num_boost_round": -1}),
     "num_boost_round", "-1", "request"),
    ("train early_stopping_rounds", lambda m: train_with(m, early_stopping_rounds=BIG), "early_stopping_rounds",
     str(BIG), "request"),
    ("train outputs", lambda m: train_with(m, outputs=-3), "outputs", "-3", "request"),
    ("info group", lambda m: dense(m["x"], group=[30, -2]), "group[1]", "-2", "info"),
    ("diffusion n_steps", lambda m: _kelvara.DiffusionParams(with_key(m["diffusion_request"], n_steps=-1)),
     "n_steps", "-1", "request"),
    ("diffusion residualizer folds",
     lambda m: _kelvara.DiffusionParams(with_key(m["diffusion_request"], residualizer=(-1, m["params"], 2))),
     "residualizer.folds", "-1", "request"),
    ("forest n_t", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], n_t=-1)), "n_t", "-1", "request"),
    ("k_fold n_rows", lambda m: _kelvara.k_fold(-1, 3, 0), "n_rows", "-1", "n_rows"),
    ("forward_chaining gap", lambda m: _kelvara.forward_chaining(10, 3, -1), "gap", "-1", "gap"),
    ("cv num_boost_round", lambda m: _kelvara.cv(m["params"], m["d"], -1, []), "num_boost_round", "-1",
     "num_boost_round"),
    ("cv fold row", lambda m: _kelvara.cv(m["params"], m["d"], 2, [([0, -1], [2])]), "folds[0][0][1]", "-1",
     "folds"),
]

CASES = [(name, call, KelvaraError, out_of_range(shown_name, shown), note)
         for name, call, shown_name, shown, note in RANGE_CASES] + [
    # Values of the wrong type, named as written.
    ("train num_boost_round float", lambda m: _kelvara.train({"params": m["params"], "dtrain": m["d"],
                                                              "num_boost_round": 3.0}),
     TypeError, "`num_boost_round` must be an integer, got float 3.0", "request"),
    ("train params dict", lambda m: _kelvara.train({"params": {"max_depth": 2}, "dtrain": m["d"],
                                                    "num_boost_round": 3}),
     TypeError, f"`params` must be a `Params`, got dict: {PARAMS_HINT}", "request"),
    ("train metric maximize", lambda m: train_with(m, custom_metric={"function": len, "name": "m", "maximize": 1}),
     TypeError, "`custom_metric.maximize` must be a bool, got int 1", "request"),
    ("train metric without maximize", lambda m: train_with(m, custom_metric={"function": len, "name": "m"}),
     KeyError, "'custom_metric.maximize'", "request"),
    ("cv params dict", lambda m: _kelvara.cv({"max_depth": 2}, m["d"], 2, []),
     TypeError, f"`params` must be a `Params`, got dict: {PARAMS_HINT}", "params"),
    ("cv num_boost_round float", lambda m: _kelvara.cv(m["params"], m["d"], 2.0, []),
     TypeError, "`num_boost_round` must be an integer, got float 2.0", "num_boost_round"),
    ("online params dict", lambda m: _kelvara.OnlineModel.train({"max_depth": 2}, m["d"], 2,
                                                                _kelvara.OnlineParams.exact()),
     TypeError, f"`params` must be a `Params`, got dict: {PARAMS_HINT}", "params"),
    ("diffusion preset training",
     lambda m: _kelvara.DiffusionParams(_kelvara.DiffusionParams.preset("treeffuser")),
     TypeError, f"`training` must be a `Params`, got dict: {PARAMS_HINT}", "request"),
    ("diffusion residualizer training",
     lambda m: _kelvara.DiffusionParams(with_key(m["diffusion_request"], residualizer=(5, {"eta": 0.1}, 2))),
     TypeError, f"`residualizer.training` must be a `Params`, got dict: {PARAMS_HINT}", "request"),
    ("diffusion fit params dict", lambda m: _kelvara.DiffusionModel.fit(m["diffusion_request"], m["d"]),
     TypeError, "`params` must be a `DiffusionParams`, got dict: build it with `DiffusionParams({...})`", "params"),
    ("forest preset training", lambda m: _kelvara.ForestParams(_kelvara.ForestParams.preset("forest_flow")),
     TypeError, f"`training` must be a `Params`, got dict: {PARAMS_HINT}", "request"),
    ("forest n_t float", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], n_t=2.0)),
     TypeError, "`n_t` must be an integer, got float 2.0", "request"),
    # Sizes nothing could hold, refused by name before anything is allocated.
    ("k_fold rows", lambda m: _kelvara.k_fold(2**63, 3, 0),
     KelvaraError, "invalid parameter `n_rows`: 9223372036854775808 rows in 3 folds do not fit in memory", None),
    ("forward_chaining rows", lambda m: _kelvara.forward_chaining(2**63, 2, 0),
     KelvaraError, "invalid parameter `n_rows`: 9223372036854775808 rows in 2 splits do not fit in memory", None),
    ("forest n_t", lambda m: forest_fit(m, n_t=10**12),
     KelvaraError, Prefix("invalid parameter `n_t`: the model would hold 1000000000000 regressors of 2 rounds; "),
     None),
    ("forest duplicate_k", lambda m: forest_fit(m, duplicate_k=10**9),
     KelvaraError, "invalid parameter `duplicate_k`: a regressor would train on 60000000000 rows; training takes "
                   "fewer than 4294967296 rows", None),
    # The same rule as elsewhere.
    ("residualizer folds above rows", lambda m: diffusion_fit(m, residualizer=(301, m["params"], 2)),
     KelvaraError, "invalid parameter `residualizer.folds`: more folds than rows (301 folds, 300 rows)", None),
    ("exact inference rows", lambda m: _kelvara.BoulevardInference.fit(m["boulevard"], m["d_big"], None, None, None, 0),
     KelvaraError, "invalid parameter `landmarks`: None solves exactly, which factors at most 8192 rows, got 8193; "
                   "pass `landmarks` (a count of landmark rows) for the Nystrom approximation", None),
    # The core's own parameters, said as the caller's arguments.
    ("boulevard landmarks", lambda m: BOULEVARD.fit(m["boulevard"], m["d_big"], None, None, 10**6, 0),
     KelvaraError, LANDMARKS, None),
    ("ebm landmarks", lambda m: EBM.fit(m["ebm"], m["d_big"], None, None, 10**6, 0), KelvaraError, LANDMARKS, None),
    ("boulevard noise_variance", lambda m: BOULEVARD.fit(m["boulevard"], m["d_big"], None, 0.0, 10, 0),
     KelvaraError, f"invalid parameter `noise_variance`: {NO_NOISE}", None),
    ("ebm noise_variance", lambda m: EBM.fit(m["ebm"], m["d_big"], None, 0.0, 10, 0),
     KelvaraError, f"invalid parameter `noise_variance`: {NO_NOISE}", None),
    ("noise from holdout", lambda m: BOULEVARD.fit(m["flat_boulevard"], m["flat"], m["flat"], None, None, 0),
     KelvaraError, f"invalid parameter `holdout`: {NO_NOISE}", None),
    ("noise from training", lambda m: BOULEVARD.fit(m["flat_boulevard"], m["flat"], None, None, None, 0),
     KelvaraError, f"invalid parameter `train`: {NO_NOISE}", None),
    ("calibrated without holdout",
     lambda m: BOULEVARD.fit(m["boulevard"], m["d_big"], None, 1.0, 10, 0).calibrated_prediction_intervals(m["d"], 0.1),
     KelvaraError, "invalid parameter `holdout`: calibrated intervals need holdout rows: pass labelled `holdout` rows "
                   "to `fit`", None),
    ("iteration_range past the rounds", lambda m: m["booster"].predict(m["d"], "value", iteration_range=(0, 99)),
     _exceptions.IncompatibleModelError,
     "incompatible model for `iteration_range`: (0, 99) is out of range for a model with 3 iterations", None),
    ("gblinear iteration_range", lambda m: m["linear"].predict(m["d"], "value", (0, 0)),
     _exceptions.IncompatibleModelError,
     "incompatible model for `iteration_range`: gblinear models have no boosting iterations to select; pass None",
     None),
    ("uncertainty count", lambda m: m["booster"].predict_uncertainty(m["d"], 0),
     KelvaraError, "invalid parameter `count`: must be at least 1", None),
    ("virtual ensembles count 0", lambda m: m["booster"].predict_virtual_ensembles(m["d"], 0, False),
     KelvaraError, "invalid parameter `count`: must be at least 1", None),
    ("train outputs", lambda m: train_with(m, obj=lambda p: None, outputs=2**63),
     KelvaraError, "invalid parameter `outputs`: 9223372036854775808 outputs for 60 rows can never be held in memory "
                   "(at most 2^60 gradient pairs)", None),
    ("forest num_boost_round", lambda m: forest_fit(m, num_boost_round=10**12),
     KelvaraError, Prefix("invalid parameter `num_boost_round`: one regressor of 1000000000000 rounds holds at least "),
     None),
    # Rounds whose trees no memory could hold, even as one-leaf trees: refused
    # before the first round (nothing trains).
    ("train num_boost_round 2^40", lambda m: train_with(m, num_boost_round=2**40),
     KelvaraError, Prefix(ROUNDS), None),
    ("cv num_boost_round 2^40", lambda m: _kelvara.cv(m["params"], m["d"], 2**40, [([0, 1], [2])]),
     KelvaraError, Prefix(ROUNDS), None),
    ("online num_boost_round 2^40",
     lambda m: _kelvara.OnlineModel.train(m["params"], m["d"], 2**40, _kelvara.OnlineParams.exact()),
     KelvaraError, Prefix(ROUNDS), None),
    ("forest sample n_rows", lambda m: m["forest"].sample(2**63 - 1, 0),
     KelvaraError, "invalid parameter `n_rows`: 9223372036854775807 rows of 2 columns need more than 2^64 bytes",
     None),
    ("forest sample n_rows past memory", lambda m: m["forest"].sample(10**12, 0),
     KelvaraError, Prefix("invalid parameter `n_rows`: 1000000000000 rows of 2 columns need 8000000000000 bytes; "
                          "this process may take at most "), None),
    ("diffusion sample n_samples", lambda m: m["diffusion"].sample(m["dx"], 2**63 - 1, 0, 4),
     KelvaraError, "invalid parameter `n_samples`: 9223372036854775807 samples of 1 outputs for 60 rows need more "
                   "than 2^64 bytes", None),
    ("num_class", lambda m: _kelvara.train({"params": _kelvara.Params({"objective": "multi:softprob",
                                                                       "num_class": 2**40}),
                                            "dtrain": m["flat"], "num_boost_round": 2}),
     KelvaraError, Prefix("invalid parameter `num_class`: 1099511627776 outputs for 60 rows need 791648371998720 "
                          "bytes of gradient pairs and margins; this process may take at most "), None),
    # Arguments that are no mapping, and callables that are not.
    ("train None", lambda m: _kelvara.train(None), TypeError, "`request` must be a dict, got None", "request"),
    ("train list", lambda m: _kelvara.train([]), TypeError, "`request` must be a dict, got list", "request"),
    ("diffusion request list", lambda m: _kelvara.DiffusionParams([]),
     TypeError, "`request` must be a dict, got list", "request"),
    ("forest request str", lambda m: _kelvara.ForestParams("forest_flow"),
     TypeError, "`request` must be a dict, got str 'forest_flow'", "request"),
    ("dense info list", lambda m: _kelvara.DMatrix.dense(m["x"], float("nan"), []),
     TypeError, "`info` must be None or a dict, got list", "info"),
    ("with_info str", lambda m: m["d"].with_info("x"), TypeError, "`info` must be None or a dict, got str 'x'",
     "info"),
    # NumPy's arrays and scalars index by position: no mapping either.
    ("train array", lambda m: _kelvara.train(np.zeros(3)),
     TypeError, "`request` must be a dict, got float64 array of shape (3,)", "request"),
    ("forest request scalar", lambda m: _kelvara.ForestParams(np.int64(3)),
     TypeError, "`request` must be a dict, got int64 3", "request"),
    ("dense info array", lambda m: _kelvara.DMatrix.dense(m["x"], float("nan"), np.ones(60, np.float32)),
     TypeError, "`info` must be None or a dict, got float32 array of shape (60,)", "info"),
    ("csr info array", lambda m: _kelvara.DMatrix.csr((i64(0, 1), i64(0), np.ones(1, np.float32)), 2, i64(1)),
     TypeError, "`info` must be None or a dict, got int64 array of shape (1,)", "info"),
    ("with_info scalar", lambda m: m["d"].with_info(np.float32(1)),
     TypeError, "`info` must be None or a dict, got float32 1.0", "info"),
    ("obj not callable", lambda m: train_with(m, obj=3), TypeError, "`obj` must be callable, got int 3", "request"),
    ("on_round not callable", lambda m: train_with(m, on_round=3),
     TypeError, "`on_round` must be callable, got int 3", "request"),
    ("metric not callable", lambda m: train_with(m, custom_metric={"function": 3, "name": "m", "maximize": False}),
     TypeError, "`custom_metric.function` must be callable, got int 3", "request"),
    ("metric returning str", lambda m: train_with(m, evals=[(m["d"], "train")],
                                                  custom_metric={"function": lambda p, l, w: "x", "name": "m",
                                                                 "maximize": False}),
     TypeError, "the result of `custom_metric` must be a float, got str 'x'", None),
    ("metric returning array", lambda m: train_with(m, evals=[(m["d"], "train")],
                                                    custom_metric={"function": lambda p, l, w: np.array([0.5]),
                                                                   "name": "m", "maximize": False}),
     TypeError, "the result of `custom_metric` must be a float, got float64 array of shape (1,)", None),
    ("online mode not OnlineParams", lambda m: _kelvara.OnlineModel.train(m["params"], m["d"], 2, 3),
     TypeError, "`mode` must be an `OnlineParams`, got int 3", "mode"),
    # NumPy's arrays where a count or a sequence belongs: refused in the words a float gets.
    ("count 0-d float array", lambda m: _kelvara.k_fold(np.array(0.5, np.float32), 3, 0),
     TypeError, "`n_rows` must be an integer, got float32 array of shape ()", "n_rows"),
    ("count int array", lambda m: m["booster"].slice(0, np.arange(2), 1),
     TypeError, "`end` must be an integer, got int64 array of shape (2,)", "end"),
    ("evals 0-d array", lambda m: train_with(m, evals=np.array(1.0)),
     TypeError, "`evals` must be a list of `(DMatrix, name)` tuples, got float64 array of shape ()", "request"),
    ("group 0-d array", lambda m: dense(m["x"], group=np.array(60)),
     TypeError, "`group` must be a sequence of integers, got int64 array of shape ()", "info"),
    ("update on_round", lambda m: _kelvara.OnlineModel.train(m["params"], m["d"], 2, _kelvara.OnlineParams.exact())
     .update(None, i64(), True), TypeError, "`on_round` must be callable, got bool True", "on_round"),
    # Refusals named by the argument that was given.
    ("slice end past the rounds", lambda m: m["booster"].slice(0, 2**63, 1),
     _exceptions.IncompatibleModelError,
     "incompatible model for `end`: 9223372036854775808 is out of range for a model with 3 iterations", None),
    ("ebm with evals", lambda m: _kelvara.train({"params": _kelvara.Params({"booster": "ebm"}), "dtrain": m["d"],
                                                 "num_boost_round": 2, "evals": [(m["d"], "d")]}),
     KelvaraError, "invalid parameter `evals`: `booster = ebm`: eval sets and early stopping are not supported; "
                   "evaluate the trained model", None),
    ("csr column past any id", lambda m: _kelvara.DMatrix.csr((i64(0, 1), i64(2**40), np.ones(1, np.float32)), 3, None),
     _exceptions.InvalidDataError, "invalid csr indices: column 1099511627776 is not below `n_cols` (3)", None),
    ("diffusion n_repeats", lambda m: diffusion_fit(m, n_repeats=2**40),
     KelvaraError, Prefix("invalid parameter `n_repeats`: 1099511627776 repeats of "), None),
    # A generator's method is JSON text: a bare word is shown the JSON to write.
    ("forest method flow", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], method="flow")),
     KelvaraError, "`method` must be the method's JSON text, got 'flow': write '\"flow\"'", None),
    ("forest method diffusion", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], method="diffusion")),
     KelvaraError, "`method` must be the method's JSON text, got 'diffusion': write "
                   f"'{preset_method('ForestParams', 'forest_diffusion')}'", None),
    ("diffusion method score", lambda m: _kelvara.DiffusionParams(with_key(m["diffusion_request"], method="score")),
     KelvaraError, f"`method` must be the method's JSON text, got 'score': write "
                   f"'{preset_method('DiffusionParams', 'treeffuser')}'", None),
    ("forest method unknown word", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], method="vp")),
     KelvaraError, "`method` must be the method's JSON text, got 'vp': write '\"flow\"' or "
                   f"'{preset_method('ForestParams', 'forest_diffusion')}'", None),
    ("forest method misspelt", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], method=" flw ")),
     KelvaraError, "`method` must be the method's JSON text, got 'flw': write '\"flow\"'", None),
    ("forest method empty", lambda m: _kelvara.ForestParams(with_key(m["forest_request"], method="")),
     KelvaraError, "`method` must be the method's JSON text, got '': write '\"flow\"' or "
                   f"'{preset_method('ForestParams', 'forest_diffusion')}'", None),
]


@pytest.mark.parametrize("call,error,message,note", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusals_name_what_the_caller_wrote(models, call, error, message, note):
    with pytest.raises(error) as info:
        call(models)
    assert type(info.value) is error
    if isinstance(message, Prefix):
        assert str(info.value).startswith(message), str(info.value)
    else:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    assert info.value.__cause__ is None


@pytest.mark.parametrize("key,value,message", [
    ("max_depth", -1, "invalid parameter `max_depth`: must be a non-negative integer below 2^64, got -1"),
    ("max_depth", 2.0, "invalid parameter `max_depth`: must be a non-negative integer below 2^64, got 2.0"),
    ("max_depth", 2**64, "invalid parameter `max_depth`: must be a non-negative integer below 2^64, got "
                         "18446744073709551616"),
    ("interaction_constraints", [[0, 2**32]], f"invalid parameter `interaction_constraints`: must be a non-negative "
                                              f"integer below 2^32, got {2**32}"),
])
def test_params_counts_out_of_range_name_the_key(key, value, message):
    with pytest.raises(KelvaraError) as info:
        _kelvara.Params({key: value})
    assert str(info.value) == message
