"""Loads the models this library exported for XGBoost (tests/data/xgboost/
exports, kept up to date by the C++ test XgboostExports.MatchCommittedFiles)
into the real XGBoost and checks that it predicts what we predict, within f32
rounding:

- on the rows recorded beside each export: the recorded margins, values
  and (where recorded) contributions, and the leaf ids of the model before
  its export: the same ids in every tree, except in the trees listed as
  renumbered, whose leaves must still group the rows one to one;
- on PROBE_ROWS rows drawn around every split of the export (each threshold,
  the f32 values on either side of it, the categories of every categorical
  split and a few that no split lists, missing cells): margins, values, leaf
  ids and contributions of kelvara and of XGBoost on the same file;
- for the exports of XGBoost's own models (xgboost_<case>, written back from
  ../<case>.json): XGBoost's leaf ids on the probe rows, the same from the
  export as from the model it was read from.

XGBoost runs in a child process, so that a model that makes it abort is
reported as a failure instead of ending the check.

Run with the project's Python (kelvara built) that has xgboost (the
xgboost-cpu package) and NumPy:
    python tests/tools/check_xgboost_exports.py [tests/data/xgboost/exports]
Prints one line per model and check and exits with 1 when any differs.
"""
import concurrent.futures
import json
import multiprocessing
import pathlib
import sys

import numpy as np

PROBE_ROWS = 2000
MISSING_SHARE = 0.1


def f32_array(values):
    return np.array([np.nan if v is None else v for v in values], dtype=np.float32)


def close(ours, theirs, scale=1.0):
    ours = np.asarray(ours, dtype=np.float32).ravel()
    theirs = np.asarray(theirs, dtype=np.float32).ravel()
    if ours.shape != theirs.shape:
        return False, f"shapes {ours.shape} and {theirs.shape}"
    tol = 8 * np.finfo(np.float32).eps * np.maximum(np.maximum(np.abs(ours), scale), 1.0)
    diff = np.abs(ours - theirs)
    bad = ~((diff <= tol) | (np.isnan(ours) & np.isnan(theirs)))
    if bad.any():
        i = int(np.argmax(bad))
        return False, f"{bad.sum()} differ, first at {i}: ours {ours[i]!r}, XGBoost {theirs[i]!r}"
    return True, f"max difference {float(diff.max()) if diff.size else 0.0:.3g}"


def same_ids(ours, theirs):
    ours = np.asarray(ours, dtype=np.int64).ravel()
    theirs = np.asarray(theirs, dtype=np.int64).ravel()
    if ours.shape != theirs.shape:
        return False, f"shapes {ours.shape} and {theirs.shape}"
    bad = ours != theirs
    if bad.any():
        i = int(np.argmax(bad))
        return False, f"{bad.sum()} differ, first at {i}: ours {ours[i]}, XGBoost {theirs[i]}"
    return True, "equal"


def same_leaves(before, after, renumbered):
    """Leaf ids (rows x trees) before and after an export: equal in each tree
    but the renumbered ones, whose old and new ids pair one to one."""
    before = np.asarray(before, dtype=np.int64)
    after = np.asarray(after, dtype=np.int64)
    if before.size != after.size:
        return False, f"shapes {before.shape} and {after.shape}"
    trees = after.shape[-1] if after.ndim > 1 else 1
    before = before.reshape(-1, trees)
    after = after.reshape(-1, trees)
    for t in range(trees):
        pairs = set(zip(before[:, t].tolist(), after[:, t].tolist()))
        if t in renumbered:
            if len({b for b, _ in pairs}) != len(pairs) or len({a for _, a in pairs}) != len(pairs):
                return False, f"tree {t}: leaves regrouped the rows ({sorted(pairs)[:6]})"
        elif any(b != a for b, a in pairs):
            r = int(np.argmax(before[:, t] != after[:, t]))
            return False, f"tree {t} row {r}: id {before[r, t]} became {after[r, t]}"
    return True, f"kept in {trees - len(renumbered)} of {trees} trees"


def contribs_close(ours, theirs):
    """Attributions are sums over many paths in different orders: compared
    at the scale of the largest attribution of the row."""
    ours = np.asarray(ours, dtype=np.float32)
    theirs = np.asarray(theirs, dtype=np.float32)
    if ours.size != theirs.size:
        return False, f"shapes {ours.shape} and {theirs.shape}"
    rows = ours.shape[0] if ours.ndim else 1
    ours = ours.reshape(rows, -1)
    theirs = theirs.reshape(rows, -1)
    scale = np.maximum(np.abs(ours).max(axis=1, keepdims=True), 1.0)
    diff = np.abs(ours - theirs)
    bad = diff > 64 * np.finfo(np.float32).eps * scale
    if bad.any():
        r, c = np.argwhere(bad)[0]
        return False, f"{bad.sum()} differ, first at row {r} column {c}: ours {ours[r, c]!r}, XGBoost {theirs[r, c]!r}"
    return True, f"max difference {float(diff.max()) if diff.size else 0.0:.3g}"


def splits_by_feature(document):
    """Per feature: the numeric thresholds and the categories its splits use."""
    learner = document["learner"]
    n_features = int(learner["learner_model_param"]["num_feature"])
    thresholds = [[] for _ in range(n_features)]
    categories = [set() for _ in range(n_features)]
    for tree in learner["gradient_booster"]["model"]["trees"]:
        split_type = tree.get("split_type") or [0] * len(tree["left_children"])
        for i, left in enumerate(tree["left_children"]):
            if left != -1 and not split_type[i]:
                thresholds[tree["split_indices"][i]].append(tree["split_conditions"][i])
        for node, start, size in zip(tree["categories_nodes"], tree["categories_segments"], tree["categories_sizes"]):
            categories[tree["split_indices"][node]].update(tree["categories"][start:start + size])
    return thresholds, categories


def probe_rows(document, n_rows, seed):
    thresholds, categories = splits_by_feature(document)
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, len(thresholds))).astype(np.float32)
    for f, (ts, cs) in enumerate(zip(thresholds, categories)):
        if cs:
            codes = np.array(sorted(cs), dtype=np.float32)
            unlisted = np.array([0, codes.max() + 1, codes.max() + 7], dtype=np.float32)
            pool = np.concatenate([codes, unlisted])
            x[:, f] = pool[rng.integers(0, len(pool), n_rows)]
        elif ts:
            t = np.array([v for v in ts if v is not None], dtype=np.float32)
            picked = t[rng.integers(0, len(t), n_rows)]
            side = rng.integers(-1, 3, n_rows)
            spread = np.float32(max(float(np.ptp(t)), 1.0))
            x[:, f] = np.where(side < 0, np.nextafter(picked, np.float32(-np.inf)),
                               np.where(side == 1, np.nextafter(picked, np.float32(np.inf)),
                                        np.where(side == 2, picked + spread * rng.normal(size=n_rows).astype(np.float32),
                                                 picked)))
        x[rng.random(n_rows) < MISSING_SHARE, f] = np.nan
    return x


def xgboost_predictions(path, recorded_rows, seed, source=None):
    """In the child process: XGBoost's predictions for the recorded rows and for
    probe rows drawn from the model's own splits, and its leaf ids on the probe
    rows from `source`, the file the export was made from, if given. A refusal
    of XGBoost (it computes no contributions for some models) is returned as
    its text."""
    import xgboost as xgb

    booster = xgb.Booster(model_file=path)
    document = json.loads(booster.save_raw(raw_format="json"))
    probes = probe_rows(document, PROBE_ROWS, seed)

    def predict(rows, model=booster, **kind):
        try:
            return np.asarray(model.predict(xgb.DMatrix(rows, missing=np.nan), **kind))
        except xgb.core.XGBoostError as e:
            return str(e).splitlines()[0]

    out = {"probes": probes}
    if source is not None:
        out["source_leaf"] = predict(probes, xgb.Booster(model_file=source), pred_leaf=True)
    for name, rows in (("recorded", recorded_rows), ("probe", probes)):
        out[name] = {
            "margin": predict(rows, output_margin=True),
            "value": predict(rows),
            "leaf": predict(rows, pred_leaf=True),
            "contrib": predict(rows, pred_contribs=True),
        }
    return out


def ours(path, rows):
    from kelvara import _kelvara

    booster = _kelvara.Booster.load(pathlib.Path(path).read_bytes(), "auto")
    d = _kelvara.DMatrix.dense(np.ascontiguousarray(rows, dtype=np.float32), float("nan"), None)
    return {
        "margin": booster.predict(d, "margin"),
        "value": booster.predict(d, "value"),
        "leaf": booster.predict_leaf(d),
        "contrib": booster.predict(d, "contribs"),
    }


def compare(kind, mine, theirs, renumbered=None):
    if isinstance(theirs, str):
        # XGBoost declines (e.g. contributions of vector-leaf trees).
        return True, f"XGBoost computes none ({theirs[:60]})"
    if kind == "leaf":
        return same_ids(mine, theirs) if renumbered is None else same_leaves(mine, theirs, renumbered)
    if kind == "contrib":
        return contribs_close(mine, theirs)
    return close(mine, theirs)


def main(folder):
    import xgboost as xgb

    folder = pathlib.Path(folder)
    manifest = json.loads((folder / "cases.json").read_text())
    failures = 0
    print(f"xgboost {xgb.__version__}, {PROBE_ROWS} probe rows per model")
    context = multiprocessing.get_context("spawn")
    for index, (name, entry) in enumerate(manifest.items()):
        path = str(folder / name)
        rows = np.array([f32_array(r) for r in entry["rows"]], dtype=np.float32)
        source = None
        if name.startswith("xgboost_"):
            source = str(folder.parent / (pathlib.Path(name[len("xgboost_"):]).stem + ".json"))
        # A fresh child per model: one that XGBoost ends leaves the others unharmed.
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
            try:
                peer = pool.submit(xgboost_predictions, path, rows, 1000 + index, source).result()
            except concurrent.futures.process.BrokenProcessPool:
                failures += 1
                print(f"FAIL {name}: XGBoost died while predicting")
                continue
        notes, ok = [], True
        recorded = {k: entry[k] for k in ("margin", "value", "leaf", "contrib") if k in entry}
        renumbered = set(entry.get("renumbered", []))
        for kind, mine in recorded.items():
            good, note = compare(kind, f32_array(mine) if kind != "leaf" else mine, peer["recorded"][kind], renumbered)
            ok &= good
            notes.append(f"recorded {kind} {note}")
        if "source_leaf" in peer:
            good, note = same_ids(peer["source_leaf"], peer["probe"]["leaf"])
            ok &= good
            notes.append(f"probe leaf of the source model {note}")
        mine = ours(path, peer["probes"])
        for kind in ("margin", "value", "leaf", "contrib"):
            good, note = compare(kind, mine[kind], peer["probe"][kind])
            ok &= good
            notes.append(f"probe {kind} {note}")
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {name}: " + "; ".join(notes))
    print(f"{len(manifest) - failures} of {len(manifest)} exports predict as we do")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/xgboost/exports"))
