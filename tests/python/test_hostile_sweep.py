"""Every public callable of the module, called with hostile values for each
argument in turn (and for each key or item of a request, a tuple or a list
it takes): every call ends at once, accepted or refused with one of the
module's exceptions or TypeError, ValueError or KeyError, in words the caller
can read: none of the core's type words, none of NumPy's or the JSON
library's own texts, and, where the refusal names an argument, one the call
takes. A damaged model file may get the readers' texts (they describe the
file), but never a JSON library's exception id."""

import faulthandler
import math
import pathlib
import re

import numpy as np
import pytest

from kelvara import _exceptions, _kelvara
from booster_fixtures import dense

K = _kelvara
ALLOWED = (_exceptions.KelvaraError, TypeError, ValueError, KeyError)
# A hang is a failure too: the interpreter is stopped with every thread's
# stack after this long on one entry of the table.
HANG_SECONDS = 120

# Words from inside the code or another library, never shown to a caller.
FORBIDDEN = [
    (re.compile(r"\b(usize|isize|[uif](8|16|32|64)|f32|f64)\b"), "a storage type"),
    (re.compile(r"\bnull\b"), "null"),
    (re.compile(r"::"), "a C++ path"),
    (re.compile(r"\b(struct|variant|enum)\b"), "a type word"),
    (re.compile(r"(?<![.\w])[\w-]+\.\.(?![.])[\w-]+"), "a range written a..b"),
    (re.compile(r"only integer scalar arrays|iteration over a 0-d array|only 0-dimensional arrays|"
                r"only length-1 arrays|could not convert string to float|setting an array element"),
     "NumPy's own text"),
    (re.compile(r"\[json\.exception"), "a JSON library id"),
    (re.compile(r"object is not callable|object is not iterable|object is not subscriptable|"
                r"object cannot be interpreted"), "the interpreter's own text"),
]
# What a damaged model file may be told: the readers' texts describe the file.
FILE_FORBIDDEN = [(re.compile(r"\[json\.exception"), "a JSON library id")]

# The subject of a refusal: the argument or field it names.
SUBJECTS = [
    re.compile(r"^invalid parameter `([^`]+)`"),
    re.compile(r"^`([^`]+)` must\b"),
    re.compile(r"^incompatible model for `([^`]+)`"),
    re.compile(r"^out of memory for `([^`]+)`"),
    re.compile(r"^parameter `([^`]+)`"),
]
# Every training key, read from the one table that declares them.
KEY_LIST = pathlib.Path(__file__).parents[2] / "src" / "config" / "key_list.hpp"
PARAMS_KEYS = set(re.findall(r"^\s*X\((\w+),", KEY_LIST.read_text(), re.MULTILINE)) | set(K.Params({}).to_dict())


def root(name):
    return re.split(r"[.\[]", name, maxsplit=1)[0]


# --- the hostile values ---

def noncontiguous(a):
    """The same values, in a view that is not C-contiguous."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],) if a.ndim else (2,), dtype=a.dtype)
    if a.ndim == 0:
        return wide[::2]
    wide[..., ::2] = a
    return wide[..., ::2]


GENERIC = [
    ("None", None), ("True", True), ("str", "x"), ("bytes", b"x"), ("nested dict", {"a": {"b": [1]}}),
    ("list", [1.0, 2.0]), ("float64 array", np.zeros(3)), ("int64 array", np.arange(3)),
    ("2-d array", np.zeros((2, 2), np.float32)), ("0-d float array", np.array(0.5, np.float32)),
    ("0-d int array", np.array(3, np.int64)), ("NaN", math.nan), ("inf", math.inf), ("-inf", -math.inf),
    ("-1", -1), ("-0.5", -0.5), ("2^40", 2**40), ("2^63", 2**63), ("2^64", 2**64), ("numpy int", np.int64(-2)),
    ("empty array", np.empty(0, np.float32)), ("float16 array", np.zeros(3, np.float16)),
    ("object array", np.array([1, "x", None], object)), ("non-contiguous", noncontiguous(np.ones((2, 2), np.float32))),
    ("tuple", (1, 2)), ("callable", len), ("numpy float", np.float32(0.5)), ("numpy bool", np.bool_(True)),
]

# Method texts a caller might write, each wrong in its own way.
METHOD_TEXTS = [
    '', '   ', 'flow', '"score"', '"diffusion"', '{}', '[]', 'null', 'true', '1', '"flow" x', '{"score": 1}',
    '{"score": {}}', '{"flow": 1}', '{"diffusion": [0.1]}', '{"diffusion": {"beta_min": "x"}}',
    '{"diffusion": {"beta_min": 1e999, "beta_max": 8}}', '{"diffusion": {"beta_min": -1, "beta_max": 8}}',
    '{"flow_matching": {"path": "linear", "time_sampling": "uniform", "solver": "heun", "solver": "euler"}}',
    '{"score": {"sde": "variance_exploding"}}', '[' * 1000,
]


def damaged(data):
    """A model file cut, flipped and edited in ways a disk or a hand might."""
    out = [(f"cut at {n}", data[:n]) for n in range(0, len(data), max(1, len(data) // 12))]
    out += [(f"byte {n} flipped", data[:n] + bytes([data[n] ^ 0xFF]) + data[n + 1:])
            for n in range(0, len(data), max(1, len(data) // 12))]
    if data[:1] in (b"{", b" "):
        numbers = list(re.finditer(rb"-?\d+(\.\d+)?([eE][-+]?\d+)?", data))[:6]
        for m in numbers:
            for bad in (b"1e999", b'"x"', b"null", b"-1", b"[]", b"{}", b"4294967296"):
                out.append((f"{bad!r} at {m.start()}", data[:m.start()] + bad + data[m.end():]))
        keys = list(re.finditer(rb'"(\w+)":', data))[:8]
        out += [(f"key {m.group(1)!r} renamed", data[:m.start()] + b'"zz' + data[m.start() + 1:]) for m in keys]
    return out


def derived(valid):
    """Hostile values made from the valid one: its array in other forms, its
    bytes cut short or damaged."""
    out = []
    if isinstance(valid, np.ndarray) and valid.ndim > 0:
        out += [("as list", valid.tolist()), ("as float16", valid.astype(np.float16)),
                ("as object", valid.astype(object)), ("non-contiguous copy", noncontiguous(valid)),
                ("no rows", valid[:0]), ("as float64", valid.astype(np.float64))]
        if valid.dtype.kind == "f":
            bad = valid.copy()
            bad.flat[0] = np.inf
            out.append(("with inf", bad))
    if isinstance(valid, bytes) and valid:
        out += damaged(valid)
    if isinstance(valid, dict):
        out.append(("unknown key", {**valid, "no_such_key": 1}))
    if isinstance(valid, str) and valid[:1] in ('"', "{"):
        out += [(f"method {text[:30]!r}", text) for text in METHOD_TEXTS]
    return out


def positions(valid, path, depth=0):
    """(path, the value there, replace) for the value itself and, inside a
    request, a tuple or a list, for each key or item in turn."""
    yield path, valid, lambda v: v
    if depth >= 3:
        return
    if isinstance(valid, dict):
        for key, item in valid.items():
            for sub, here, put in positions(item, f"{path}.{key}", depth + 1):
                yield sub, here, (lambda k, p: lambda v: {**valid, k: p(v)})(key, put)
    elif isinstance(valid, tuple):
        for i, item in enumerate(valid):
            for sub, here, put in positions(item, f"{path}[{i}]", depth + 1):
                yield sub, here, (lambda i, p: lambda v: valid[:i] + (p(v),) + valid[i + 1:])(i, put)
    elif isinstance(valid, list) and valid:
        for sub, here, put in positions(valid[0], f"{path}[0]", depth + 1):
            yield sub, here, (lambda p: lambda v: [p(v)] + valid[1:])(put)


# --- the objects every call is made on ---

def objects():
    """The small models and data every call is made on."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(80, 3)).astype(np.float32)
    y = (x[:, 0] - x[:, 1]).astype(np.float32)
    d, dx = dense(x, label=y), dense(x)
    with_nan = x.copy()
    with_nan[::5, 1] = np.nan

    def train(params, rounds=3, data=d):
        return K.train({"params": K.Params(params), "dtrain": data, "num_boost_round": rounds})[0]

    booster = train({"max_depth": 2})
    lower = train({"objective": "reg:quantileerror", "quantile_alpha": 0.1, "max_depth": 2})
    upper = train({"objective": "reg:quantileerror", "quantile_alpha": 0.9, "max_depth": 2})
    band = train({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9], "max_depth": 2})
    dist = train({"objective": "dist:normal", "max_depth": 2}, rounds=4)
    boulevard = train({"booster": "boulevard", "max_depth": 2})
    ebm = train({"booster": "ebm", "ebm_boulevard": True, "max_depth": 2}, rounds=2)
    diffusion_request = K.DiffusionParams.preset("treeffuser")
    diffusion_request.update(training=K.Params({"max_depth": 2, "nthread": 1}), num_boost_round=2, n_repeats=2,
                             n_steps=2, early_stopping=(2, 0.5), residualizer=(2, K.Params({"max_depth": 2}), 2))
    forest_request = K.ForestParams.preset("forest_diffusion")
    forest_request.update(training=K.Params({"max_depth": 2, "nthread": 1}), n_t=2, duplicate_k=2,
                          num_boost_round=2, column_kinds=["continuous", "continuous", "continuous"])
    forest = K.ForestModel.fit(K.ForestParams(forest_request), dx)
    labelled_forest = K.ForestModel.fit(K.ForestParams(forest_request), dense(x, label=(y > 0).astype(np.float32)))
    diffusion = K.DiffusionModel.fit(K.DiffusionParams(diffusion_request), d)
    intercept, shapes = K.shape_functions(ebm)
    return dict(
        x=x, y=y, d=d, dx=dx, d_nan=dense(with_nan), params=K.Params({"max_depth": 2}), booster=booster,
        lower=lower, upper=upper, band=band, dist=dist, distributions=dist.predict_distribution(d),
        boulevard=boulevard, ebm=ebm, shape=shapes[0],
        boulevard_inference=K.BoulevardInference.fit(boulevard, d, d, None, None, 0),
        ebm_inference=K.EbmInference.fit(ebm, d, None, None, None, 0),
        split=K.SplitConformal.calibrate(booster, d, 0.2),
        quantile=K.ConformalizedQuantile.calibrate((lower, upper), d, 0.2),
        online=K.OnlineModel.train(K.Params({"max_depth": 2}), d, 2, K.OnlineParams.exact()),
        approximate=K.OnlineModel.train(K.Params({"max_depth": 2}), d, 2, K.OnlineParams.approximate(0.1)),
        linear=train({"booster": "gblinear"}),
        diffusion_request=diffusion_request, diffusion=diffusion, forest_request=forest_request, forest=forest,
        labelled_forest=labelled_forest, samples=diffusion.sample(d, 3, 0),
        saved={fmt: booster.save(fmt) for fmt in ("binary", "json", "xgboost-json", "xgboost-ubjson")},
        diffusion_bytes=diffusion.encode("json"), forest_bytes=forest.encode("binary"))


@pytest.fixture(scope="module")
def o():
    return objects()


def i64(*v):
    return np.array(v, dtype=np.int64)


def metric(predictions, labels, weights):
    return 0.5


# name, the call's function of the objects, its valid arguments by name, and
# the arguments whose value is a model file's bytes.
TABLE = [
    ("train", lambda o: K.train, lambda o: dict(request=dict(
        params=o["params"], dtrain=o["d"], num_boost_round=2, evals=[(o["d"], "train")], early_stopping_rounds=2,
        init_model=o["booster"], custom_metric=dict(function=metric, name="m", maximize=False)))),
    ("train with obj", lambda o: K.train, lambda o: dict(request=dict(
        params=o["params"], dtrain=o["d"], num_boost_round=2,
        obj=lambda p: (np.zeros(p.size, np.float32), np.ones(p.size, np.float32)), outputs=1,
        on_round=lambda i, s: False))),
    ("cv", lambda o: K.cv, lambda o: dict(params=o["params"], data=o["d"], num_boost_round=2,
                                          folds=[(i64(*range(40)), i64(*range(40, 80)))], early_stopping_rounds=1)),
    ("k_fold", lambda o: K.k_fold, lambda o: dict(n_rows=10, nfold=3, seed=0)),
    ("forward_chaining", lambda o: K.forward_chaining, lambda o: dict(n_rows=10, n_splits=3, gap=0)),
    ("purged_forward", lambda o: K.purged_forward, lambda o: dict(
        decision_at=i64(*range(20)), label_end=i64(*range(1, 21)), validation_fraction=0.2, blocks=2,
        min_train=2)),
    ("Params", lambda o: K.Params,
     lambda o: dict(params={"max_depth": 2, "eta": 0.3, "objective": "reg:squarederror"})),
    ("Params.to_dict", lambda o: o["params"].to_dict, lambda o: {}),
    ("DMatrix.dense", lambda o: K.DMatrix.dense, lambda o: dict(data=o["x"], missing=math.nan, info=dict(
        label=o["y"], weight=np.ones(80, np.float32), base_margin=np.zeros(80, np.float32),
        feature_weights=np.ones(3, np.float32), categorical=[]))),
    ("DMatrix.dense ranking", lambda o: K.DMatrix.dense, lambda o: dict(data=o["x"], missing=math.nan, info=dict(
        label=o["y"], group=[40, 40], label_bounds=(o["y"], o["y"] + 1)))),
    ("DMatrix.csr", lambda o: K.DMatrix.csr, lambda o: dict(
        csr=(i64(0, 1, 3), i64(0, 1, 2), np.ones(3, np.float32)), n_cols=3, info=dict(label=np.ones(2, np.float32)))),
    ("DMatrix.select_rows", lambda o: o["d"].select_rows, lambda o: dict(rows=i64(0, 2, 4))),
    ("DMatrix.with_info", lambda o: o["d"].with_info, lambda o: dict(info=dict(label=o["y"]))),
    ("Booster.load", lambda o: K.Booster.load, lambda o: dict(data=o["saved"]["json"], format="json")),
    ("Booster.load auto", lambda o: K.Booster.load, lambda o: dict(data=o["saved"]["binary"], format="auto")),
    ("Booster.load xgboost", lambda o: K.Booster.load, lambda o: dict(data=o["saved"]["xgboost-json"],
                                                                      format="xgboost-json")),
    ("Booster.load ubjson", lambda o: K.Booster.load, lambda o: dict(data=o["saved"]["xgboost-ubjson"],
                                                                     format="xgboost-ubjson")),
    ("Booster.save", lambda o: o["booster"].save, lambda o: dict(format="json")),
    ("Booster.predict", lambda o: o["booster"].predict, lambda o: dict(data=o["d"], kind="value",
                                                                       iteration_range=(0, 2))),
    ("Booster.predict contribs", lambda o: o["booster"].predict, lambda o: dict(data=o["d"], kind="contribs")),
    ("Booster.predict gblinear", lambda o: o["linear"].predict, lambda o: dict(data=o["d"], kind="value",
                                                                               iteration_range=None)),
    ("Booster.predict boulevard", lambda o: o["boulevard"].predict, lambda o: dict(data=o["d"], kind="contribs")),
    ("Booster.predict_leaf", lambda o: o["booster"].predict_leaf, lambda o: dict(data=o["d"], iteration_range=(0, 2))),
    ("Booster.predict_distribution", lambda o: o["dist"].predict_distribution,
     lambda o: dict(data=o["d"], iteration_range=(0, 2))),
    ("Booster.predict_uncertainty", lambda o: o["dist"].predict_uncertainty, lambda o: dict(data=o["d"], count=2)),
    ("Booster.predict_virtual_ensembles", lambda o: o["booster"].predict_virtual_ensembles,
     lambda o: dict(data=o["d"], count=1, output_margin=False)),
    ("Booster.feature_importance", lambda o: o["booster"].feature_importance, lambda o: dict(importance_type="gain")),
    ("Booster.slice", lambda o: o["booster"].slice, lambda o: dict(begin=0, end=2, step=1)),
    ("Distributions.mean", lambda o: o["distributions"].mean, lambda o: {}),
    ("Distributions.quantile", lambda o: o["distributions"].quantile, lambda o: dict(q=0.5)),
    ("Distributions.interval", lambda o: o["distributions"].interval, lambda o: dict(coverage=0.9)),
    ("Distributions.cdf", lambda o: o["distributions"].cdf, lambda o: dict(y=o["y"])),
    ("Distributions.log_prob", lambda o: o["distributions"].log_prob, lambda o: dict(y=o["y"])),
    ("Distributions.crps", lambda o: o["distributions"].crps, lambda o: dict(y=o["y"])),
    ("SplitConformal.calibrate", lambda o: K.SplitConformal.calibrate,
     lambda o: dict(booster=o["booster"], calibration=o["d"], alpha=0.2)),
    ("SplitConformal.predict_interval", lambda o: o["split"].predict_interval, lambda o: dict(data=o["d"])),
    ("ConformalizedQuantile.calibrate", lambda o: K.ConformalizedQuantile.calibrate,
     lambda o: dict(models=(o["lower"], o["upper"]), calibration=o["d"], alpha=0.2)),
    ("ConformalizedQuantile.calibrate_outputs", lambda o: K.ConformalizedQuantile.calibrate_outputs,
     lambda o: dict(booster=o["band"], outputs=(0, 1), calibration=o["d"], alpha=0.2)),
    ("ConformalizedQuantile.calibrate_distribution", lambda o: K.ConformalizedQuantile.calibrate_distribution,
     lambda o: dict(booster=o["dist"], calibration=o["d"], alpha=0.2)),
    ("ConformalizedQuantile.predict_interval", lambda o: o["quantile"].predict_interval, lambda o: dict(data=o["d"])),
    ("OnlineParams.approximate", lambda o: K.OnlineParams.approximate, lambda o: dict(tolerance=0.1)),
    ("OnlineParams.exact", lambda o: K.OnlineParams.exact, lambda o: {}),
    ("OnlineModel.train", lambda o: K.OnlineModel.train,
     lambda o: dict(params=o["params"], dtrain=o["d"], num_boost_round=2, mode=K.OnlineParams.exact())),
    ("OnlineModel.from_model", lambda o: K.OnlineModel.from_model,
     lambda o: dict(booster=o["booster"], params=o["params"], dtrain=o["d"], mode=K.OnlineParams.exact())),
    ("OnlineModel.update", lambda o: o["online"].update,
     lambda o: dict(additions=None, deletions=np.empty(0, np.int64), on_round=lambda i, s: False)),
    ("OnlineModel.update approximate", lambda o: o["approximate"].update,
     lambda o: dict(additions=o["d"].select_rows(i64(0, 1)), deletions=i64(2), on_round=None)),
    ("BoulevardInference.fit", lambda o: K.BoulevardInference.fit, lambda o: dict(
        booster=o["boulevard"], train=o["d"], holdout=o["d"], noise_variance=None, landmarks=10, seed=0)),
    ("BoulevardInference.standard_errors", lambda o: o["boulevard_inference"].standard_errors,
     lambda o: dict(data=o["d"])),
    *[(f"BoulevardInference.{m}", (lambda m: lambda o: getattr(o["boulevard_inference"], m))(m),
       lambda o: dict(data=o["d"], alpha=0.1))
      for m in ("confidence_intervals", "prediction_intervals", "reproduction_intervals",
                "calibrated_prediction_intervals")],
    ("honest_refit", lambda o: K.honest_refit, lambda o: dict(booster=o["boulevard"], values=o["d"])),
    ("honest_refit ebm", lambda o: K.honest_refit, lambda o: dict(booster=o["ebm"], values=o["d"])),
    ("EbmInference.fit", lambda o: K.EbmInference.fit, lambda o: dict(
        booster=o["ebm"], train=o["d"], holdout=None, noise_variance=1.0, landmarks=None, seed=0)),
    ("EbmInference.standard_errors", lambda o: o["ebm_inference"].standard_errors, lambda o: dict(data=o["d"])),
    ("EbmInference.confidence_intervals", lambda o: o["ebm_inference"].confidence_intervals,
     lambda o: dict(data=o["d"], alpha=0.1)),
    ("EbmInference.prediction_intervals", lambda o: o["ebm_inference"].prediction_intervals,
     lambda o: dict(data=o["d"], alpha=0.1)),
    ("EbmInference.term_bands", lambda o: o["ebm_inference"].term_bands, lambda o: dict(term=0, alpha=0.1)),
    ("EbmInference.term_standard_errors", lambda o: o["ebm_inference"].term_standard_errors,
     lambda o: dict(term=0, data=o["d"])),
    ("shape_functions", lambda o: K.shape_functions, lambda o: dict(booster=o["ebm"])),
    ("TermShape.value", lambda o: o["shape"].value, lambda o: dict(x=[0.5])),
    ("TermShape.cell", lambda o: o["shape"].cell, lambda o: dict(x=[0.5])),
    ("DiffusionParams", lambda o: K.DiffusionParams, lambda o: dict(request=o["diffusion_request"])),
    ("DiffusionParams.preset", lambda o: K.DiffusionParams.preset, lambda o: dict(name="treeffuser")),
    ("DiffusionModel.fit", lambda o: K.DiffusionModel.fit,
     lambda o: dict(params=K.DiffusionParams(o["diffusion_request"]), data=o["d"])),
    ("DiffusionModel.sample", lambda o: o["diffusion"].sample, lambda o: dict(data=o["d"], n_samples=2, seed=0,
                                                                             n_steps=2)),
    ("DiffusionModel.decode", lambda o: K.DiffusionModel.decode, lambda o: dict(data=o["diffusion_bytes"],
                                                                               format="json")),
    ("DiffusionModel.encode", lambda o: o["diffusion"].encode, lambda o: dict(format="binary")),
    ("samples_mean", lambda o: K.samples_mean, lambda o: dict(samples=o["samples"])),
    ("samples_quantiles", lambda o: K.samples_quantiles, lambda o: dict(samples=o["samples"], levels=[0.1, 0.9])),
    ("samples_crps", lambda o: K.samples_crps, lambda o: dict(samples=o["samples"], labels=o["y"])),
    ("ForestParams", lambda o: K.ForestParams, lambda o: dict(request=o["forest_request"])),
    ("ForestParams.preset", lambda o: K.ForestParams.preset, lambda o: dict(name="forest_flow")),
    ("ForestModel.fit", lambda o: K.ForestModel.fit,
     lambda o: dict(params=K.ForestParams(o["forest_request"]), data=o["dx"])),
    ("ForestModel.sample", lambda o: o["labelled_forest"].sample, lambda o: dict(n_rows=3, seed=0)),
    ("ForestModel.sample_for_labels", lambda o: o["labelled_forest"].sample_for_labels,
     lambda o: dict(labels=np.array([1, 0], np.float32), seed=0)),
    ("ForestModel.impute", lambda o: o["forest"].impute, lambda o: dict(data=o["d_nan"], n_imputations=2,
                                                                       repaint=(2, 0.5), seed=0)),
    ("ForestModel.decode", lambda o: K.ForestModel.decode, lambda o: dict(data=o["forest_bytes"], format="auto")),
    ("ForestModel.encode", lambda o: o["forest"].encode, lambda o: dict(format="json")),
]

# The arguments holding a model file's bytes.
FILE_ARGUMENTS = {"Booster.load", "Booster.load auto", "Booster.load xgboost", "Booster.load ubjson",
                  "DiffusionModel.decode", "ForestModel.decode"}


def check_refusal(name, path, exc, taken, given=None):
    """What is wrong with the refusal `exc` of the value `given` at `path`, or
    None. Text the caller wrote (a JSON text, say) may be quoted back."""
    if not isinstance(exc, ALLOWED):
        return f"{type(exc).__name__}: {exc}"
    text = str(exc)
    if isinstance(given, str) and len(given.strip()) >= 4:
        text = text.replace(given, "").replace(given.strip(), "")
    notes = getattr(exc, "__notes__", [])
    rules = FILE_FORBIDDEN if name in FILE_ARGUMENTS and path.startswith("data") else FORBIDDEN
    for rule, what in rules:
        if rule.search(text) or any(rule.search(n) for n in notes):
            return f"{what} in {type(exc).__name__}: {text}"
    subjects = [m.group(1) for s in SUBJECTS for m in [s.search(text)] if m]
    subjects += [m.group(1) for n in notes for m in [re.search(r"while processing '([^']+)'", n)] if m]
    for subject in subjects:
        if root(subject) not in taken:
            return f"names `{subject}`, which the call does not take: {type(exc).__name__}: {text}"
    return None


def names_taken(args, depth=0):
    """Every argument and request key the call takes, and every training key
    where it takes training parameters."""
    taken = set()
    for key, value in args.items():
        taken.add(key)
        if isinstance(value, dict) and depth < 2:
            taken |= names_taken(value, depth + 1)
        items = value if isinstance(value, tuple) else (value,)
        if any(isinstance(item, K.Params) for item in items):
            taken |= PARAMS_KEYS
    return taken


@pytest.mark.parametrize("name,function,valid", TABLE, ids=[row[0] for row in TABLE])
def test_hostile_values_are_refused_in_the_callers_words(o, name, function, valid):
    args = valid(o)
    # The method called is named where the model it was called on is at fault.
    method = name.split()[0].split(".")[-1]
    taken = names_taken(args) | {method}
    call = function(o)
    faults = []
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    # Every file of another format or kind, where a model file belongs.
    files = [(f"{fmt} file", data) for fmt, data in o["saved"].items()]
    files += [("diffusion file", o["diffusion_bytes"]), ("forest file", o["forest_bytes"])]
    try:
        for argument, value in args.items():
            for path, here, put in positions(value, argument):
                others = files if name in FILE_ARGUMENTS and path == "data" else []
                for label, hostile in GENERIC + derived(here) + others:
                    try:
                        call(**{**args, argument: put(hostile)})
                    except BaseException as exc:  # noqa: BLE001 - every kind is judged
                        if isinstance(exc, KeyboardInterrupt):
                            raise
                        # A key of the hostile mapping is the caller's own word.
                        own = set(hostile) if isinstance(hostile, dict) else set()
                        fault = check_refusal(name, path, exc, taken | own, hostile)
                        if fault:
                            faults.append(f"{path} = {label}: {fault}")
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert not faults, "\n".join(faults)


PARAMS_VALUES = [v for v in GENERIC if v[0] not in ("callable",)]


@pytest.mark.parametrize("key", sorted(PARAMS_KEYS | {"updater", "feature_selector", "lambdarank_pair_method",
                                                      "max_cat_to_onehot", "max_cat_threshold"}))
def test_every_params_key_refuses_in_the_callers_words(key):
    faults = []
    for label, hostile in PARAMS_VALUES:
        try:
            K.Params({key: hostile})
        except BaseException as exc:  # noqa: BLE001
            fault = check_refusal("Params", key, exc, PARAMS_KEYS | {"params", key})
            if fault:
                faults.append(f"{label}: {fault}")
    assert not faults, "\n".join(faults)


def public_docstrings():
    for name in dir(K):
        if name.startswith("_"):
            continue
        value = getattr(K, name)
        yield name, value.__doc__ or ""
        if isinstance(value, type):
            for member in vars(value):
                if not member.startswith("_"):
                    yield f"{name}.{member}", getattr(value, member).__doc__ or ""


def test_docstrings_speak_python():
    faults = [f"{name}: {what}" for name, doc in public_docstrings() for rule, what in FORBIDDEN + [
        (re.compile(r"\[`\w+`\]"), "a link into the code")] if rule.search(doc)]
    assert not faults, "\n".join(faults)
